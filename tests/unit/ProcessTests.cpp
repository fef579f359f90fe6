#include <OstrelCore/AuthorizationReference.h>
#include <OstrelCore/Process.h>
#include <OstrelCore/ProcessPlatform.h>

#include <Kestrova/CException.h>
#include <TempDir.h>
#include <TestSupport.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using OstrelCore::CommandLineArguments;
using OstrelCore::Process::LaunchError;
using OstrelCore::Process::ProcessLaunchInfo;
using OstrelCore::Process::runProcess;
namespace Flags = OstrelCore::Process::LaunchFlags;

namespace
{
using TestSupport::LogCapture;

std::vector<std::string> argumentVector(char* const* arguments)
{
    std::vector<std::string> texts;
    for (; arguments != nullptr && *arguments != nullptr; ++arguments)
        texts.emplace_back(*arguments);
    return texts;
}

// Records what the launch logic asks of the platform and answers as configured.
class FakePlatform : public OstrelCore::Process::Platform
{
public:
    std::map<std::string, std::string> bundles;
    std::optional<LaunchError> openResult;
    std::int32_t createStatus = 0;
    std::int32_t copyStatus = 0;
    std::int32_t executeStatus = 0;

    std::vector<std::pair<std::string, std::vector<std::string>>> opened;
    std::vector<std::string> copiedRights;
    std::vector<std::uint32_t> copyFlags;
    std::vector<std::pair<std::string, std::vector<std::string>>> executed;
    int created = 0;
    std::vector<std::uint32_t> freeFlags;

    std::optional<std::string> findBundleExecutable(const std::string& bundlePath) override
    {
        const auto found = bundles.find(bundlePath);
        if (found == bundles.end())
            return std::nullopt;
        return found->second;
    }

    std::optional<LaunchError> openApplication(const std::string& program,
                                               const std::vector<std::string>& arguments) override
    {
        opened.emplace_back(program, arguments);
        return openResult;
    }

    std::int32_t createAuthorization(OstrelCore::AuthorizationHandle& handle) override
    {
        if (createStatus != 0)
            return createStatus;
        ++created;
        handle = &token;
        return 0;
    }

    std::int32_t copyRights(OstrelCore::AuthorizationHandle handle, const char* right,
                            const char* toolPath, std::uint32_t flags) override
    {
        EXPECT_EQ(handle, &token);
        copiedRights.push_back(std::string(right) + " " + toolPath);
        copyFlags.push_back(flags);
        return copyStatus;
    }

    void freeAuthorization(OstrelCore::AuthorizationHandle handle, std::uint32_t flags) override
    {
        EXPECT_EQ(handle, &token);
        freeFlags.push_back(flags);
    }

    std::int32_t executeWithPrivileges(OstrelCore::AuthorizationHandle handle, const char* toolPath,
                                       std::uint32_t options, char* const* arguments) override
    {
        EXPECT_EQ(handle, &token);
        EXPECT_EQ(options, 0u);
        // The authorization must still be held while the tool starts.
        EXPECT_EQ(freeFlags.size() + 1, static_cast<size_t>(created));
        executed.emplace_back(toolPath, argumentVector(arguments));
        return executeStatus;
    }

private:
    int token = 0;
};

class ProcessWithFakePlatform : public ::testing::Test
{
protected:
    FakePlatform fake;
    OstrelCore::Process::ScopedProcessPlatform scoped{fake};
    LogCapture log;
};

struct RouteCase
{
    std::uint32_t flags;
    bool ordinary;
    bool privileged;
};

class LaunchRoute : public ProcessWithFakePlatform, public ::testing::WithParamInterface<RouteCase>
{
};

TEST_P(LaunchRoute, FirstOfBits1_2_4Decides)
{
    const auto& c = GetParam();
    EXPECT_TRUE(runProcess({"/opt/tool", {"--test"}, c.flags}));
    EXPECT_EQ(fake.opened.size(), c.ordinary ? 1u : 0u);
    EXPECT_EQ(fake.executed.size(), c.privileged ? 1u : 0u);
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LaunchRoute,
    ::testing::Values(RouteCase{0, false, false},
                      // A bit that names no route.
                      RouteCase{8, false, false}, RouteCase{Flags::ordinary, true, false},
                      RouteCase{Flags::increasedPrivileges, false, true},
                      RouteCase{Flags::ordinary | Flags::increasedPrivileges, true, false},
                      RouteCase{Flags::ordinaryAlternate, true, false},
                      RouteCase{Flags::increasedPrivileges | Flags::ordinaryAlternate, false, true},
                      RouteCase{Flags::ordinaryAlternate | 8, true, false}));

struct OpenCase
{
    std::string path;
    std::string program;
};

class OrdinaryLaunch : public ProcessWithFakePlatform,
                       public ::testing::WithParamInterface<OpenCase>
{
};

TEST_P(OrdinaryLaunch, OpensTheBundleProgramOrThePathWithTheArgumentsUnchanged)
{
    fake.bundles["/Apps/Inst.app"] = "/Apps/Inst.app/Contents/MacOS/Inst";
    fake.bundles["/Apps/Inst.app/"] = "/Apps/Inst.app/Contents/MacOS/Inst";
    const CommandLineArguments arguments{"--test", "two words", "", "--k=v"};

    EXPECT_TRUE(runProcess({GetParam().path, arguments, Flags::ordinary}));

    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_EQ(fake.opened[0].first, GetParam().program);
    EXPECT_EQ(fake.opened[0].second,
              (std::vector<std::string>{"--test", "two words", "", "--k=v"}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OrdinaryLaunch,
    ::testing::Values(OpenCase{"/Apps/Inst.app", "/Apps/Inst.app/Contents/MacOS/Inst"},
                      OpenCase{"/Apps/Inst.app/", "/Apps/Inst.app/Contents/MacOS/Inst"},
                      // Only the exact extension "app" names a bundle.
                      OpenCase{"/Apps/Inst.APP", "/Apps/Inst.APP"},
                      OpenCase{"/Apps/Inst.app.zip", "/Apps/Inst.app.zip"},
                      OpenCase{"/Apps/.app", "/Apps/.app"}, OpenCase{"/Apps/tool", "/Apps/tool"}));

struct PrivilegedCase
{
    CommandLineArguments arguments;
    std::vector<std::string> toolArguments;
};

class PrivilegedLaunch : public ProcessWithFakePlatform,
                         public ::testing::WithParamInterface<PrivilegedCase>
{
};

TEST_P(PrivilegedLaunch, OpenGetsThePathThenAllArgumentsAsOneText)
{
    EXPECT_TRUE(runProcess({"/Apps/Inst.app", GetParam().arguments, Flags::increasedPrivileges}));

    ASSERT_EQ(fake.executed.size(), 1u);
    EXPECT_EQ(fake.executed[0].first, "/usr/bin/open");
    EXPECT_EQ(fake.executed[0].second, GetParam().toolArguments);
    EXPECT_EQ(fake.copiedRights,
              (std::vector<std::string>{"system.privilege.admin /usr/bin/open"}));
    EXPECT_EQ(fake.copyFlags, (std::vector<std::uint32_t>{19}));
    // Released once, destroying the rights, after the tool started.
    EXPECT_EQ(fake.freeFlags, (std::vector<std::uint32_t>{8}));
    EXPECT_TRUE(fake.opened.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, PrivilegedLaunch,
    ::testing::Values(PrivilegedCase{{}, {"/Apps/Inst.app"}},
                      PrivilegedCase{{"--test"}, {"/Apps/Inst.app", "--args", "--test"}},
                      PrivilegedCase{{"a", "b c"}, {"/Apps/Inst.app", "--args", "a b c"}},
                      PrivilegedCase{{"", "x"}, {"/Apps/Inst.app", "--args", "x"}}));

struct FailureCase
{
    std::string name;
    std::uint32_t flags;
    std::function<void(FakePlatform&)> arrange;
    std::string message;
    size_t releases;
};

class LaunchFailure : public ProcessWithFakePlatform,
                      public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(LaunchFailure, ThrowsCode3AndRunProcessLogsAndReturnsFalse)
{
    const auto& c = GetParam();
    c.arrange(fake);
    const CommandLineArguments arguments{"--test", "a b"};

    try
    {
        if (c.flags == Flags::increasedPrivileges)
            OstrelCore::Process::launchProcessWithIncreasedPriveleges("/Apps/Inst.app", arguments);
        else
            OstrelCore::Process::launchProcess("/Apps/Inst.app", arguments);
        ADD_FAILURE() << "no exception";
    }
    catch (const Kestrova::CException& e)
    {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.getCode(), 3);
    }
    EXPECT_EQ(fake.freeFlags.size(), c.releases);

    EXPECT_FALSE(runProcess({"/Apps/Inst.app", arguments, c.flags}));
    EXPECT_EQ(log.text(), "failed to start process [/Apps/Inst.app --test a b]; error [Caught "
                          "exception: " +
                              c.message + "]\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LaunchFailure,
    ::testing::Values(FailureCase{"NoBundle", Flags::ordinary, [](FakePlatform&) {},
                                  "unable to find bundle", 0},
                      FailureCase{"OpenFails", Flags::ordinary,
                                  [](FakePlatform& f)
                                  {
                                      f.bundles["/Apps/Inst.app"] = "/x";
                                      f.openResult = LaunchError{13, "Permission denied"};
                                  },
                                  "launch error 13 - Permission denied", 0},
                      FailureCase{"OpenFailsNegative", Flags::ordinaryAlternate,
                                  [](FakePlatform& f)
                                  {
                                      f.bundles["/Apps/Inst.app"] = "/x";
                                      f.openResult = LaunchError{-10810, "kLSUnknownErr"};
                                  },
                                  "launch error -10810 - kLSUnknownErr", 0},
                      // Authorization statuses print signed, the execute status unsigned.
                      FailureCase{"CreateFails", Flags::increasedPrivileges,
                                  [](FakePlatform& f) { f.createStatus = -60008; },
                                  "failed to create auth ref -60008", 0},
                      FailureCase{"UserCancels", Flags::increasedPrivileges,
                                  [](FakePlatform& f) { f.copyStatus = -60006; },
                                  "failed to copy auth ref -60006", 1},
                      FailureCase{"ExecuteFails", Flags::increasedPrivileges,
                                  [](FakePlatform& f) { f.executeStatus = -60031; },
                                  "increased privelege launch error 4294907265", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessWithFakePlatform, ExceptionsOfOtherTypesPassThrough)
{
    class Throwing : public FakePlatform
    {
    public:
        std::optional<LaunchError> openApplication(const std::string&,
                                                   const std::vector<std::string>&) override
        {
            throw 42;
        }
    } throwing;
    OstrelCore::Process::ScopedProcessPlatform inner(throwing);
    EXPECT_THROW((void)runProcess({"/opt/tool", {}, Flags::ordinary}), int);
}

TEST(DupArguments, NullTerminatedPrivateCopies)
{
    std::string text = "--args";
    OstrelCore::Process::DupArguments dup({"/Apps/Inst.app", text});
    text[0] = 'x';
    ASSERT_EQ(dup.arguments.size(), 3u);
    EXPECT_EQ(dup.arguments.back(), nullptr);
    EXPECT_EQ(argumentVector(dup.data()), (std::vector<std::string>{"/Apps/Inst.app", "--args"}));
}

// The system's own platform: real programs in a temporary folder.
class RealLaunch : public ::testing::Test
{
public:
    TestSupport::TempDir dir;
    LogCapture log;

    // A program that writes its arguments, its process ids and its open descriptors to
    // dir/<report>, atomically, so that the test can wait for the file.
    std::string program(const std::string& report) const
    {
        const auto out = dir / report;
        return "#!/bin/sh\n"
               "out='" +
               out +
               "'\n"
               "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
               "$(readlink /proc/$$/fd/2)\"\n"
               "{\n"
               "  for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
               "  stat=$(cat /proc/$$/stat)\n"
               "  set -- ${stat##*\") \"}\n"
               "  echo \"pid:$$\"\n"
               "  echo \"ppid:$2\"\n"
               "  echo \"sid:$4\"\n"
               "  echo \"cwd:$(pwd)\"\n"
               "  echo \"streams:$streams\"\n"
               "  for f in /proc/$$/fd/*; do echo \"open:$(readlink \"$f\")\"; done\n"
               "} >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    }

    void makeBundle(const std::string& bundle, const char* executableKey,
                    const std::string& executableFile, mode_t mode) const
    {
        ::mkdir(bundle.c_str(), 0755);
        ::mkdir((bundle + "/Contents").c_str(), 0755);
        ::mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
        std::vector<std::pair<std::string, std::string>> strings;
        if (executableKey != nullptr)
            strings.emplace_back("CFBundleExecutable", executableKey);
        strings.emplace_back("CFBundleVersion", "3.0.0.35");
        const auto plist = TestSupport::infoPlist(strings);
        TestSupport::writeFile(bundle + "/Contents/Info.plist", plist);
        if (!executableFile.empty())
        {
            const auto file = bundle + "/Contents/MacOS/" + executableFile;
            TestSupport::writeFile(file, program("report"));
            ::chmod(file.c_str(), mode);
        }
    }

    // Waits for the detached program's report; the program runs on its own.
    std::map<std::string, std::vector<std::string>> waitForReport() const
    {
        const auto file = dir / "report";
        for (int i = 0; i < 600 && ::access(file.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::map<std::string, std::vector<std::string>> report;
        std::istringstream lines(TestSupport::readFile(file));
        for (std::string line; std::getline(lines, line);)
        {
            const auto colon = line.find(':');
            report[line.substr(0, colon)].push_back(line.substr(colon + 1));
        }
        return report;
    }
};

struct RealStartCase
{
    std::string name;
    // Sets up the program in dir and returns the path to start.
    std::string (*arrange)(const RealLaunch&, const std::string& dir);
};

class RealStart : public RealLaunch, public ::testing::WithParamInterface<RealStartCase>
{
};

TEST_P(RealStart, DetachedWithExactlyTheArguments)
{
    const auto path = GetParam().arrange(*this, dir.path());
    // Without close-on-exec: the started program must not inherit it anyway.
    const auto markerPath = dir / "marker";
    TestSupport::writeFile(markerPath, "");
    const int marker = ::open(markerPath.c_str(), O_RDONLY);
    ASSERT_GE(marker, 0);

    const bool started = runProcess({path, {"--test", "two words", "", "--k=v"}, Flags::ordinary});
    ::close(marker);
    ASSERT_TRUE(started) << log.text();
    EXPECT_EQ(log.text(), "");

    auto report = waitForReport();
    EXPECT_EQ(report["arg"], (std::vector<std::string>{"--test", "two words", "", "--k=v"}));
    ASSERT_EQ(report["sid"].size(), 1u);
    EXPECT_NE(std::stol(report["sid"][0]), static_cast<long>(::getsid(0)));
    EXPECT_NE(std::stol(report["ppid"][0]), static_cast<long>(::getpid()));
    EXPECT_EQ(report["streams"], (std::vector<std::string>{"/dev/null /dev/null /dev/null"}));
    EXPECT_EQ(report["cwd"], (std::vector<std::string>{"/"}));
    for (const auto& open : report["open"])
        EXPECT_NE(open, markerPath);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RealStart,
    ::testing::Values(RealStartCase{"Bundle",
                                    [](const RealLaunch& t, const std::string& d)
                                    {
                                        t.makeBundle(d + "/Inst Name.app", "runner", "runner",
                                                     0755);
                                        return d + "/Inst Name.app";
                                    }},
                      // Without CFBundleExecutable the program is named after the bundle.
                      RealStartCase{"BundleNamedProgram",
                                    [](const RealLaunch& t, const std::string& d)
                                    {
                                        t.makeBundle(d + "/Inst.app", nullptr, "Inst", 0755);
                                        return d + "/Inst.app";
                                    }},
                      RealStartCase{"PlainProgram",
                                    [](const RealLaunch& t, const std::string& d)
                                    {
                                        TestSupport::writeFile(d + "/tool", t.program("report"));
                                        ::chmod((d + "/tool").c_str(), 0755);
                                        return d + "/tool";
                                    }}),
    [](const auto& info) { return info.param.name; });

struct RealFailureCase
{
    std::string name;
    std::string (*arrange)(const RealLaunch&, const std::string& dir);
    std::string message;
};

class RealFailure : public RealLaunch, public ::testing::WithParamInterface<RealFailureCase>
{
};

TEST_P(RealFailure, ReportsWhyNothingStarted)
{
    const auto path = GetParam().arrange(*this, dir.path());
    EXPECT_FALSE(runProcess({path, {"--test"}, Flags::ordinary}));
    EXPECT_EQ(log.text(), "failed to start process [" + path +
                              " --test]; error [Caught exception: " + GetParam().message + "]\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RealFailure,
    ::testing::Values(RealFailureCase{"MissingBundle",
                                      [](const RealLaunch&, const std::string& d)
                                      { return d + "/None.app"; },
                                      "unable to find bundle"},
                      RealFailureCase{"FolderWithoutInfoPlist",
                                      [](const RealLaunch&, const std::string& d)
                                      {
                                          ::mkdir((d + "/Empty.app").c_str(), 0755);
                                          return d + "/Empty.app";
                                      },
                                      "unable to find bundle"},
                      RealFailureCase{"ProgramOutsideTheBundle",
                                      [](const RealLaunch& t, const std::string& d)
                                      {
                                          t.makeBundle(d + "/Evil.app", "../../../tool", "", 0755);
                                          return d + "/Evil.app";
                                      },
                                      "unable to find bundle"},
                      RealFailureCase{"ProgramNotExecutable",
                                      [](const RealLaunch& t, const std::string& d)
                                      {
                                          t.makeBundle(d + "/Inst.app", "runner", "runner", 0644);
                                          return d + "/Inst.app";
                                      },
                                      "launch error 13 - Permission denied"},
                      RealFailureCase{"ProgramMissing",
                                      [](const RealLaunch& t, const std::string& d)
                                      {
                                          t.makeBundle(d + "/Inst.app", "runner", "", 0755);
                                          return d + "/Inst.app";
                                      },
                                      "launch error 2 - No such file or directory"},
                      RealFailureCase{"PlainPathMissing",
                                      [](const RealLaunch&, const std::string& d)
                                      { return d + "/nothing"; },
                                      "launch error 2 - No such file or directory"}),
    [](const auto& info) { return info.param.name; });
} // namespace

namespace
{
// On Linux the privileged route could only hand a path to pkexec, which nothing ties to the
// verified program: it refuses, with its record, and starts nothing.
TEST_F(RealLaunch, IncreasedPrivilegesStartNothing)
{
    const auto app = dir / "Inst.app";
    makeBundle(app, "runner", "runner", 0755);
    EXPECT_FALSE(runProcess({app, {"--test"}, Flags::increasedPrivileges}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_NE(lines[0].find("the launch with increased privileges is refused"), std::string::npos);
    EXPECT_EQ(lines[1], "failed to start process [" + app +
                            " --test]; error [Caught exception: increased privelege launch error "
                            "4294907265]");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(::access((dir / "report").c_str(), F_OK), 0) << "nothing ran";
}
} // namespace
