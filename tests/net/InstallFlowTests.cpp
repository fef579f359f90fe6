// The install flow as a unit: a real local update server on a free port with its fault modes,
// signed installers zipped by the test, short network waits, and a launch step that only
// records what it was asked to start. Runs in the mount namespace that trusts the test
// authority (scripts/with-test-ca.sh); no display needed.

#include "LocalServers.h"
#include "TempDir.h"
#include "TestSupport.h"

#include <InstallerCore/InstallFlow.h>
#include <InstallerCore/Unpack.h>
#include <InstallerCore/Utilities.h>
#include <OstrelCore/CodeSignature.h>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using OnlineInstaller::Core::FailureCause;
using OnlineInstaller::Core::FailureKind;
using OnlineInstaller::Core::FlowError;
using OnlineInstaller::Core::InstallFlow;
using OnlineInstaller::Core::InstallFlowSettings;
using OnlineInstaller::Core::VerifiedInstaller;
using TestSupport::TempDir;
using TestSupport::UpdateServer;
namespace CodeSignature = OstrelCore::CodeSignature;

// What the flow reported, in order.
struct Recorder : OnlineInstaller::Core::InstallFlowListener
{
    void flowProgress(std::int64_t done, std::int64_t total) override
    {
        lastProgress = {done, total};
        ++progressReports;
    }
    void flowReconnecting() override { ++reconnects; }
    void flowFailed(const FailureCause& cause) override { failures.push_back(cause); }
    void flowLaunched() override { ++launches; }

    bool ended() const { return !failures.empty() || launches > 0; }

    std::pair<std::int64_t, std::int64_t> lastProgress{-1, -1};
    int progressReports = 0;
    int reconnects = 0;
    std::vector<FailureCause> failures;
    int launches = 0;
};

void pumpUntil(const std::function<bool()>& done, int seconds = 60)
{
    for (int i = 0; i < seconds * 20 && !done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

void pumpFor(std::chrono::milliseconds time)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(static_cast<int>(time.count()));
}

// Short waits, enough attempts for a server that cuts every connection after a quarter.
OnlineInstaller::Core::DownloadOptions quickOptions()
{
    OnlineInstaller::Core::DownloadOptions options;
    auto& policy = options.policy;
    policy.retryWaits = std::vector<std::chrono::milliseconds>(6, 20ms);
    policy.jitter = 0;
    policy.connectTimeout = 2s;
    policy.stallTimeout = 2s;
    policy.lowSpeedWindow = 2s;
    policy.spareBytes = 0;
    // Straight to the server, whatever this machine's proxy settings say.
    options.routes = [](const std::string&)
    {
        return std::vector<OnlineInstaller::Core::ProxyRoute>{{}};
    };
    return options;
}

// Requests that asked for the whole file: fetches from byte 0.
size_t fromStart(const std::vector<TestSupport::ServedRequest>& requests)
{
    size_t count = 0;
    for (const auto& request : requests)
        count += request.range.empty() ? 1 : 0;
    return count;
}

class Flow : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { keys = CodeSignature::generateKeyPair(); }

    // A zipped installer, signed with the test's key (or altered after signing).
    std::string installerArchive(bool sealIntact, const std::string& extra = "")
    {
        const auto app = work / OnlineInstaller::Core::installerAppName;
        ::unlink((work / "installer.zip").c_str());
        for (const char* folder : {"", "/Contents", "/Contents/MacOS"})
            ::mkdir((app + folder).c_str(), 0755);
        if (!extra.empty())
            TestSupport::writeFile(app + "/Contents/" + extra, extra);
        TestSupport::writeFile(app + "/Contents/Info.plist",
                               TestSupport::infoPlist({{"CFBundleExecutable", "setup"},
                                                       {"CFBundleVersion", "3.0.0.35"}}));
        TestSupport::writeFile(app + "/Contents/MacOS/setup", "#!/bin/sh\nexit 0\n");
        ::chmod((app + "/Contents/MacOS/setup").c_str(), 0755);
        CodeSignature::signBundle(app, keys.privateKeyPem);
        if (!sealIntact)
            TestSupport::writeFile(app + "/Contents/MacOS/setup", "#!/bin/sh\nexit 1\n");
        // Padding that does not compress, so that a quarter of the archive is a few blocks.
        std::string padding(600 * 1024, '\0');
        unsigned seed = 7;
        for (auto& c : padding)
            c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        TestSupport::writeFile(app + "/Contents/Resources.bin", padding);
        if (sealIntact)
            CodeSignature::signBundle(app, keys.privateKeyPem);
        const std::string zip = work / "installer.zip";
        EXPECT_EQ(TestSupport::runProgram({"/bin/sh", "-c",
                                           "cd '" + work.path() +
                                               "' && /usr/bin/zip -qry installer.zip '" +
                                               OnlineInstaller::Core::installerAppName + "'"}),
                  0);
        if (!extra.empty())
            ::unlink((app + "/Contents/" + extra).c_str());
        return TestSupport::readFile(zip);
    }

    // The program's own step, begun while the archive arrives, with the test's key in place
    // of the build's.
    OnlineInstaller::Core::UnpackStep arrivingUnpack() const
    {
        return [publicKey = keys.publicKeyPem](const Kestrova::Filesystem::path& archive,
                                               OnlineInstaller::Core::ArchiveFeed& feed,
                                               const std::atomic<bool>& cancel)
        {
            return OnlineInstaller::Core::unpackWhileArriving(archive, feed, {publicKey, ""},
                                                              &cancel);
        };
    }

    // The unpack step once the archive is whole, with the test's key.
    OnlineInstaller::Core::WholeArchiveStep realUnpack() const
    {
        return [publicKey = keys.publicKeyPem](const Kestrova::Filesystem::path& archive,
                                               const std::atomic<bool>& cancel)
        {
            const auto folder = OnlineInstaller::Core::unpackFolderFor(archive);
            OnlineInstaller::Core::prepareUnpackFolder(folder);
            const int status = OnlineInstaller::Core::unzipBundle(archive, folder, &cancel);
            if (status != 0)
                throw FlowError("installer unzip failed with status code " + std::to_string(status),
                                {FailureKind::damagedArchive});
            OnlineInstaller::Core::restrictUnpackedFiles(folder);
            return OnlineInstaller::Core::verifyInstaller(
                folder / OnlineInstaller::Core::installerAppName, publicKey, "", &cancel);
        };
    }

    InstallFlowSettings settingsFor(const UpdateServer& server)
    {
        InstallFlowSettings settings;
        settings.address = server.address();
        settings.archive = cache / "Halvium Ostrel Installer.zip";
        settings.download = quickOptions();
        settings.launchArguments.push_back(OstrelCore::CommandLineArg("--test"));
        settings.unpack = arrivingUnpack();
        settings.launch = [this](const VerifiedInstaller& installer,
                                 const OstrelCore::CommandLineArguments& arguments)
        {
            launched.push_back(installer.programPath + " " + arguments.joinArguments());
            return launchResult;
        };
        return settings;
    }

    static CodeSignature::KeyPair keys;
    TempDir work;
    TempDir cache;
    Recorder recorder;
    TestSupport::LogCapture records{"[%l] %v"};
    std::vector<std::string> launched;
    bool launchResult = true;
};

CodeSignature::KeyPair Flow::keys;

// Unpacked once whole instead of while it arrives, the same archive gives the same start.
TEST_F(Flow, StepThatWaitsForTheWholeArchiveStartsTheSame)
{
    UpdateServer server(installerArchive(true));
    auto settings = settingsFor(server);
    settings.unpack = OnlineInstaller::Core::onceWhole(realUnpack());
    InstallFlow flow(std::move(settings), recorder);
    flow.start();
    pumpUntil([&] { return recorder.ended(); });
    EXPECT_EQ(recorder.launches, 1);
    EXPECT_TRUE(recorder.failures.empty());
}

// The file changes on the server after the first request broke off: the transfer starts
// again from byte 0, and so does the unpack; only the new installer's files are there.
TEST_F(Flow, ArchiveChangedOnTheServerIsUnpackedAfresh)
{
    const auto first = installerArchive(true, "first.txt");
    TempDir changed;
    TestSupport::writeFile(changed / "HalviumOstrel.zip", installerArchive(true, "second.txt"));
    UpdateServer server(
        first, {"--drop-at", std::to_string(first.size() * 3 / 4), "--change-to", changed.path()});
    InstallFlow flow(settingsFor(server), recorder);
    flow.start();
    pumpUntil([&] { return recorder.ended(); });

    EXPECT_EQ(recorder.launches, 1);
    EXPECT_TRUE(recorder.failures.empty());
    EXPECT_EQ(records.count("download starts again from byte 0"), 1) << records.text();
    EXPECT_EQ(records.count("unpacking it afresh"), 1) << records.text();
    const std::string contents = cache / "zip/Halvium Ostrel Installer.app/Contents/";
    EXPECT_TRUE(juce::File(contents + "second.txt").existsAsFile());
    EXPECT_FALSE(juce::File(contents + "first.txt").exists());
}

TEST_F(Flow, GoodArchiveIsUnpackedCheckedAndItsProgramStarted)
{
    const auto body = installerArchive(true);
    UpdateServer server(body);
    InstallFlow flow(settingsFor(server), recorder);
    flow.start();
    pumpUntil([&] { return recorder.ended(); });

    EXPECT_EQ(recorder.launches, 1);
    EXPECT_TRUE(recorder.failures.empty());
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], cache / "zip/Halvium Ostrel Installer.app/Contents/MacOS/setup" +
                               std::string(" --test"));
    // The end of the transfer is reported, not only the reports before each block.
    const auto size = static_cast<std::int64_t>(body.size());
    EXPECT_EQ(recorder.lastProgress, std::make_pair(size, size));
    EXPECT_FALSE(flow.isTransferring());
    EXPECT_EQ(records.count("[debug] download finished"), 1);
}

// How a run ends after the unpack step failed with a cause, and how often the archive was
// fetched from byte 0.
struct RefetchCase
{
    const char* name;
    // The server cuts every connection after a quarter, so every download is a resumed one.
    bool cutsEveryConnection;
    FailureKind unpackFails;
    size_t fetchesFromStart;
};

void PrintTo(const RefetchCase& c, std::ostream* out)
{
    *out << c.name;
}

class Refetch : public Flow, public ::testing::WithParamInterface<RefetchCase>
{
};

TEST_P(Refetch, OnlyAResumedArchiveWhoseBytesFailedIsFetchedAgainAndOnlyOnce)
{
    const auto& c = GetParam();
    const auto body = installerArchive(true);
    std::vector<std::string> options;
    if (c.cutsEveryConnection)
        options = {"--truncate-after", std::to_string(body.size() / 4 + 1)};
    UpdateServer server(body, options);
    auto settings = settingsFor(server);
    int unpacks = 0;
    settings.unpack = OnlineInstaller::Core::onceWhole(
        [&unpacks, kind = c.unpackFails](const Kestrova::Filesystem::path&,
                                         const std::atomic<bool>&) -> VerifiedInstaller
        {
            ++unpacks;
            throw FlowError("the step failed", {kind});
        });
    InstallFlow flow(std::move(settings), recorder);

    // Try again starts a new run, with a refetch of its own.
    for (int run = 1; run <= 2; ++run)
    {
        SCOPED_TRACE(run);
        recorder.failures.clear();
        flow.start();
        pumpUntil([&] { return recorder.ended(); });
        ASSERT_EQ(recorder.failures.size(), 1u);
        EXPECT_EQ(recorder.failures[0].kind, c.unpackFails) << "the cause of the last failure";
        const size_t perFetch = c.cutsEveryConnection ? 4 : 1;
        EXPECT_EQ(fromStart(server.requests(run * c.fetchesFromStart * perFetch)),
                  run * c.fetchesFromStart);
        EXPECT_EQ(unpacks, run * static_cast<int>(c.fetchesFromStart));
    }
    EXPECT_EQ(recorder.launches, 0);
    EXPECT_EQ(records.count("fetching it again from the start"),
              2 * static_cast<int>(c.fetchesFromStart - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, Refetch,
    ::testing::Values(RefetchCase{"SignatureAfterResumes", true, FailureKind::badSignature, 2},
                      RefetchCase{"DamagedAfterResumes", true, FailureKind::damagedArchive, 2},
                      RefetchCase{"SignatureInOneGo", false, FailureKind::badSignature, 1},
                      RefetchCase{"UnpackFolderAfterResumes", true, FailureKind::unpackFolder, 1},
                      RefetchCase{"TooOldAfterResumes", true, FailureKind::installerTooOld, 1},
                      RefetchCase{"DiskSpaceAfterResumes", true, FailureKind::diskSpace, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Flow, FailingSealBehindACuttingServerEndsWithTheSignatureCause)
{
    // The real unpack and check, a seal altered after signing, every connection cut.
    const auto body = installerArchive(false);
    UpdateServer server(body, {"--truncate-after", std::to_string(body.size() / 4 + 1)});
    InstallFlow flow(settingsFor(server), recorder);
    flow.start();
    pumpUntil([&] { return recorder.ended(); });
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].kind, FailureKind::badSignature);
    EXPECT_EQ(fromStart(server.requests(8)), 2u);
    EXPECT_GT(recorder.reconnects, 0);
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(records.count("[error] download failed: Caught exception: "), 1);
}

// Whatever a step throws reaches the listener as a cause, never the message loop.
struct ThrowCase
{
    const char* name;
    void (*raise)();
    FailureKind shown;
};

class StepThrows : public Flow, public ::testing::WithParamInterface<ThrowCase>
{
};

TEST_P(StepThrows, TheRunEndsWithACause)
{
    UpdateServer server(installerArchive(true));
    for (const bool inUnpack : {true, false})
    {
        SCOPED_TRACE(inUnpack ? "unpack" : "launch");
        Recorder heard;
        auto settings = settingsFor(server);
        const auto raise = GetParam().raise;
        if (inUnpack)
            settings.unpack = OnlineInstaller::Core::onceWhole(
                [raise](const Kestrova::Filesystem::path&,
                        const std::atomic<bool>&) -> VerifiedInstaller
                {
                    raise();
                    return {};
                });
        else
            settings.launch =
                [raise](const VerifiedInstaller&, const OstrelCore::CommandLineArguments&)
            {
                raise();
                return true;
            };
        InstallFlow flow(std::move(settings), heard);
        flow.start();
        pumpUntil([&] { return heard.ended(); });
        ASSERT_EQ(heard.failures.size(), 1u);
        EXPECT_EQ(heard.failures[0].kind, GetParam().shown);
        EXPECT_EQ(heard.launches, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, StepThrows,
    ::testing::Values(
        ThrowCase{"OutOfMemory", [] { throw std::bad_alloc(); }, FailureKind::outOfMemory},
        ThrowCase{"StandardException", [] { throw std::runtime_error("no"); }, FailureKind::other},
        ThrowCase{"NotAnException", [] { throw 42; }, FailureKind::other}),
    [](const auto& info) { return info.param.name; });

TEST_F(Flow, RefusedLaunchFailsWithItsCauseAndRecord)
{
    UpdateServer server(installerArchive(true));
    launchResult = false;
    InstallFlow flow(settingsFor(server), recorder);
    flow.start();
    pumpUntil([&] { return recorder.ended(); });
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].kind, FailureKind::launchFailed);
    EXPECT_EQ(records.count("[error] failed to launch installer with admin priveleges"), 1);
}

TEST_F(Flow, ServerThatIsNeverReachedEndsWithNoConnection)
{
    InstallFlowSettings settings;
    settings.address = "https://localhost:" + std::to_string(TestSupport::freeLoopbackPort()) +
                       "/InstallerDownload.ashx?installer=HalviumOstrel&platform=Mac64";
    settings.archive = cache / "a.zip";
    settings.download = quickOptions();
    InstallFlow flow(std::move(settings), recorder);
    flow.start();
    pumpUntil([&] { return recorder.ended(); });
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].kind, FailureKind::noConnection);
    // The records of a download that could not start, once the last attempt has failed.
    EXPECT_EQ(records.count("[info] download attempt 7 of 7 after: "), 1);
    EXPECT_EQ(records.count("[error] no answer from the update server: "), 1);
    EXPECT_EQ(records.count("[error] failed to start download: Caught exception: download task "
                            "not created"),
              1);
    EXPECT_EQ(recorder.reconnects, 6);
}

// A loopback port that takes connections (the kernel completes them) and never says a word.
class MuteListener
{
public:
    MuteListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(address.sin_port);
    }
    ~MuteListener() { ::close(fd); }
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;

    int fd = -1;
    int port = 0;
};

// Where the network holds the flow when the window closes.
struct HeldCase
{
    const char* name;
    // Sets the flow up to be held; the returned call lets go of whatever holds it.
    std::function<void()> (*arrange)(InstallFlowSettings& settings, const MuteListener& mute);
};

class ClosingWhileHeld : public Flow, public ::testing::WithParamInterface<HeldCase>
{
};

TEST_P(ClosingWhileHeld, DoesNotWaitForTheNetworkAndReportsNothingAfterwards)
{
    MuteListener mute;
    InstallFlowSettings settings;
    settings.address = "https://localhost:" + std::to_string(mute.port) +
                       "/InstallerDownload.ashx?installer=HalviumOstrel&platform=Mac64";
    settings.archive = cache / "a.zip";
    settings.download = quickOptions();
    // Long enough that only a close that waits for the network could see it end.
    settings.download.policy.connectTimeout = 60s;
    settings.download.policy.stallTimeout = 60s;
    const auto release = GetParam().arrange(settings, mute);

    auto flow = std::make_unique<InstallFlow>(std::move(settings), recorder);
    flow->start();
    pumpFor(500ms);
    EXPECT_TRUE(flow->isTransferring());

    // Closed on a thread of its own, so that a close that hangs fails the test instead.
    auto closed = std::async(std::launch::async, [&] { flow.reset(); });
    const bool prompt = closed.wait_for(10s) == std::future_status::ready;
    release();
    closed.wait();
    EXPECT_TRUE(prompt) << "closing waited for the network";
    pumpFor(200ms);
    EXPECT_FALSE(recorder.ended());
    EXPECT_EQ(recorder.progressReports, 0);
    EXPECT_EQ(records.count("[debug] terminating unfinished download task"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, ClosingWhileHeld,
    ::testing::Values(
        HeldCase{"ServerNeverAnswers",
                 [](InstallFlowSettings&, const MuteListener&)
                 {
                     return std::function<void()>([] {});
                 }},
        HeldCase{"OnlyProxyNeverAnswers",
                 [](InstallFlowSettings& settings, const MuteListener& mute)
                 {
                     const std::string proxy = "http://127.0.0.1:" + std::to_string(mute.port);
                     settings.address =
                         "https://localhost:1/InstallerDownload.ashx?installer=HalviumOstrel"
                         "&platform=Mac64";
                     settings.download.routes = [proxy](const std::string&)
                     {
                         OnlineInstaller::Core::ProxyRoute route;
                         route.proxy = proxy;
                         return std::vector<OnlineInstaller::Core::ProxyRoute>{route};
                     };
                     return std::function<void()>([] {});
                 }},
        HeldCase{"ProxyDiscoveryNeverEnds",
                 [](InstallFlowSettings& settings, const MuteListener&)
                 {
                     // A lookup that cannot be cancelled, as libproxy's with WPAD or a PAC
                     // script: it ends only when the test lets it.
                     auto gate = std::make_shared<std::promise<void>>();
                     auto opened = gate->get_future().share();
                     settings.download.routes = [opened](const std::string&)
                     {
                         opened.wait();
                         return std::vector<OnlineInstaller::Core::ProxyRoute>{{}};
                     };
                     return std::function<void()>([gate] { gate->set_value(); });
                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Flow, ClosedFlowStartsNothing)
{
    UpdateServer server(installerArchive(true));
    InstallFlow flow(settingsFor(server), recorder);
    flow.close();
    flow.start();
    pumpFor(300ms);
    EXPECT_FALSE(flow.isTransferring());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(recorder.ended());
}
} // namespace
