/*
 * Tests spdlogex, a layer over spdlog, together with the mapping from CLog grades to spdlog
 * levels, a proxy that forwards CLog messages to a logger named "Core", and
 * OnlineInstaller::Core::setupLogging. spdlogex must be initialised once with a LoggerDefaults:
 * before that every logger request throws, and afterwards loggers are built from the stored
 * defaults and registered with spdlog. setupLogging derives that initialisation from a home folder
 * and a date, sends records to standard output and a dated file, and points the CLog at the log
 * folder. Because this state is process-wide, tests that touch it run in forked children through
 * inChildProcess, and whatOf turns expected exceptions into comparable text.
 */
#include "TempDir.h"
#include "TestSupport.h"

#include <InstallerCore/Core.h>
#include <Kestrova/CException.h>
#include <Kestrova/CLog.h>
#include <OstrelCore/Spdlog_Config.h>

#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace
{
// spdlog's registry and the stored defaults live for the whole process and can be set only
// once, so every test that touches them runs its body in a child of its own.
template <typename Body>
void inChildProcess(Body body)
{
    // Buffered output is flushed before forking; otherwise the child would inherit the unflushed
    // bytes and print them a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    // ASSERT_ inside a void function only returns, so a failed fork ends the test here without
    // waiting.
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A std::exception escaping body would unwind into the child's copy of the test runner, so
        // it is turned into a failure and the child still exits below.
        try
        {
            body();
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "unexpected exception: " << e.what();
        }
        // HasFailure sees only failures recorded in the child's own copy of gtest; the exit status
        // is the only way that result reaches the parent.
        const bool failed = ::testing::Test::HasFailure();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's failure messages were already printed by the child, so the parent just reports a
    // non-zero or abnormal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child process failed; its messages are above";
}

template <typename F>
std::string whatOf(F f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    // Returns a fixed text when f returns normally, so an expectation comparing against a message
    // also fails when nothing is thrown.
    return "no exception";
}

const std::string notInitialised =
    "spdlog not initialized, need to call spdlogex::initialize() before using loggers";
const std::string initialisedTwice = "spdlogex::initialize() called more than once";

TEST(Spdlogex, DefaultsHaveTheirDocumentedValues)
{
    // Default construction alone is checked here, so this test needs no child process.
    const spdlogex::LoggerDefaults d;
    EXPECT_EQ(d.applicationName, "");
    EXPECT_EQ(d.defaultLoggerName, "");
    EXPECT_EQ(d.level, spdlog::level::info);
    EXPECT_EQ(d.pattern, "[%d.%m.%Y %R] [%=20n] [%=8l] [PID %P TID %t] %v");
    EXPECT_FALSE(d.async);
    EXPECT_EQ(d.flushLevel, spdlog::level::off);
    EXPECT_TRUE(d.sinks.empty());
}

TEST(Spdlogex, NothingIsHandedOutBeforeInitialisation)
{
    inChildProcess(
        []
        {
            // Even a name spdlog already knows is refused, and nothing new is registered.
            spdlog::register_logger(std::make_shared<spdlog::logger>("known"));
            EXPECT_EQ(whatOf([] { spdlogex::logger("known"); }), notInitialised);
            EXPECT_EQ(whatOf([] { spdlogex::logger("fresh"); }), notInitialised);
            EXPECT_EQ(whatOf([] { spdlogex::DefaultsInstance::get(); }), notInitialised);
            // Checks that the refused request left no registry entry behind.
            EXPECT_EQ(spdlog::get("fresh"), nullptr);
        });
}

TEST(Spdlogex, LoggersAreMadeOnceFromTheStoredDefaults)
{
    inChildProcess(
        []
        {
            auto sink = std::make_shared<TestSupport::LogSink>();
            spdlogex::LoggerDefaults defaults;
            defaults.defaultLoggerName = "main";
            defaults.level = spdlog::level::warn;
            defaults.pattern = "%n|%l|%v";
            defaults.sinks = {sink};
            // The function name is spelled as spdlogex declares it, which differs from the name in
            // the error texts above.
            spdlogex::initalize(defaults);

            EXPECT_EQ(spdlog::default_logger()->name(), "main");
            // The default logger is made under defaultLoggerName and is the same object that
            // logger("main") later returns.
            EXPECT_EQ(spdlog::default_logger(), spdlogex::logger("main"));
            const auto x = spdlogex::logger("x");
            // A second request for the same name returns the registered logger instead of building
            // another.
            EXPECT_EQ(spdlogex::logger("x"), x);
            EXPECT_EQ(spdlog::get("x"), x);
            EXPECT_EQ(spdlogex::DefaultsInstance::get().defaultLoggerName, "main");

            x->info("dropped");
            x->warn("kept {}", 1);
            spdlog::error("from the default");
            // The warn level drops the info record. spdlog prints warn as "warning", which gives
            // "x|warning|kept 1" under the "%n|%l|%v" pattern.
            EXPECT_EQ(sink->lines(), (std::vector<std::string>{"x|warning|kept 1",
                                                               "main|error|from the default"}));

            // A second call changes nothing.
            spdlogex::LoggerDefaults other;
            other.defaultLoggerName = "other";
            // The refused second call must leave the default logger, the stored defaults and the
            // registry exactly as the first call set them.
            EXPECT_EQ(whatOf([&] { spdlogex::initalize(other); }), initialisedTwice);
            EXPECT_EQ(spdlog::default_logger()->name(), "main");
            EXPECT_EQ(spdlogex::DefaultsInstance::get().defaultLoggerName, "main");
            EXPECT_EQ(spdlog::get("other"), nullptr);
        });
}

TEST(Spdlogex, DefaultConstructedDefaultsGiveLoggersWithoutDestinations)
{
    inChildProcess(
        []
        {
            spdlogex::LoggerDefaults defaults;
            defaults.defaultLoggerName = "quiet";
            spdlogex::initalize(defaults);
            const auto quiet = spdlogex::logger("x");
            // No sinks in the defaults means loggers without destinations, so the info record
            // below is accepted and discarded.
            EXPECT_TRUE(quiet->sinks().empty());
            EXPECT_EQ(quiet->level(), spdlog::level::info);
            quiet->info("goes nowhere");
        });
}

TEST(Spdlogex, EmptyPatternKeepsSpdlogsOwn)
{
    inChildProcess(
        []
        {
            auto sink = std::make_shared<TestSupport::LogSink>();
            spdlogex::LoggerDefaults defaults;
            defaults.defaultLoggerName = "main";
            // An empty pattern is taken to mean "keep spdlog's own format", whose timestamp with
            // milliseconds the regex below matches.
            defaults.pattern.clear();
            defaults.sinks = {sink};
            spdlogex::initalize(defaults);
            spdlog::info("plain");
            ASSERT_EQ(sink->lines().size(), 1u);
            EXPECT_TRUE(std::regex_match(
                sink->lines()[0],
                std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[main\] \[info\] plain)")))
                << sink->lines()[0];
        });
}

TEST(Spdlogex, AsyncLoggersShareTheThreadPool)
{
    inChildProcess(
        []
        {
            auto sink = std::make_shared<TestSupport::LogSink>();
            spdlogex::LoggerDefaults defaults;
            defaults.defaultLoggerName = "main";
            defaults.pattern = "%n %v";
            defaults.async = true;
            defaults.sinks = {sink};
            spdlogex::initalize(defaults);

            // Async defaults must create spdlog's shared thread pool during initialisation, before
            // any logger is requested.
            ASSERT_NE(spdlog::thread_pool(), nullptr);
            const auto a = spdlogex::logger("a");
            EXPECT_NE(std::dynamic_pointer_cast<spdlog::async_logger>(a), nullptr);
            EXPECT_NE(std::dynamic_pointer_cast<spdlog::async_logger>(spdlog::default_logger()),
                      nullptr);
            for (int i = 0; i < 100; ++i)
                a->info("{}", i);
            // Shutting down drains the queue before the pool's thread ends.
            spdlog::shutdown();
            const auto lines = sink->lines();
            ASSERT_EQ(lines.size(), 100u);
            EXPECT_EQ(lines.front(), "a 0");
            // The first and last records arrive in the order they were written.
            EXPECT_EQ(lines.back(), "a 99");
        });
}

struct GradeCase
{
    int grade;
    spdlog::level::level_enum level;
};

void PrintTo(const GradeCase& c, std::ostream* os)
{
    *os << c.grade << " -> " << spdlog::level::to_string_view(c.level).data();
}

class ProxyLevelMap : public ::testing::TestWithParam<GradeCase>
{
};

TEST_P(ProxyLevelMap, MapsGradesToSpdlogLevels)
{
    // The raw int is cast to CLogLevel, so grades with no named constant can be tried as well.
    EXPECT_EQ(OstrelCore::Logging::spdlogLevelFor(static_cast<CLogLevel>(GetParam().grade)),
              GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyLevelMap,
    ::testing::Values(GradeCase{0, spdlog::level::off}, GradeCase{1, spdlog::level::critical},
                      GradeCase{2, spdlog::level::err}, GradeCase{3, spdlog::level::warn},
                      GradeCase{5, spdlog::level::info}, GradeCase{7, spdlog::level::debug},
                      GradeCase{8, spdlog::level::debug}, GradeCase{9, spdlog::level::debug}));

TEST(ProxyLevelMap, GradesWithoutALevelAreRefused)
{
    // Unmapped grades inside and outside the covered range, including a negative one, must throw
    // rather than fall back to a level.
    for (int grade : {4, 6, 10, -1})
        EXPECT_THROW(OstrelCore::Logging::spdlogLevelFor(static_cast<CLogLevel>(grade)),
                     std::out_of_range)
            << grade;
}

TEST(SpdlogProxy, WritesThroughTheCoreLoggerAsPlainText)
{
    inChildProcess(
        []
        {
            auto& proxy = OstrelCore::Logging::_spdlogProxy;
            // The grade is checked before the logger is asked for.
            EXPECT_THROW(proxy.logMessage(static_cast<CLogLevel>(4), "x"), std::out_of_range);
            // A mapped grade gets past the level check and only then fails on the logger request,
            // which shows that order.
            EXPECT_EQ(whatOf([&] { proxy.logMessage(CLogLevelInfo, "x"); }), notInitialised);

            auto sink = std::make_shared<TestSupport::LogSink>();
            spdlogex::LoggerDefaults defaults;
            defaults.defaultLoggerName = "Bootstrapper";
            defaults.pattern = "[%H:%M:%S] [%=12n] [%l] %v";
            defaults.sinks = {sink};
            spdlogex::initalize(defaults);

            // Messages are written as plain text, not as format strings, so braces appear in the
            // output exactly as given, e.g. "a {b}" stays "a {b}".
            proxy.logMessage(CLogLevelInfo, "a {b}");
            proxy.logMessage(CLogLevelError, "{} {:d} {");
            EXPECT_THROW(proxy.logMessage(static_cast<CLogLevel>(4), "four"), std::out_of_range);
            EXPECT_THROW(proxy.logMessage(static_cast<CLogLevel>(6), "six"), std::out_of_range);
            // These map to debug, below the default info level, so they are dropped and only two
            // lines reach the sink.
            for (int grade : {7, 8, 9})
                proxy.logMessage(static_cast<CLogLevel>(grade), "debug");

            const auto lines = sink->lines();
            ASSERT_EQ(lines.size(), 2u);
            // The proxy writes through the "Core" logger. %=12n centres the four letters in twelve
            // columns, four spaces on each side.
            EXPECT_TRUE(std::regex_match(
                lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] \[    Core    \] \[info\] a \{b\})")))
                << lines[0];
            EXPECT_TRUE(std::regex_match(
                lines[1],
                std::regex(R"(\[\d\d:\d\d:\d\d\] \[    Core    \] \[error\] \{\} \{:d\} \{)")))
                << lines[1];
        });
}

TEST(SpdlogProxy, ReportsTheCoreLoggersLevelAsAGrade)
{
    inChildProcess(
        []
        {
            spdlogex::LoggerDefaults defaults;
            defaults.defaultLoggerName = "Bootstrapper";
            spdlogex::initalize(defaults);
            auto& proxy = OstrelCore::Logging::_spdlogProxy;

            // getLogLevel maps back from the "Core" logger's spdlog level; the default info
            // becomes 5.
            EXPECT_EQ(proxy.getLogLevel(), 5);
            const auto core = spdlog::get("Core");
            // The level query must itself have created and registered "Core", since nothing else
            // here requests it.
            ASSERT_NE(core, nullptr);
            const std::pair<spdlog::level::level_enum, int> cases[] = {
                {spdlog::level::debug, 9}, {spdlog::level::trace, 9},    {spdlog::level::warn, 3},
                {spdlog::level::err, 2},   {spdlog::level::critical, 1}, {spdlog::level::off, 0}};
            for (const auto& [level, grade] : cases)
            {
                core->set_level(level);
                EXPECT_EQ(proxy.getLogLevel(), grade)
                    << spdlog::level::to_string_view(level).data();
            }
        });
}

std::chrono::system_clock::time_point localNoon(int year, int month, int day)
{
    // Noon keeps the date stable even when mktime shifts the time by an hour for daylight saving,
    // and tm_isdst = -1 lets mktime decide whether it applies.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(LoggingSetup, DateStampIsZeroPadded)
{
    // Month and day get two digits each: 7 March 2024 becomes "2024.03.07".
    EXPECT_EQ(OnlineInstaller::Core::logDateStamp(localNoon(2024, 3, 7)), "2024.03.07");
    EXPECT_EQ(OnlineInstaller::Core::logDateStamp(localNoon(2025, 12, 31)), "2025.12.31");
}

const std::regex
    versionLine(R"(\[\d\d:\d\d:\d\d\] \[Bootstrapper\] \[info\] Version: 3\.0\.0\.35)");

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline, and a trailing newline yields no empty last element, so counts
    // equal the number of records.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(LoggingSetup, LogsToStandardOutputAndTheDatedFileInTheHomeFolder)
{
    TempDir home;
    const std::string folder =
        home.path() + "/Library/Application Support/Kestrova/Logs/HVOS Online Installer";
    // The date given to setupLogging decides the file name: 7 March 2024 gives
    // Installer_2024.03.07.log inside folder.
    const std::string file = folder + "/Installer_2024.03.07.log";
    inChildProcess(
        [&]
        {
            CLog log(nullptr, nullptr, 5, false);
            ::testing::internal::CaptureStdout();
            OnlineInstaller::Core::setupLogging(log, "Bootstrapper", home.path(),
                                                localNoon(2024, 3, 7));
            SPDLOG_INFO("Version: {}", "3.0.0.35");
            spdlog::debug("not written");
            // Records reach the captured output and the file only after this flush, so both are
            // read afterwards.
            spdlog::default_logger()->flush();
            const std::string out = ::testing::internal::GetCapturedStdout();

            EXPECT_EQ(spdlog::default_logger()->name(), "Bootstrapper");
            // setupLogging also points the CLog at the log folder, not only at spdlog.
            EXPECT_EQ(log.GetLogDirectory().string(), folder);

            const auto fileLines = splitLines(readFile(file));
            // Exactly one line: the debug record is below the default info level and must not be
            // written.
            ASSERT_EQ(fileLines.size(), 1u);
            EXPECT_TRUE(std::regex_match(fileLines[0], versionLine)) << fileLines[0];
            const auto outLines = splitLines(out);
            ASSERT_EQ(outLines.size(), 1u) << out;
            EXPECT_TRUE(std::regex_match(outLines[0], versionLine)) << outLines[0];

            // Standard output comes first, then the file.
            const auto sinks = spdlog::default_logger()->sinks();
            ASSERT_EQ(sinks.size(), 2u);
            EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_sink_mt>(sinks[0]), nullptr);
            EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::basic_file_sink_mt>(sinks[1]),
                      nullptr);

            // A second set-up is refused and leaves the first one in force.
            EXPECT_EQ(whatOf(
                          [&] {
                              OnlineInstaller::Core::setupLogging(log, "Other", home.path(),
                                                                  localNoon(2024, 3, 8));
                          }),
                      initialisedTwice);
            EXPECT_EQ(spdlog::default_logger()->name(), "Bootstrapper");
        });
}

TEST(LoggingSetup, AppendsToTheDaysFile)
{
    TempDir home;
    const std::string folder =
        home.path() + "/Library/Application Support/Kestrova/Logs/HVOS Online Installer";
    const std::string file = folder + "/Installer_2024.03.07.log";
    Kestrova::Filesystem::create_directories(folder);
    // A line left by an earlier run on the same day must survive, which shows the day's file is
    // opened for appending.
    writeFile(file, "earlier run\n");
    inChildProcess(
        [&]
        {
            CLog log(nullptr, nullptr, 5, false);
            ::testing::internal::CaptureStdout();
            OnlineInstaller::Core::setupLogging(log, "Bootstrapper", home.path(),
                                                localNoon(2024, 3, 7));
            spdlog::info("Version: 3.0.0.35");
            spdlog::default_logger()->flush();
            ::testing::internal::GetCapturedStdout();

            const auto lines = splitLines(readFile(file));
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "earlier run");
            EXPECT_TRUE(std::regex_match(lines[1], versionLine)) << lines[1];
        });
}

TEST(LoggingSetup, ErrorRecordsReachTheFileAtOnce)
{
    // A program killed right after a failure must still have the failure on disk: error
    // records, from the default logger and from the CLog's "Core" logger alike, are
    // flushed as they are written, without waiting for the periodic flush.
    TempDir home;
    const std::string file = home.path() +
                             "/Library/Application Support/Kestrova/Logs/HVOS Online Installer/"
                             "Installer_2024.03.07.log";
    inChildProcess(
        [&]
        {
            CLog log(nullptr, nullptr, 5, false);
            ::testing::internal::CaptureStdout();
            OnlineInstaller::Core::setupLogging(log, "Bootstrapper", home.path(),
                                                localNoon(2024, 3, 7));
            spdlog::error("download failed: {}", "first");
            // The file is read straight after each error record with no explicit flush, so the
            // content it finds was flushed by the error level itself.
            const auto afterDefault = readFile(file);
            OstrelCore::Logging::_spdlogProxy.logMessage(CLogLevelError, "second");
            const auto afterCore = readFile(file);
            ::testing::internal::GetCapturedStdout();

            EXPECT_NE(afterDefault.find("[error] download failed: first"), std::string::npos)
                << afterDefault;
            EXPECT_NE(afterCore.find("[error] second"), std::string::npos) << afterCore;
        });
}

// Set-up failed: nothing was initialised and the CLog was left alone.
void expectUntouched(const CLog& log)
{
    EXPECT_EQ(whatOf([] { spdlogex::DefaultsInstance::get(); }), notInitialised);
    EXPECT_EQ(spdlog::default_logger()->name(), "");
    // The CLog's directory must still be the one it derives from its own file path, not the log
    // folder.
    EXPECT_EQ(log.GetLogDirectory(), CLog::DirectoryOf(log.GetLogFilePath()));
}

TEST(LoggingSetup, FileThatCannotBeCreatedIsReported)
{
    TempDir temp;
    const std::string home = temp / "home";
    // home is a regular file, so no folder can be created beneath it and opening the log file
    // fails.
    writeFile(home, "a regular file, not a folder");
    inChildProcess(
        [&]
        {
            CLog log(nullptr, nullptr, 5, false);
            const std::string what = whatOf(
                [&] {
                    OnlineInstaller::Core::setupLogging(log, "Bootstrapper", home,
                                                        localNoon(2024, 3, 7));
                });
            // rfind with position 0 is a starts-with test; text after the path is not checked.
            EXPECT_EQ(what.rfind("Failed opening file " + home, 0), 0u) << what;
            expectUntouched(log);
        });
}

TEST(LoggingSetup, UnwritableLogFolderIsReported)
{
    TempDir home;
    const std::string folder = OnlineInstaller::Core::logFolder(home.path()).string();
    Kestrova::Filesystem::create_directories(folder);
    // Mode 0555 lets the folder be entered and listed but not written, so the dated file cannot be
    // created in it.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    inChildProcess(
        [&]
        {
            // Permissions do not hold for root: become an ordinary user first.
            if (::getuid() == 0)
            {
                const passwd* nobody = ::getpwnam("nobody");
                ASSERT_NE(nobody, nullptr);
                // Lets the unprivileged user reach the folder inside the temporary home.
                ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
                // The group is changed first, because after setuid drops root privileges setgid
                // would no longer be allowed.
                ASSERT_EQ(::setgid(nobody->pw_gid), 0);
                ASSERT_EQ(::setuid(nobody->pw_uid), 0);
            }
            CLog log(nullptr, nullptr, 5, false);
            const std::string what = whatOf(
                [&] {
                    OnlineInstaller::Core::setupLogging(log, "Bootstrapper", home.path(),
                                                        localNoon(2024, 3, 7));
                });
            EXPECT_EQ(what.rfind("Failed opening file " + folder + "/Installer_2024.03.07.log", 0),
                      0u)
                << what;
            expectUntouched(log);
        });
}

TEST(LoggingSetup, UserWithoutHomeFolderIsReported)
{
    const uid_t unknown = 4012345;
    // The uid must have no password entry, so the home folder cannot be looked up.
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    if (::getuid() != 0)
        GTEST_SKIP() << "only root can become a user without an entry";
    inChildProcess(
        [&]
        {
            ASSERT_EQ(::setuid(unknown), 0);
            CLog log(nullptr, nullptr, 5, false);
            // Without a home folder the CLog starts with empty paths, which expectUntouched then
            // expects to stay as they are.
            EXPECT_EQ(log.GetLogFilePath(), "");
            EXPECT_EQ(log.GetLogDirectory().string(), "");
            try
            {
                // Without a home argument, setupLogging looks up the current user's home and must
                // throw before anything is initialised.
                OnlineInstaller::Core::setupLogging(log, "Bootstrapper");
                ADD_FAILURE() << "no exception";
            }
            catch (const Kestrova::CException& e)
            {
                EXPECT_EQ(std::string(e.what()),
                          "Could not retrieve home directory for user " + std::to_string(unknown));
                // The code 3 is checked as given, together with the exact message naming the uid.
                EXPECT_EQ(e.getCode(), 3);
            }
            expectUntouched(log);
        });
}
} // namespace
