// The download task against the local HTTPS update server and its fault modes. The process
// runs in a private mount namespace that trusts the test authority (scripts/with-test-ca.sh).

#include "DownloadRecorder.h"
#include "LocalServers.h"
#include "TempDir.h"

#include <InstallerCore/Download.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using OnlineInstaller::Core::FailureKind;
using TestSupport::TempDir;
using TestSupport::UpdateServer;
using Clock = std::chrono::steady_clock;

// Fills `size` bytes from a Mersenne twister seeded with `seed`, keeping the low byte of each
// draw. The same seed always gives the same body, so the test can compare files byte for byte, and
// different seeds give different files, such as the changed archive.
std::string randomBytes(size_t size, unsigned seed = 42)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Any `stat` failure counts as "not there", not only a missing file.
bool exists(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0;
}

// Returns -1 when `stat` fails. A polling loop that waits for a positive size therefore keeps
// waiting until the file appears.
std::int64_t sizeOf(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

using Recorder = TestSupport::DownloadRecorder;
using TestSupport::quickOptions;

TEST(DownloadTask, BodyLandsOnDiskByteForByteWithBlockReports)
{
    const auto body = randomBytes(3 * 1024 * 1024 + 123);
    // Runs once with a Content-Length and once without one. Without it the total is reported as -1
    // throughout.
    for (const bool announced : {true, false})
    {
        UpdateServer server(body, announced ? std::vector<std::string>{}
                                            : std::vector<std::string>{"--no-length"});
        TempDir dir;
        Recorder recorder;
        const juce::File target(dir / "archive.zip");
        // A stale file already at the target must end up wholly replaced by the new body.
        TestSupport::writeFile(target.getFullPathName().toStdString(), "an earlier download");
        const auto began = Clock::now();
        auto task = OnlineInstaller::Core::downloadToFile(server.address(), target, &recorder);
        ASSERT_NE(task, nullptr);
        // `downloadToFile` only starts the transfer; the work and the callbacks happen off this
        // thread.
        EXPECT_LT(Clock::now() - began, 1s) << "returns at once";
        ASSERT_TRUE(recorder.waitFinished());
        EXPECT_EQ(recorder.outcomes, std::vector<bool>{true});
        EXPECT_TRUE(task->hasFinished());
        EXPECT_FALSE(task->failure());
        EXPECT_FALSE(task->wasResumed());
        EXPECT_EQ(TestSupport::readFile(target.getFullPathName().toStdString()), body);
        // After a successful download, neither the partial file nor its record file is left beside
        // the archive.
        EXPECT_FALSE(exists(dir / "archive.zip.partial"));
        EXPECT_FALSE(exists(dir / "archive.zip.partial.record"));
        EXPECT_EQ(task->getLengthDownloaded(), static_cast<juce::int64>(body.size()));
        // With no announced length, the task's total stays -1 even after it has counted every
        // byte.
        EXPECT_EQ(task->getTotalLength(), announced ? static_cast<juce::int64>(body.size()) : -1);
        EXPECT_EQ(task->statusCode(), 200);

        ASSERT_FALSE(recorder.reports.empty());
        EXPECT_EQ(recorder.reports.front().first, 0)
            << "the first report comes before anything is written";
        // Every step between consecutive reports is exactly one `downloadBlockSize`, so a report
        // for a shorter final stretch would fail this loop.
        for (size_t i = 1; i < recorder.reports.size(); ++i)
            EXPECT_EQ(recorder.reports[i].first - recorder.reports[i - 1].first,
                      static_cast<juce::int64>(OnlineInstaller::Core::downloadBlockSize));
        for (const auto& [done, total] : recorder.reports)
            EXPECT_EQ(total, announced ? static_cast<juce::int64>(body.size()) : -1);
    }
}

TEST(DownloadTask, BrokenTransfersResumeWithoutSplicingTwoFiles)
{
    const auto body = randomBytes(4 * 1024 * 1024 + 5);
    const auto changed = randomBytes(3 * 1024 * 1024 + 77, 7);
    TempDir changedRoot;
    TestSupport::writeFile(changedRoot / "HalviumOstrel.zip", changed);
    // These are byte offsets where the server drops the connection. For the 4194309-byte body,
    // `half` is 2097154 and `ninety` is 3774878.
    const auto half = std::to_string(body.size() / 2);
    const auto ninety = std::to_string(body.size() * 9 / 10);

    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        // Refers to `body` or `changed`, both of which outlive the case list.
        const std::string& expected;
        // The HTTP status of each request in order; 206 is a partial answer to a resume with a
        // Range header.
        std::vector<std::string> statuses;
        bool resumed;
    };
    const std::vector<Case> cases{
        {"dropped at half", {"--drop-at", half}, body, {"200", "206"}, true},
        {"dropped at half, then at 90 %",
         {"--drop-at", half, "--drop-at", ninety},
         body,
         {"200", "206", "206"},
         true},
        {"cut after every 1.5 MB",
         {"--truncate-after", "1500000"},
         body,
         {"200", "206", "206"},
         true},
        {"file replaced after the drop",
         {"--drop-at", half, "--change-to", changedRoot.path()},
         changed,
         {"200", "200"},
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UpdateServer server(body, c.options);
        TempDir dir;
        Recorder recorder;
        const juce::File target(dir / "archive.zip");
        auto task = OnlineInstaller::Core::downloadToFile(server.address(), target, &recorder,
                                                          quickOptions());
        ASSERT_TRUE(recorder.waitFinished());
        EXPECT_EQ(recorder.outcomes, std::vector<bool>{true});
        EXPECT_TRUE(TestSupport::readFile(target.getFullPathName().toStdString()) == c.expected)
            << "the archive is one whole file";
        EXPECT_EQ(task->wasResumed(), c.resumed);

        const auto requests = server.requests(c.statuses.size());
        ASSERT_EQ(requests.size(), c.statuses.size());
        std::int64_t fetched = 0;
        for (size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].status, c.statuses[i]) << "request " << i;
            // Only the first request goes without a Range header. Every later one asks to resume,
            // even when the server then answers 200 with a new file.
            EXPECT_EQ(requests[i].range.empty(), i == 0) << "request " << i;
            fetched += requests[i].sent;
        }
        if (c.resumed)
        {
            // Resumes may fetch some bytes twice, but at most 512 KiB beyond the archive's size in
            // total.
            EXPECT_LE(fetched, static_cast<std::int64_t>(body.size() + 2 * 256 * 1024))
                << "a resume fetches little more than the archive";
        }
    }
}

TEST(DownloadTask, ContinuesInTheNextRunWhereTheLastStopped)
{
    const auto body = randomBytes(4 * 1024 * 1024);
    // Throttled so that the first run can be stopped partway through.
    UpdateServer server(body, {"--throttle", "2000000"});
    TempDir dir;
    const juce::File target(dir / "archive.zip");
    const auto partial = dir / "archive.zip.partial";
    {
        Recorder recorder;
        auto task = OnlineInstaller::Core::downloadToFile(server.address(), target, &recorder);
        // Polls for up to 5 s (500 × 10 ms) until the partial file holds at least 1 MiB.
        for (int i = 0; i < 500 && sizeOf(partial) < 1024 * 1024; ++i)
            std::this_thread::sleep_for(10ms);
        // Destroying the task stops the transfer, but the partial file and its record stay on
        // disk.
        task.reset(); // the window closed
    }
    const auto kept = sizeOf(partial);
    ASSERT_GE(kept, 1024 * 1024);
    ASSERT_LT(kept, static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(exists(dir / "archive.zip.partial.record"));
    EXPECT_FALSE(exists(target.getFullPathName().toStdString()));

    Recorder recorder;
    auto task = OnlineInstaller::Core::downloadToFile(server.address(), target, &recorder);
    ASSERT_TRUE(recorder.waitFinished());
    EXPECT_EQ(recorder.outcomes, std::vector<bool>{true});
    EXPECT_TRUE(task->wasResumed());
    EXPECT_TRUE(TestSupport::readFile(target.getFullPathName().toStdString()) == body);
    const auto requests = server.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].status, "206");
    // The resume asks for an open-ended range starting exactly at the kept size, and the server
    // sends only the rest.
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[1].sent, static_cast<std::int64_t>(body.size()) - kept);
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports.front().first, kept) << "progress carries on from the partial file";

    // Asked to start afresh (a resumed archive that did not verify), it fetches everything.
    Recorder again;
    auto options = quickOptions();
    // `resume = false` must win over a partial file and a record that would otherwise be usable.
    options.resume = false;
    TestSupport::writeFile(partial, body.substr(0, 1000));
    // The record is text with one `address`, `total` and `validator` line each.
    TestSupport::writeFile(dir / "archive.zip.partial.record",
                           "address " + server.address() + "\ntotal " +
                               std::to_string(body.size()) + "\nvalidator \"stale\"\n");
    task = OnlineInstaller::Core::downloadToFile(server.address(), target, &again, options);
    ASSERT_TRUE(again.waitFinished());
    EXPECT_FALSE(task->wasResumed());
    // The third request overall is this run's only one, and it asks for the whole file.
    EXPECT_TRUE(server.requests(3).back().range.empty());
}

TEST(DownloadTask, BusyServerIsAskedAgainAfterItsRetryAfter)
{
    const auto body = randomBytes(100000);
    // The server answers 503 twice, each time with Retry-After 1, then serves the body.
    UpdateServer server(body, {"--unavailable", "2", "--retry-after", "1"});
    TempDir dir;
    Recorder recorder;
    const auto began = Clock::now();
    auto task = OnlineInstaller::Core::downloadToFile(server.address(), juce::File(dir / "a.zip"),
                                                      &recorder, quickOptions());
    ASSERT_TRUE(recorder.waitFinished());
    EXPECT_EQ(recorder.outcomes, std::vector<bool>{true});
    // The task waits the one second the server asked for after each 503, so the run takes at least
    // 2 s. `waits` counts those pauses.
    EXPECT_GE(Clock::now() - began, 2s) << "two waits of the server's one second";
    EXPECT_EQ(recorder.waits, 2);
    const auto requests = server.requests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].status, "503");
    EXPECT_EQ(requests[1].status, "503");
    EXPECT_EQ(requests[2].status, "200");
}

TEST(DownloadTask, FailuresAreClassedAndOnlyPassingOnesRetried)
{
    const auto body = randomBytes(3 * 1024 * 1024);
    struct Case
    {
        const char* name;
        // Each case runs against a fresh server started with these options; when they are empty,
        // no server is started and `address` is used instead.
        std::vector<std::string> options; // empty: no server at all
        FailureKind kind;
        // Whether an HTTP answer came back at all. This is false when no connection or TLS
        // handshake succeeded, and for an address the task refuses.
        bool answered;
        // How many requests the server should have seen: 1 for failures the task does not retry, 4
        // for those it retries under `quickOptions()`.
        size_t requests;
        int httpStatus = 0;
        // Copied into the policy for every case, including those that leave it at its default of
        // 0.
        std::int64_t maxArchiveBytes = 0;
        const char* address = nullptr;
    };
    const std::vector<Case> cases{
        {"not found", {"--status", "404"}, FailureKind::httpStatus, true, 1, 404},
        {"server error", {"--status", "500"}, FailureKind::httpStatus, true, 4, 500},
        {"always busy", {"--unavailable", "99"}, FailureKind::httpStatus, true, 4, 503},
        {"sign-in page with 200", {"--status", "200"}, FailureKind::webPage, true, 1, 200},
        {"a terabyte announced",
         {"--announce-length", "1099511627776"},
         FailureKind::tooLarge,
         true,
         1,
         200},
        {"endless body without length",
         {"--endless"},
         FailureKind::tooLarge,
         true,
         1,
         200,
         2 * 1024 * 1024},
        {"body longer than the limit",
         {"--no-length"},
         FailureKind::tooLarge,
         true,
         1,
         200,
         1024 * 1024},
        {"cut short every time", {"--truncate-after", "0"}, FailureKind::interrupted, true, 4, 200},
        {"trickle", {"--throttle", "2"}, FailureKind::interrupted, true, 4, 200},
        {"never answers TLS", {"--silent"}, FailureKind::noConnection, false, 0},
        {"nobody listening",
         {},
         FailureKind::noConnection,
         false,
         0,
         0,
         0,
         "https://localhost:1/InstallerDownload.ashx"},
        {"not HTTPS",
         {},
         FailureKind::other,
         false,
         0,
         0,
         0,
         "http://localhost:1/InstallerDownload.ashx"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UpdateServer> server;
        if (!c.options.empty())
            server = std::make_unique<UpdateServer>(body, c.options);
        TempDir dir;
        Recorder recorder;
        auto options = quickOptions();
        options.policy.maxArchiveBytes = c.maxArchiveBytes;
        // Only the trickle case narrows the low-speed window, so that the slow body is given up as
        // interrupted within a second.
        if (std::string(c.name) == "trickle")
            options.policy.lowSpeedWindow = 1s;
        const juce::File target(dir / "a.zip");
        const auto began = Clock::now();
        // Uses the case's own address when one is set: port 1 with https for nobody listening, or
        // a plain http URL that is refused without a request.
        auto task = OnlineInstaller::Core::downloadToFile(
            c.address ? juce::String(c.address) : juce::String(server->address()), target,
            &recorder, options);
        EXPECT_LT(Clock::now() - began, 1s) << "returns at once";
        ASSERT_TRUE(recorder.waitFinished());
        EXPECT_EQ(recorder.outcomes, std::vector<bool>{false});
        const auto failure = task->failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->cause.kind, c.kind) << failure->text;
        EXPECT_EQ(failure->answered, c.answered) << failure->text;
        EXPECT_FALSE(failure->text.empty());
        if (c.kind == FailureKind::httpStatus)
        {
            EXPECT_EQ(failure->cause.httpStatus, c.httpStatus);
        }
        if (c.kind == FailureKind::httpStatus)
        {
            EXPECT_NE(failure->text.find(std::to_string(c.httpStatus)), std::string::npos)
                << failure->text;
        }
        // A failed download never leaves a file at the target, even for cases that received bytes.
        EXPECT_FALSE(exists(target.getFullPathName().toStdString()))
            << "nothing that looks like a complete archive";
        if (c.kind == FailureKind::tooLarge)
        {
            // When the size limit cuts a body off, its partial file is deleted too, so the next
            // run cannot resume it.
            EXPECT_FALSE(exists(dir / "a.zip.partial")) << "what was cut off is removed";
        }
        if (server)
        {
            EXPECT_EQ(server->requests(c.requests).size(), c.requests);
        }
    }
}

TEST(DownloadTask, DestroyingTheTaskStopsTransferAndWaitsAtOnce)
{
    const auto body = randomBytes(8 * 1024 * 1024);
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        bool waitForRetry;
    };
    for (const auto& c : {Case{"during the transfer", {"--throttle", "1000000"}, false},
                          Case{"while waiting to retry", {"--unavailable", "99"}, true},
                          Case{"while a silent server is reached", {"--silent"}, false}})
    {
        SCOPED_TRACE(c.name);
        UpdateServer server(body, c.options);
        TempDir dir;
        Recorder recorder;
        // The default options keep the real, long retry waits and timeouts, so only destruction
        // can end the task within the test's time.
        OnlineInstaller::Core::DownloadOptions options; // the real schedule
        auto task = OnlineInstaller::Core::downloadToFile(
            server.address(), juce::File(dir / "a.zip"), &recorder, options);
        ASSERT_NE(task, nullptr);
        const bool duringTransfer = std::string(c.name) == "during the transfer";
        // Until the state the case is about has come, however slow the build (sanitizers).
        for (int i = 0; i < 500 && c.waitForRetry && recorder.waits == 0; ++i)
            std::this_thread::sleep_for(10ms);
        // Waits until the partial file has some bytes, in the case about the transfer.
        for (int i = 0; i < 500 && duringTransfer && sizeOf(dir / "a.zip.partial") <= 0; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        const auto before = Clock::now();
        task.reset();
        // Destroying the task must return within a second, whatever the task was waiting on.
        EXPECT_LT(Clock::now() - before, 1s);
        std::this_thread::sleep_for(200ms);
        // A task destroyed before it finishes never calls its listener afterwards.
        EXPECT_TRUE(recorder.finishedOutcomes().empty()) << "no callback after the task is gone";
        if (duringTransfer)
        {
            // A partial file from a transfer that was interrupted this way is kept, so a later run
            // can resume from it.
            EXPECT_GT(sizeOf(dir / "a.zip.partial"), 0)
                << "the partial file stays for the next run";
        }
    }
}

// A small file system for the cache: a tmpfs, mounted in this test's private mount namespace.
class SmallDisk
{
public:
    // Mounts a tmpfs of the given size, such as "size=2m", over the temporary folder. `mounted`
    // stays false when the mount fails, and the tests then skip.
    explicit SmallDisk(const char* size)
    {
        mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallDisk()
    {
        // A lazy detach lets the unmount succeed even if something still holds the folder open. It
        // runs before the member `dir` is destroyed and deleted.
        if (mounted)
            ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    TempDir dir;
    bool mounted = false;
};

TEST(DownloadTask, FullDiskFailsCleanlyWithItsCause)
{
    const auto body = randomBytes(3 * 1024 * 1024);
    for (const bool announced : {true, false})
    {
        SCOPED_TRACE(announced ? "length announced" : "no length");
        // A 2 MiB disk for a 3 MiB body, so the download cannot fit.
        SmallDisk disk("size=2m");
        if (!disk.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root in a private mount namespace)";
        UpdateServer server(body, announced ? std::vector<std::string>{}
                                            : std::vector<std::string>{"--no-length"});
        Recorder recorder;
        auto options = quickOptions();
        // No spare room is demanded, so the refusal comes from the body's own size.
        options.policy.spareBytes = 0;
        auto task = OnlineInstaller::Core::downloadToFile(
            server.address(), juce::File(disk.dir / "a.zip"), &recorder, options);
        ASSERT_TRUE(recorder.waitFinished());
        const auto failure = task->failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->cause.kind, FailureKind::diskSpace) << failure->text;
        EXPECT_GE(failure->cause.bytesFree, 0);
        if (announced)
        {
            // Refused before a byte is written: the archive and its unpacked copy.
            EXPECT_EQ(failure->cause.bytesNeeded, 2 * static_cast<std::int64_t>(body.size()));
            EXPECT_NE(failure->text.find(std::to_string(failure->cause.bytesNeeded)),
                      std::string::npos);
        }
        // Without a length, the failure only shows when a write fails during the transfer, and
        // that is not retried either.
        EXPECT_EQ(server.requests(1).size(), 1u) << "a full disk is not retried";
        EXPECT_FALSE(exists(disk.dir / "a.zip.partial"));
        EXPECT_FALSE(exists(disk.dir / "a.zip"));
    }
}

TEST(DownloadTask, CacheThatCannotBeWrittenIsNotRetried)
{
    UpdateServer server(randomBytes(100000));
    TempDir dir;
    // A file where the cache folder should be: not even root can write into it.
    TestSupport::writeFile(dir / "cache", "a file");
    Recorder recorder;
    auto task = OnlineInstaller::Core::downloadToFile(
        server.address(), juce::File(dir / "cache/a.zip"), &recorder, quickOptions());
    ASSERT_TRUE(recorder.waitFinished());
    const auto failure = task->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause.kind, FailureKind::cacheNotWritable) << failure->text;
    // The message names the partial file that could not be created.
    EXPECT_NE(failure->text.find("cache/a.zip.partial"), std::string::npos) << failure->text;
    // The single request shows this failure is not retried.
    EXPECT_EQ(server.requests(1).size(), 1u);
}

TEST(DownloadTask, ListenerThatThrowsNeitherEndsTheProcessNorTheDownload)
{
    // What a listener throws stays on the task's side; it never unwinds through libcurl or
    // out of the task's thread.
    const auto body = randomBytes(3 * 1024 * 1024);
    UpdateServer server(body);
    TempDir dir;
    // Records each progress report and then throws from every one of them.
    struct Throwing : Recorder
    {
        void progress(juce::URL::DownloadTask* task, juce::int64 done, juce::int64 total) override
        {
            Recorder::progress(task, done, total);
            throw std::runtime_error("a listener's fault");
        }
    } recorder;
    auto task = OnlineInstaller::Core::downloadToFile(server.address(), juce::File(dir / "a.zip"),
                                                      &recorder, quickOptions());
    ASSERT_TRUE(recorder.waitFinished());
    // Despite a throw at every report, the task finishes once and succeeds.
    EXPECT_EQ(recorder.finishedOutcomes(), std::vector<bool>{true});
    EXPECT_EQ(TestSupport::readFile(dir / "a.zip"), body);
}
} // namespace
