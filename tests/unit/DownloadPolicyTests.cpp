// The download's decisions that need no network: how an answer is judged, how long to wait
// before trying again, what makes a partial file resumable, and what a zip archive's own
// directory announces.

#include "TempDir.h"

#include <InstallerCore/HttpResponse.h>
#include <InstallerCore/PartialDownload.h>
#include <InstallerCore/RetryPolicy.h>
#include <InstallerCore/ZipDirectory.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace
{
using namespace OnlineInstaller::Core;
using namespace std::chrono_literals;
using Action = ResponseVerdict::Action;
using TestSupport::TempDir;

// The size cap passed to judgeResponse is 4 GiB, or 4294967296 bytes. The "just the limit" row
// announces exactly that and is still accepted, while the terabyte row (1099511627776 bytes) is
// refused as tooLarge, so the cap is inclusive.
constexpr std::int64_t limit = 4LL << 30;

// One row of the judgeResponse table holds the status and header lines, the offset the request
// asked from (0 for a whole-file request), the total expected from an earlier partial file (-1
// when there is none) and the expected verdict. kind is checked only for fail and retry, and
// totalLength only for append and startOver, where -1 means no length was announced.
struct AnswerCase
{
    const char* name;
    std::vector<const char*> head;
    std::int64_t askedFrom;
    std::int64_t expectedTotal;
    Action action;
    FailureKind kind;
    std::int64_t totalLength;
};

// Lets gtest name a failing row by its name instead of printing the struct's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class JudgeResponse : public ::testing::TestWithParam<AnswerCase>
{
};

TEST_P(JudgeResponse, ActionCauseAndLength)
{
    const auto& c = GetParam();
    ResponseHead head;
    head.addLine("HTTP/1.1 100 Continue\r\n"); // a later status line starts afresh
    // This ETag belongs to the interim answer; because the real status line starts the head
    // afresh, it must not influence any row.
    head.addLine("ETag: \"stale\"\r\n");
    for (const char* line : c.head)
        head.addLine(line);
    // The current clock is passed in, but no row carries a header whose verdict depends on the
    // time.
    const auto verdict =
        judgeResponse(head, c.askedFrom, c.expectedTotal, limit, std::chrono::system_clock::now());
    EXPECT_EQ(verdict.action, c.action);
    // The cause is compared only for fail and retry; for the other actions whatever cause the
    // verdict holds is ignored.
    if (c.action == Action::fail || c.action == Action::retry)
    {
        EXPECT_EQ(verdict.cause.kind, c.kind);
    }
    // Answers that deliver data must report the announced total, and every other action must give
    // a non-empty reason.
    if (c.action == Action::append || c.action == Action::startOver)
    {
        EXPECT_EQ(verdict.totalLength, c.totalLength);
    }
    else
    {
        EXPECT_FALSE(verdict.reason.empty());
    }
}

// A 200 to a ranged request means the file changed and is taken whole, as startOver with the new
// length 900. A 206 is appended only when its Content-Range starts at the asked offset 400, ends
// at the last byte and carries the expected total 1000. Any other 206, a 206 without
// Content-Range, and a 416 to a ranged request all become restart. A 416 to a whole-file request
// fails. 429, 503 and 504 are retried, 403, 404 and 501 fail, and an HTML 200 fails as webPage.
INSTANTIATE_TEST_SUITE_P(
    Answers, JudgeResponse,
    ::testing::Values(
        AnswerCase{"whole file",
                   {"HTTP/1.1 200 OK", "Content-Length: 1000"},
                   0,
                   -1,
                   Action::startOver,
                   FailureKind::other,
                   1000},
        AnswerCase{"whole file without length",
                   {"HTTP/2 200"},
                   0,
                   -1,
                   Action::startOver,
                   FailureKind::other,
                   -1},
        AnswerCase{"file changed: 200 to a range",
                   {"HTTP/1.1 200 OK", "Content-Length: 900"},
                   400,
                   1000,
                   Action::startOver,
                   FailureKind::other,
                   900},
        AnswerCase{"the rest",
                   {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-999/1000"},
                   400,
                   1000,
                   Action::append,
                   FailureKind::other,
                   1000},
        AnswerCase{"range from elsewhere",
                   {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-999/1000"},
                   400,
                   1000,
                   Action::restart,
                   FailureKind::other,
                   -1},
        AnswerCase{"range of another total",
                   {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-1199/1200"},
                   400,
                   1000,
                   Action::restart,
                   FailureKind::other,
                   -1},
        AnswerCase{"range short of the end",
                   {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-499/1000"},
                   400,
                   1000,
                   Action::restart,
                   FailureKind::other,
                   -1},
        AnswerCase{"range nobody asked for",
                   {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-999/1000"},
                   0,
                   -1,
                   Action::restart,
                   FailureKind::other,
                   -1},
        AnswerCase{"range without Content-Range",
                   {"HTTP/1.1 206 Partial Content"},
                   400,
                   1000,
                   Action::restart,
                   FailureKind::other,
                   -1},
        AnswerCase{"range refused",
                   {"HTTP/1.1 416 Range Not Satisfiable"},
                   400,
                   1000,
                   Action::restart,
                   FailureKind::other,
                   -1},
        AnswerCase{"busy",
                   {"HTTP/1.1 503 Service Unavailable"},
                   0,
                   -1,
                   Action::retry,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{"too many requests",
                   {"HTTP/1.1 429 Too Many Requests"},
                   0,
                   -1,
                   Action::retry,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{"gateway timeout",
                   {"HTTP/1.1 504 Gateway Timeout"},
                   0,
                   -1,
                   Action::retry,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{"not found",
                   {"HTTP/1.1 404 Not Found"},
                   0,
                   -1,
                   Action::fail,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{"forbidden",
                   {"HTTP/1.1 403 Forbidden"},
                   0,
                   -1,
                   Action::fail,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{"not implemented",
                   {"HTTP/1.1 501 Not Implemented"},
                   0,
                   -1,
                   Action::fail,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{"416 to a whole-file request",
                   {"HTTP/1.1 416 Range Not Satisfiable"},
                   0,
                   -1,
                   Action::fail,
                   FailureKind::httpStatus,
                   -1},
        AnswerCase{
            "sign-in page",
            {"HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8", "Content-Length: 500"},
            0,
            -1,
            Action::fail,
            FailureKind::webPage,
            -1},
        AnswerCase{"a terabyte announced",
                   {"HTTP/1.1 200 OK", "Content-Length: 1099511627776"},
                   0,
                   -1,
                   Action::fail,
                   FailureKind::tooLarge,
                   -1},
        AnswerCase{"just the limit",
                   {"HTTP/1.1 200 OK", "Content-Length: 4294967296"},
                   0,
                   -1,
                   Action::startOver,
                   FailureKind::other,
                   limit}));

// The validator prefers a strong ETag. A weak one, marked "W/", falls back to Last-Modified, and
// when neither is usable the validator is empty.
TEST(ResponseHead, ValidatorIsAStrongETagElseLastModified)
{
    struct Case
    {
        const char* etag;
        const char* lastModified;
        const char* validator;
    };
    for (const auto& c :
         {Case{"\"abc-1\"", "Tue, 15 Nov 1994 12:45:26 GMT", "\"abc-1\""},
          Case{"W/\"abc-1\"", "Tue, 15 Nov 1994 12:45:26 GMT", "Tue, 15 Nov 1994 12:45:26 GMT"},
          Case{"W/\"abc-1\"", nullptr, ""}, Case{nullptr, nullptr, ""}})
    {
        ResponseHead head;
        head.addLine("HTTP/1.1 200 OK\r\n");
        if (c.etag != nullptr)
            head.addLine(std::string("etag:  ") + c.etag + "\r\n");
        if (c.lastModified != nullptr)
            head.addLine(std::string("Last-Modified: ") + c.lastModified + "\r\n");
        // The streamed ETag tells which case failed.
        EXPECT_EQ(head.validator(), c.validator) << (c.etag ? c.etag : "no ETag");
    }
}

// A Content-Range value splits into first, last and total, and "*" as the total becomes -1.
TEST(ContentRange, Parsing)
{
    const auto range = parseContentRange("bytes 100-199/200");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 100);
    EXPECT_EQ(range->last, 199);
    EXPECT_EQ(range->total, 200);
    EXPECT_EQ(parseContentRange("bytes 0-9/*")->total, -1);
    for (const char* bad : {"", "bytes */200", "bytes 100-99/200", "bytes 100-200/200",
                            "items 0-9/10", "bytes 0-9", "bytes -1-9/10"})
        EXPECT_FALSE(parseContentRange(bad)) << bad;
}

// For every retry index, each default wait must land within ±20% of its table entry. This is
// checked 50 times per index, with a fixed seed so that a failure repeats.
TEST(RetryWait, ScheduleJitterAndRetryAfter)
{
    NetworkPolicy policy;
    std::mt19937 random(7);
    // attempts() counts tries, so there is one wait fewer than tries, and indexes 0 to
    // attempts()-2 read retryWaits.
    for (int retry = 0; retry < policy.attempts() - 1; ++retry)
        for (int i = 0; i < 50; ++i)
        {
            const auto wait = retryWait(policy, retry, std::nullopt, random);
            EXPECT_GE(wait.count(), policy.retryWaits[retry].count() * 8 / 10);
            EXPECT_LE(wait.count(), policy.retryWaits[retry].count() * 12 / 10);
        }
    // All waits together: at least about a minute, and well inside the give-up time.
    std::chrono::milliseconds all{0};
    for (const auto wait : policy.retryWaits)
        all += wait;
    // There must be at least six tries, and the table must sum to 55 s or more but no more than
    // giveUpAfter.
    EXPECT_GE(policy.attempts(), 6);
    EXPECT_GE(all, 55s);
    EXPECT_LE(all, policy.giveUpAfter);

    // A server's own wait is followed, up to a minute.
    EXPECT_EQ(retryWait(policy, 0, 10s, random), 10s);
    EXPECT_EQ(retryWait(policy, 0, 3600s, random), 60s);
    // With jitter off the table entry comes back exactly: index 2 gives 4 s, and an index past the
    // end, 99, reuses the last entry.
    policy.jitter = 0;
    EXPECT_EQ(retryWait(policy, 2, std::nullopt, random), 4s);
    EXPECT_EQ(retryWait(policy, 99, std::nullopt, random), policy.retryWaits.back());
}

TEST(RetryAfter, SecondsOrDate)
{
    // now is fixed at 1700000000 s, so the HTTP dates formatted through gmtime and strftime lie
    // exactly 30 s ahead and 100000000 s behind.
    const auto now = std::chrono::system_clock::from_time_t(1700000000);
    char inThirty[64], past[64];
    const time_t later = 1700000030, earlier = 1600000000;
    std::strftime(inThirty, sizeof inThirty, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    std::strftime(past, sizeof past, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&earlier));

    // Seconds may be surrounded by blanks. A date gives its distance from now, and a past date
    // gives 0. An oversized count is capped at 86400 s, one day.
    EXPECT_EQ(parseRetryAfter("120", now), std::optional<std::chrono::milliseconds>(120s));
    EXPECT_EQ(parseRetryAfter(" 0 ", now), std::optional<std::chrono::milliseconds>(0s));
    EXPECT_EQ(parseRetryAfter(inThirty, now), std::optional<std::chrono::milliseconds>(30s));
    EXPECT_EQ(parseRetryAfter(past, now), std::optional<std::chrono::milliseconds>(0s));
    EXPECT_EQ(parseRetryAfter("99999999999999999999", now),
              std::optional<std::chrono::milliseconds>(86400s));
    // An empty, worded, negative or fractional value yields no wait at all.
    for (const char* bad : {"", "soon", "-5", "1.5"})
        EXPECT_FALSE(parseRetryAfter(bad, now)) << bad;
}

// Resuming needs a partial file, a record whose address matches exactly, and a partial file
// shorter than the recorded total. The offset returned is the partial file's size, here 400.
TEST(PartialDownload, ResumableOnlyWithMatchingRecordAndShorterFile)
{
    TempDir dir;
    const PartialDownload files(dir / "archive.zip");
    const std::string address =
        "https://localhost/InstallerDownload.ashx?installer=A&platform=Mac64";
    EXPECT_FALSE(files.resumableFrom(address)) << "nothing there";

    TestSupport::writeFile(files.partialPath(), std::string(400, 'x'));
    // The record keeps the address, total length and validator, and saving reports whether it was
    // written.
    ASSERT_TRUE(files.saveRecord({address, 1000, "\"v1\""}));
    EXPECT_EQ(files.resumableFrom(address), std::optional<std::int64_t>(400));
    EXPECT_FALSE(files.resumableFrom(address + "x")) << "another address";
    EXPECT_EQ(files.loadRecord()->validator, "\"v1\"");

    // At 1000 of 1000 bytes nothing remains to ask for, so resuming requires the partial file to
    // be strictly shorter than the total.
    TestSupport::writeFile(files.partialPath(), std::string(1000, 'x'));
    EXPECT_FALSE(files.resumableFrom(address)) << "as long as the whole: never became the archive";

    // An empty validator, an unknown length (-1) and a validator containing a newline are all
    // refused. The record is line based, and a newline would add a line of its own.
    EXPECT_FALSE(files.saveRecord({address, 1000, ""})) << "no validator: no record";
    EXPECT_FALSE(files.saveRecord({address, -1, "\"v1\""})) << "no length: no record";
    EXPECT_FALSE(files.saveRecord({address, 1000, "\"v1\"\naddress elsewhere"}));

    TestSupport::writeFile(files.partialPath(), std::string(400, 'x'));
    // Hand-written records show the format of one "key value" line per field. A missing validator,
    // or a total that is not a number, makes the record unusable.
    TestSupport::writeFile(files.recordPath(), "address " + address + "\ntotal 1000\n");
    EXPECT_FALSE(files.resumableFrom(address)) << "a record without validator";
    TestSupport::writeFile(files.recordPath(),
                           "address " + address + "\ntotal 10x\nvalidator \"v1\"\n");
    EXPECT_FALSE(files.resumableFrom(address)) << "a damaged record";

    // After complete(), the archive path holds the partial file's 400 bytes and the record is
    // gone, so nothing is resumable any more.
    ASSERT_TRUE(files.saveRecord({address, 1000, "\"v1\""}));
    ASSERT_TRUE(files.complete());
    EXPECT_EQ(TestSupport::readFile(files.archivePath()).size(), 400u);
    EXPECT_FALSE(files.loadRecord());
    EXPECT_FALSE(files.resumableFrom(address));
}

// A zip archive's central directory, with entries that announce whatever sizes a case
// needs; the entries' data are left out, since only the directory is read.
std::string zipWithDirectory(const std::vector<std::uint64_t>& sizes, bool zip64)
{
    // Appends value as `bytes` little-endian bytes, low byte first, the byte order of every zip
    // field.
    auto put = [](std::string& out, std::uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // These leading bytes give the directory a non-zero offset of 32, which the end record must
    // point at.
    std::string out = "PK\x03\x04 local headers would be here";
    const auto directoryOffset = out.size();
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        const std::string name = "file" + std::to_string(i);
        // An entry whose size does not fit in 32 bits stores 0xFFFFFFFF in both size fields. Its
        // real sizes go into a zip64 extra field of 20 bytes: a 2-byte id, a 2-byte length of 16
        // and two 8-byte sizes.
        const bool large = sizes[i] >= 0xFFFFFFFFu;
        // The fixed part of each central directory entry is 46 bytes before the name: signature,
        // two versions, flags, method, time and date, CRC, compressed size 1, uncompressed size,
        // name, extra and comment lengths, disk, two attribute fields and the local header offset.
        put(out, 0x02014b50, 4);
        put(out, 20, 2);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, 8, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, large ? 0xFFFFFFFFu : 1, 4);
        put(out, large ? 0xFFFFFFFFu : sizes[i], 4);
        put(out, name.size(), 2);
        put(out, large ? 20 : 0, 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        out += name;
        if (large)
        {
            // The extra field holds the uncompressed size first and the compressed size second,
            // the order readers use when both 32-bit fields are 0xFFFFFFFF.
            put(out, 0x0001, 2);
            put(out, 16, 2);
            put(out, sizes[i], 8);
            put(out, 1, 8);
        }
    }
    const auto directorySize = out.size() - directoryOffset;
    // For zip64 the zip64 end record and its locator come before the classic end record. The
    // classic record then holds maximum values in its counts, size and offset, which sends a
    // reader on to the zip64 record.
    if (zip64)
    {
        const auto end64 = out.size();
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, sizes.size(), 8);
        put(out, sizes.size(), 8);
        put(out, directorySize, 8);
        put(out, directoryOffset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, end64, 8);
        put(out, 1, 4);
    }
    // The trailing comment keeps the end record out of the file's last 22 bytes, so a reader has
    // to search backwards for its signature.
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, zip64 ? 0xFFFF : sizes.size(), 2);
    put(out, zip64 ? 0xFFFF : sizes.size(), 2);
    put(out, zip64 ? 0xFFFFFFFFu : directorySize, 4);
    put(out, zip64 ? 0xFFFFFFFFu : directoryOffset, 4);
    const std::string comment = "a comment";
    put(out, comment.size(), 2);
    out += comment;
    return out;
}

// The four archives are one with no entries, one with three small entries, a zip64 archive with a
// 6 GiB entry between small ones, and a zip64 archive with a single small entry. The summary must
// count the entries and add their announced sizes, for example 10+20+30 = 60.
TEST(ZipDirectory, SumsWhatTheDirectoryAnnounces)
{
    TempDir dir;
    struct Case
    {
        std::vector<std::uint64_t> sizes;
        bool zip64;
    };
    for (const auto& c : {Case{{}, false}, Case{{10, 20, 30}, false},
                          Case{{10, 6ULL << 30, 1}, true}, Case{{5}, true}})
    {
        const auto path = dir / "a.zip";
        TestSupport::writeFile(path, zipWithDirectory(c.sizes, c.zip64));
        const auto summary = readZipDirectory(path);
        ASSERT_TRUE(summary) << c.sizes.size() << " entries";
        std::int64_t sum = 0;
        for (auto s : c.sizes)
            sum += static_cast<std::int64_t>(s);
        EXPECT_EQ(summary->entries, static_cast<std::int64_t>(c.sizes.size()));
        EXPECT_EQ(summary->unpackedBytes, sum);
    }

    // Not an archive, a truncated directory, an empty file.
    auto damaged = zipWithDirectory({10, 20}, false);
    // The directory starts at byte 32, so erasing 10 bytes from 40 cuts into the first 46-byte
    // entry. The end record's size and offset then no longer match what is there.
    damaged.erase(40, 10);
    for (const std::string& body : {std::string("<html>not a zip</html>"), damaged, std::string()})
    {
        TestSupport::writeFile(dir / "b.zip", body);
        EXPECT_FALSE(readZipDirectory(dir / "b.zip")) << body.size();
    }
    // A file that does not exist yields no summary either.
    EXPECT_FALSE(readZipDirectory(dir / "missing.zip"));
}

TEST(ZipDirectory, RefusesWhatDoesNotFitBeforeUnpacking)
{
    TempDir dir;
    const auto path = dir / "bomb.zip";
    // Two entries of 2^40 bytes announce 2199023255552 bytes, well over the 16 GiB cap. The
    // FlowError must be tooLarge, and its text must carry that total.
    TestSupport::writeFile(path, zipWithDirectory({1ULL << 40, 1ULL << 40}, true));
    try
    {
        checkArchiveFits(path, dir.path(), 16LL << 30, 64LL << 20);
        FAIL() << "a 2 TiB archive passed";
    }
    catch (const FlowError& e)
    {
        EXPECT_EQ(e.cause().kind, FailureKind::tooLarge);
        EXPECT_NE(std::string(e.what()).find("2199023255552"), std::string::npos) << e.what();
    }

    // Under the cap, but more than the disk holds.
    TestSupport::writeFile(path, zipWithDirectory({1ULL << 50}, true));
    try
    {
        // With the cap at INT64_MAX only the disk check is left. The need is 2^50 bytes plus the
        // 64 MiB margin, and the free bytes found are reported alongside it.
        checkArchiveFits(path, dir.path(), INT64_MAX, 64LL << 20);
        FAIL() << "a 1 PiB archive fits";
    }
    catch (const FlowError& e)
    {
        EXPECT_EQ(e.cause().kind, FailureKind::diskSpace);
        EXPECT_EQ(e.cause().bytesNeeded, (1LL << 50) + (64LL << 20));
        EXPECT_GE(e.cause().bytesFree, 0);
    }

    TestSupport::writeFile(path, zipWithDirectory({1000, 2000}, false));
    EXPECT_NO_THROW(checkArchiveFits(path, dir.path(), 16LL << 30, 64LL << 20));
    // A file that is not a zip passes, because only what a readable directory announces is
    // refused.
    TestSupport::writeFile(path, "not a zip: left to the unpack, which calls it damaged");
    EXPECT_NO_THROW(checkArchiveFits(path, dir.path(), 16LL << 30, 64LL << 20));
}
} // namespace
