/*
 * Exercises the installer core's unpack and verification steps on real files in temporary folders.
 * prepareUnpackFolder is run over whatever an earlier run left at the cache's zip folder: stale
 * trees, read-only folders, links and plain files, in some tests as an unprivileged user in a
 * forked child. The Installer fixture builds and signs a small bundle whose shell program records
 * each start in a marker file, so verifyInstaller and the launch of the held program are judged by
 * that file appearing. ArrivingInstaller zips the bundle and hands it piece by piece through an
 * ArchiveFeed to unpackWhileArriving, covering restarts, resumes, cancellation and broken seals.
 * Failures are compared through flowFailure, which turns a thrown FlowError into its kind and
 * message.
 */
#include <ArchiveArrival.h>
#include <InstallerCore/FailureCause.h>
#include <InstallerCore/Unpack.h>
#include <OstrelCore/CodeSignature.h>
#include <OstrelCore/Process.h>
#include <TempDir.h>
#include <TestSupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace CodeSignature = OstrelCore::CodeSignature;
using OnlineInstaller::Core::FailureKind;
using OnlineInstaller::Core::FlowError;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace
{
// lstat reports a symbolic link's own mode, not its target's; a missing path or any lstat failure
// gives 0, and exists depends on that.
mode_t modeOf(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Dangling links count as existing, because modeOf never follows them.
bool exists(const std::string& path)
{
    return modeOf(path) != 0;
}

// The failure kind of a FlowError thrown by call, or nothing when it did not throw one.
template <typename Call>
std::optional<FailureKind> flowFailure(Call call, std::string* message = nullptr)
{
    // Only FlowError is caught here; any other exception leaves the helper and fails the test as
    // an error.
    try
    {
        call();
    }
    catch (const FlowError& e)
    {
        if (message != nullptr)
            *message = e.what();
        // The kind is returned so tests can compare it with FailureKind values, while the message
        // is checked as exact text when a pointer is given.
        return e.cause().kind;
    }
    // nullopt means the call returned normally.
    return std::nullopt;
}

// ---- The unpack folder ----------------------------------------------------------------

struct PriorState
{
    // Used both as the parameterized test's name and by PrintTo.
    const char* name;
    // Leaves something at cache/zip (and may use dir/outside).
    std::function<void(const std::string& cache, const std::string& outside)> arrange;
};

// Lets gtest print a case by its name instead of dumping the bytes of a struct that holds a
// std::function.
void PrintTo(const PriorState& value, std::ostream* out)
{
    *out << value.name;
}

// Each case builds one leftover state at cache/zip before prepareUnpackFolder runs. The outside
// folder's keep.txt shows whether anything reached through a link was touched.
class UnpackFolder : public ::testing::TestWithParam<PriorState>
{
protected:
    void SetUp() override
    {
        // cache must exist before a case arranges zip inside it; ASSERT ends SetUp, and with it
        // the test, if the temporary folder cannot be used.
        ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        writeFile(outside + "/keep.txt", "not ours");
    }

    TempDir dir;
    // Members are initialised in declaration order, so dir exists when these paths are built, and
    // zip can use cache because cache is declared first.
    std::string cache = dir / "Installer";
    std::string outside = dir / "outside";
    std::string zip = cache + "/zip";
};

TEST_P(UnpackFolder, IsMadeAfreshAndPrivateWhateverWasThere)
{
    GetParam().arrange(cache, outside);
    OnlineInstaller::Core::prepareUnpackFolder(zip);

    EXPECT_TRUE(S_ISDIR(modeOf(zip)));
    // Masking with 07777 keeps the set-id and sticky bits in the comparison, so only a plain 0700
    // (owner may read, write and enter) passes.
    EXPECT_EQ(modeOf(zip) & 07777, 0700u);
    // rmdir succeeds only on an empty directory, so this checks that nothing stale survived and
    // also cleans up.
    EXPECT_EQ(::rmdir(zip.c_str()), 0) << "the folder must be empty";
    // The LinkToAnotherFolder and LinkInside cases point at outside; the file there must come
    // through untouched.
    EXPECT_EQ(readFile(outside + "/keep.txt"), "not ours");
}

// The last argument names each instantiated case after PriorState::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackFolder,
    ::testing::Values(PriorState{"Nothing",
                                 [](const std::string&, const std::string&) {
                                 }},
                      PriorState{"StaleFiles",
                                 [](const std::string& c, const std::string&)
                                 {
                                     ::mkdir((c + "/zip").c_str(), 0777);
                                     ::mkdir((c + "/zip/a").c_str(), 0755);
                                     // A nested file and a top-level one, so only a recursive
                                     // removal leaves zip empty.
                                     writeFile(c + "/zip/a/b.txt", "old");
                                     writeFile(c + "/zip/top.txt", "old");
                                 }},
                      // An archive may make its folders read-only, or take every right away.
                      PriorState{"ReadOnlyFolders",
                                 [](const std::string& c, const std::string&)
                                 {
                                     ::mkdir((c + "/zip").c_str(), 0755);
                                     ::mkdir((c + "/zip/ro").c_str(), 0755);
                                     // Files are written before any chmod, because afterwards
                                     // these folders no longer allow new entries. Running as root
                                     // the rights do not block removal; UnpackFolderOfTheUser
                                     // repeats this as the user.
                                     writeFile(c + "/zip/ro/file", "x");
                                     ::mkdir((c + "/zip/ro/none").c_str(), 0755);
                                     writeFile(c + "/zip/ro/none/file", "x");
                                     ::chmod((c + "/zip/ro/none").c_str(), 0);
                                     ::chmod((c + "/zip/ro").c_str(), 0555);
                                     ::chmod((c + "/zip").c_str(), 0555);
                                 }},
                      // A link is removed as a link: what it leads to is left alone.
                      PriorState{"LinkToAnotherFolder",
                                 [](const std::string& c, const std::string& o)
                                 {
                                     // ASSERT inside this void lambda only returns from the
                                     // lambda; the test still goes on to call prepareUnpackFolder.
                                     ASSERT_EQ(::symlink(o.c_str(), (c + "/zip").c_str()), 0);
                                 }},
                      PriorState{"LinkInside",
                                 [](const std::string& c, const std::string& o)
                                 {
                                     ::mkdir((c + "/zip").c_str(), 0755);
                                     // The link sits inside zip: removal must unlink it and not
                                     // descend into outside.
                                     ASSERT_EQ(::symlink(o.c_str(), (c + "/zip/out").c_str()), 0);
                                 }},
                      PriorState{"File",
                                 [](const std::string& c, const std::string&)
                                 {
                                     // A plain file where the folder belongs, which must give way
                                     // to a directory.
                                     writeFile(c + "/zip", "x");
                                 }}),
    [](const ::testing::TestParamInfo<PriorState>& info) { return std::string(info.param.name); });

// Root may remove anything; the rights an archive takes away only matter to the user, so
// run as one.
constexpr uid_t unprivileged = 65534;

// Runs body as an unprivileged user in a child process when we are root, else here;
// returns body's result.
int asUser(const std::function<int()>& body)
{
    // Without root, rights already apply to this process, so the body runs here.
    if (::geteuid() != 0)
        return body();
    // Forking keeps setuid away from the test process; the child can never regain root.
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Groups are dropped and the gid set before the uid, because after setuid the process may
        // no longer change them. Exit code 100 marks a failure to drop root, apart from the
        // bodies' own 0, 1 or 2.
        if (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged) != 0 ||
            ::setuid(unprivileged) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 101 stands for a child that did not exit normally, such as one killed by a signal. A body's
    // result passes through _exit, so only its low 8 bits come back.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

void chownTree(const std::string& path)
{
    // Without root the tree already belongs to the caller, so nothing needs handing over.
    if (::geteuid() != 0)
        return;
    // The shell's chown -R gives the whole tree to the unprivileged id, so that after asUser drops
    // to it, ownership is not what blocks removal; the path is single-quoted for the shell.
    ASSERT_EQ(std::system(("chown -R " + std::to_string(unprivileged) + ":" +
                           std::to_string(unprivileged) + " '" + path + "'")
                              .c_str()),
              0);
}

// The user owns every leftover, but rights of 0555 and 0 block removal until prepareUnpackFolder
// restores them itself.
TEST(UnpackFolderOfTheUser, ReadOnlyLeftoversAreRemoved)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string cache = dir / "Installer";
    const std::string zip = cache + "/zip";
    for (const std::string& folder : {cache, zip, zip + "/ro", zip + "/ro/none"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    writeFile(zip + "/ro/file", "x");
    writeFile(zip + "/ro/none/file", "x");
    // Ownership moves to the user before the rights are taken away.
    chownTree(cache);
    ::chmod((zip + "/ro/none").c_str(), 0);
    ::chmod((zip + "/ro").c_str(), 0555);
    ::chmod(zip.c_str(), 0555);

    const int result = asUser(
        [&]
        {
            try
            {
                OnlineInstaller::Core::prepareUnpackFolder(zip);
            }
            catch (const std::exception&)
            {
                return 1;
            }
            // 0 means success, 1 a throw, 2 a wrong result; the code comes back as the child's
            // exit status.
            return (modeOf(zip) & 07777) == 0700 && !exists(zip + "/ro") ? 0 : 2;
        });
    EXPECT_EQ(result, 0);
}

// The user owns zip but not a folder inside it that root made, so removing that folder's file must
// fail and be reported.
TEST(UnpackFolderOfTheUser, WhatCannotBeRemovedFailsWithItsCause)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave behind what the user cannot remove";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string cache = dir / "Installer";
    const std::string zip = cache + "/zip";
    for (const std::string& folder : {cache, zip})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    chownTree(cache);
    // Made after chownTree, so theirs and its file stay owned by root.
    ASSERT_EQ(::mkdir((zip + "/theirs").c_str(), 0755), 0);
    writeFile(zip + "/theirs/file", "x");

    const int result = asUser(
        [&]
        {
            std::string message;
            const auto kind =
                flowFailure([&] { OnlineInstaller::Core::prepareUnpackFolder(zip); }, &message);
            // The message must name the exact path that could not go, followed by the system's
            // error text for the refused removal.
            return kind == FailureKind::unpackFolder &&
                           message == "cannot remove " + zip + "/theirs/file: Permission denied"
                       ? 0
                       : 1;
        });
    EXPECT_EQ(result, 0);
    // Removal stops where it failed: the root-owned file is still there.
    EXPECT_TRUE(exists(zip + "/theirs/file"));
}

// cache's place holds a link to elsewhere, which has its own zip; following it would empty
// elsewhere/zip.
TEST(UnpackFolderParent, LinkInPlaceOfTheCacheFolderIsRefusedAndNothingBehindItGoes)
{
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere/zip").c_str(), 0755), 0);
    writeFile(dir / "elsewhere/zip/keep.txt", "not ours");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "Installer").c_str()), 0);

    std::string message;
    EXPECT_EQ(flowFailure([&]
                          { OnlineInstaller::Core::prepareUnpackFolder(dir / "Installer/zip"); },
                          &message),
              FailureKind::unpackFolder);
    // Only a mention of the link is required, not the full message text.
    EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
    EXPECT_EQ(readFile(dir / "elsewhere/zip/keep.txt"), "not ours");
}

// Write rights for group and others are cleared on files and folders alike (0777 becomes 0755,
// 0666 becomes 0644), while owner rights and execute bits stay.
TEST(UnpackedFiles, LoseGroupAndOtherWriteButNothingBehindALinkChanges)
{
    TempDir dir;
    const std::string zip = dir / "zip";
    ASSERT_EQ(::mkdir(zip.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((zip + "/open").c_str(), 0700), 0);
    writeFile(zip + "/open/run", "x");
    writeFile(zip + "/data", "x");
    writeFile(dir / "outside", "x");
    ::chmod((zip + "/open/run").c_str(), 0777);
    ::chmod((zip + "/data").c_str(), 0666);
    ::chmod((zip + "/open").c_str(), 0777);
    ::chmod((dir / "outside").c_str(), 0666);
    // zip/link leads to outside, whose 0666 must stay, so rights are changed on the link and not
    // on what it points at.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (zip + "/link").c_str()), 0);

    OnlineInstaller::Core::restrictUnpackedFiles(zip);
    EXPECT_EQ(modeOf(zip + "/open/run") & 07777, 0755u);
    EXPECT_EQ(modeOf(zip + "/data") & 07777, 0644u);
    EXPECT_EQ(modeOf(zip + "/open") & 07777, 0755u);
    EXPECT_EQ(modeOf(dir / "outside") & 07777, 0666u);
}

// ---- The version floor ------------------------------------------------------------------

struct FloorCase
{
    // Read into OstrelCore::Version by assignment from the string.
    const char* version;
    // An empty floor puts no lower limit on the version, as the first case shows.
    const char* floor;
    bool allowed;
};

class VersionFloor : public ::testing::TestWithParam<FloorCase>
{
};

TEST_P(VersionFloor, RefusesOnlyWhatIsBelow)
{
    OstrelCore::Version version;
    version = GetParam().version;
    std::string message;
    const auto failure = flowFailure(
        [&] { OnlineInstaller::Core::checkInstallerVersion(version, GetParam().floor); }, &message);
    if (GetParam().allowed)
        EXPECT_EQ(failure, std::nullopt) << message;
    else
    {
        EXPECT_EQ(failure, FailureKind::installerTooOld);
        // The expected text is built from version.toString(), so it follows the formatting of the
        // code under test rather than the raw case string.
        EXPECT_EQ(message, std::string("installer version ") + version.toString() +
                               " is older than the oldest allowed, " + GetParam().floor);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionFloor,
                         ::testing::Values(FloorCase{"1.0.0.0", "", true},
                                           FloorCase{"3.0.0.35", "3.0.0.35", true},
                                           FloorCase{"3.0.0.34", "3.0.0.35", false},
                                           FloorCase{"3.1.0.0", "3.0.0.35", true},
                                           FloorCase{"2.99.99.99", "3.0.0.0", false},
                                           FloorCase{"3.0.0.100", "3.0.0.35", true}));

// ---- A signed installer -----------------------------------------------------------------

// A signed installer bundle whose program records a start in dir/<marker>.
class Installer : public ::testing::Test
{
protected:
    // keys is static, so SetUpTestSuite makes one pair before any SetUp signs a bundle with it,
    // and every test in the suite shares it.
    static void SetUpTestSuite() { keys = CodeSignature::generateKeyPair(); }

    void SetUp() override { makeInstaller(app, "3.0.0.35"); }

    std::string script(const std::string& marker) const
    {
        // The script writes marker.tmp and then renames it, so waitForFile never sees a
        // half-written marker. echo "$@" writes the arguments joined by spaces and ends with a
        // newline, so "--test" gives "--test\n".
        return "#!/bin/sh\necho \"$@\" > '" + (dir / marker) + ".tmp' && mv '" + (dir / marker) +
               ".tmp' '" + (dir / marker) + "'\n";
    }

    void makeInstaller(const std::string& bundle, const std::string& version) const
    {
        // The empty suffix makes the bundle folder itself; a failed ASSERT returns only from
        // makeInstaller.
        for (const char* folder : {"", "/Contents", "/Contents/MacOS"})
            ASSERT_EQ(::mkdir((bundle + folder).c_str(), 0755), 0) << folder;
        writeFile(bundle + "/Contents/Info.plist",
                  TestSupport::infoPlist(
                      {{"CFBundleExecutable", "setup"}, {"CFBundleVersion", version}}));
        // The program always writes the "original" marker, so any start of this bundle shows up,
        // even in tests where nothing may start.
        writeFile(bundle + "/Contents/MacOS/setup", script("original"));
        ::chmod((bundle + "/Contents/MacOS/setup").c_str(), 0755);
        // Signing comes last, after Info.plist and the execute bit, so the signature covers the
        // finished bundle; later changes are how tests break it.
        CodeSignature::signBundle(bundle, keys.privateKeyPem);
    }

    OnlineInstaller::Core::VerifiedInstaller verify(const std::string& bundle,
                                                    const std::string& floor = "") const
    {
        // An empty floor puts no lower limit on the version.
        return OnlineInstaller::Core::verifyInstaller(bundle, keys.publicKeyPem, floor);
    }

    // Starts the held program the way the install flow does.
    bool launch(const OnlineInstaller::Core::VerifiedInstaller& installer) const
    {
        // request.path stays the bundle path, while opened carries the held program, so what runs
        // is the file that was checked.
        OstrelCore::Process::ProcessLaunchInfo request;
        request.path = installer.appPath;
        request.flags = OstrelCore::Process::LaunchFlags::ordinary;
        request.arguments.push_back(OstrelCore::CommandLineArg("--test"));
        request.opened = installer.openedProgram();
        return OstrelCore::Process::runProcess(request);
    }

    bool waitForFile(const std::string& path) const
    {
        // Up to 200 tries 25 ms apart, about 5 seconds in all.
        for (int i = 0; i < 200 && !exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return exists(path);
    }

    static inline CodeSignature::KeyPair keys;
    TempDir dir;
    const std::string app = dir / "Inst.app";
};

TEST_F(Installer, VerifiedProgramIsHeldAndStarts)
{
    const auto installer = verify(app);
    ASSERT_TRUE(installer.program.valid());
    EXPECT_EQ(installer.programPath, app + "/Contents/MacOS/setup");
    // Collects what runProcess logs, so a failed launch shows why.
    TestSupport::LogCapture log;
    ASSERT_TRUE(launch(installer)) << log.text();
    ASSERT_TRUE(waitForFile(dir / "original"));
    EXPECT_EQ(readFile(dir / "original"), "--test\n");
}

// A compiled program is started from its descriptor as well as a script is.
TEST_F(Installer, CompiledProgramStartsFromItsDescriptor)
{
    const std::string bundle = dir / "Compiled.app";
    makeInstaller(bundle, "3.0.0.35");
    // /usr/bin/touch replaces the script, so the bundle is signed again; the signature made by
    // makeInstaller covers the script and would refuse it. touch creates the file its argument
    // names.
    writeFile(bundle + "/Contents/MacOS/setup", readFile("/usr/bin/touch"));
    ::chmod((bundle + "/Contents/MacOS/setup").c_str(), 0755);
    CodeSignature::signBundle(bundle, keys.privateKeyPem);

    auto installer = verify(bundle);
    ASSERT_TRUE(installer.program.valid());
    OstrelCore::Process::ProcessLaunchInfo request;
    request.path = installer.appPath;
    request.flags = OstrelCore::Process::LaunchFlags::ordinary;
    request.arguments.push_back(OstrelCore::CommandLineArg(dir / "touched"));
    // The OpenedProgram is built by hand here from the held descriptor and its path instead of
    // through openedProgram().
    request.opened =
        OstrelCore::Process::OpenedProgram{installer.program.get(), installer.programPath};
    TestSupport::LogCapture log;
    ASSERT_TRUE(OstrelCore::Process::runProcess(request)) << log.text();
    EXPECT_TRUE(waitForFile(dir / "touched"));
}

// The race the held program closes: the program is replaced right after the check has
// read it. What starts is still the file that was checked.
TEST_F(Installer, ProgramReplacedRightAfterTheCheckReadItNeverRuns)
{
    const std::string program = app + "/Contents/MacOS/setup";
    const std::string replacement = dir / "replacement";
    writeFile(replacement, script("replacement"));
    ::chmod(replacement.c_str(), 0755);

    // IN_ACCESS fires when verify reads the program; the swapper thread then renames replacement
    // over its path.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added on the program file, so only reads of the checked file wake the swapper.
    ASSERT_GE(::inotify_add_watch(watch, program.c_str(), IN_ACCESS), 0);
    std::atomic<bool> swapped{false};
    std::thread swapper(
        [&]
        {
            pollfd ready{watch, POLLIN, 0};
            // The 10-second timeout lets the thread end even if the program is never read. rename
            // swaps the path to the new file in one step, while a descriptor opened earlier still
            // reaches the checked file.
            if (::poll(&ready, 1, 10000) == 1 &&
                ::rename(replacement.c_str(), program.c_str()) == 0)
                swapped = true;
        });

    const auto installer = verify(app);
    // Joined before close, so the swapper's poll never sees its descriptor closed.
    swapper.join();
    ::close(watch);
    ASSERT_TRUE(swapped) << "the check never read the program";
    // The path now holds the replacement, so the swap happened after the check read the program.
    ASSERT_EQ(readFile(program), script("replacement"));

    TestSupport::LogCapture log;
    ASSERT_TRUE(launch(installer)) << log.text();
    // The "original" marker shows that the file which was checked is the one that started.
    EXPECT_TRUE(waitForFile(dir / "original"));
    // Gives a start of the replacement time to write its marker before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(exists(dir / "replacement")) << "the replaced program ran";
}

// The digests taken while unpacking stand in for reading the files: a file the record knows
// is judged by the record alone.
class RecordedDigests : public CodeSignature::KnownDigests
{
public:
    // Every non-empty file gets the same made-up digest and empty files get none. A verifier that
    // trusts the record then judges files without reading them, as the expected message shows.
    std::optional<std::string> digestOf(const struct stat& file) const override
    {
        // The count shows that verification consulted the record; it is mutable because digestOf
        // is const.
        ++asked;
        return file.st_size > 0 ? std::optional<std::string>(std::string(64, '0')) : std::nullopt;
    }
    mutable int asked = 0;
};

TEST_F(Installer, RecordedDigestsAreUsedInsteadOfReadingTheFiles)
{
    RecordedDigests record;
    std::string message;
    EXPECT_EQ(flowFailure(
                  [&] {
                      (void)OnlineInstaller::Core::verifyInstaller(app, keys.publicKeyPem, "",
                                                                   nullptr, &record);
                  },
                  &message),
              FailureKind::badSignature);
    // Info.plist is named although it was never changed, so the verdict came from the record and
    // not from the file's bytes.
    EXPECT_EQ(message, "installer failed verification: file changed: Contents/Info.plist");
    EXPECT_GT(record.asked, 0);
}

// Changed in place after the check, through the very file that is held: the launch reads
// it once more and refuses.
TEST_F(Installer, ProgramChangedInPlaceAfterTheCheckIsNotStarted)
{
    const auto installer = verify(app);
    ASSERT_TRUE(installer.program.valid());
    // 64 characters is the length of a SHA-256 digest in hex, which the launch can check the held
    // file against.
    EXPECT_EQ(installer.programSha256.size(), 64u);
    // Rewritten through the same path after the check, so the held program's contents change too.
    writeFile(app + "/Contents/MacOS/setup", script("changed"));

    TestSupport::LogCapture log;
    EXPECT_FALSE(launch(installer));
    EXPECT_EQ(log.text(), "failed to start process [" + app +
                              " --test]; error [Caught exception: the program changed after "
                              "its check]\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Neither marker may appear: neither the changed nor the original script ran.
    EXPECT_FALSE(exists(dir / "changed"));
    EXPECT_FALSE(exists(dir / "original"));
}

struct Refusal
{
    // Used as the case name and by PrintTo.
    const char* name;
    // Changes the signed installer at app (dir holds it).
    std::function<void(Installer& test, const std::string& app, const std::string& dir)> arrange;
    // Passed to verify as the oldest allowed version; empty means none.
    std::string floor;
    FailureKind kind;
    // Compared with the FlowError's message as exact text.
    std::string message;
};

void PrintTo(const Refusal& value, std::ostream* out)
{
    *out << value.name;
}

class RefusedInstaller : public Installer, public ::testing::WithParamInterface<Refusal>
{
public:
    // makeInstaller is protected. The case lambdas only receive an Installer& and are not members,
    // so this public member lets them build a bundle.
    void makeOld(const std::string& bundle, const std::string& version)
    {
        makeInstaller(bundle, version);
    }
};

TEST_P(RefusedInstaller, FailsWithItsCauseAndHoldsNothing)
{
    // Runs after SetUp has made the signed bundle at app, and damages it.
    GetParam().arrange(*this, app, dir.path());
    std::string message;
    EXPECT_EQ(flowFailure([&] { (void)verify(app, GetParam().floor); }, &message), GetParam().kind);
    EXPECT_EQ(message, GetParam().message);
    // No refused installer may ever start its program.
    EXPECT_FALSE(exists(dir / "original"));
}

// Each case harms the signed bundle one way. It may remove the signature file, change the program
// after signing, or put a link, to a signed bundle or to nothing, in the bundle's place. It may
// swap Info.plist for an absolute link to a fifo, or leave the bundle intact and ask for a higher
// floor.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInstaller,
    ::testing::Values(
        Refusal{"Unsigned",
                [](Installer&, const std::string& a, const std::string&)
                { ::unlink((a + "/" + CodeSignature::signaturePath).c_str()); },
                "", FailureKind::badSignature, "installer failed verification: signature missing"},
        Refusal{"ProgramChanged",
                [](Installer&, const std::string& a, const std::string&)
                { writeFile(a + "/Contents/MacOS/setup", "#!/bin/sh\n"); },
                "", FailureKind::badSignature,
                "installer failed verification: file changed: Contents/MacOS/setup"},
        // A link in the installer's place, to a signed bundle or to nothing, is refused.
        Refusal{"LinkToASignedBundle",
                [](Installer& t, const std::string& a, const std::string& d)
                {
                    ::rename(a.c_str(), (d + "/Real.app").c_str());
                    ::symlink((d + "/Real.app").c_str(), a.c_str());
                    (void)t;
                },
                "", FailureKind::badSignature,
                "installer failed verification: bundle is a symbolic link"},
        Refusal{"DanglingLink",
                [](Installer&, const std::string& a, const std::string& d)
                {
                    ::rename(a.c_str(), (d + "/Gone.app").c_str());
                    ::symlink((d + "/Nowhere.app").c_str(), a.c_str());
                },
                "", FailureKind::badSignature,
                "installer failed verification: bundle is a symbolic link"},
        // Read before the check to learn the program's name: a fifo behind a link must not
        // stop us.
        Refusal{"InfoPlistLinkedToAFifo",
                [](Installer&, const std::string& a, const std::string& d)
                {
                    ::mkfifo((d + "/fifo").c_str(), 0600);
                    ::unlink((a + "/Contents/Info.plist").c_str());
                    ::symlink((d + "/fifo").c_str(), (a + "/Contents/Info.plist").c_str());
                },
                "", FailureKind::badSignature,
                "installer failed verification: symbolic link is absolute: Contents/Info.plist"},
        Refusal{"BelowTheFloor", [](Installer&, const std::string&, const std::string&) {},
                "3.0.0.36", FailureKind::installerTooOld,
                "installer version 3.0.0.35 is older than the oldest allowed, 3.0.0.36"},
        Refusal{"UnreadableVersionWithAFloor",
                [](RefusedInstaller::Installer& t, const std::string& a, const std::string& d)
                {
                    ::rename(a.c_str(), (d + "/Old.app").c_str());
                    static_cast<RefusedInstaller&>(t).makeOld(a, "x.1");
                },
                "1.0.0.0", FailureKind::installerTooOld,
                "installer version 0.0.0.0 is older than the oldest allowed, 1.0.0.0"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Nothing to start: no installer at all, or a signed one without an Info.plist (its
// program named after the bundle). The launch fails as for a missing bundle.
TEST_F(Installer, WithoutABundleNothingIsHeldAndTheLaunchFailsAsForAMissingBundle)
{
    // Bare.app has no Info.plist, so its program is named after the bundle, Contents/MacOS/Bare.
    const std::string bare = dir / "Bare.app";
    for (const char* folder : {"", "/Contents", "/Contents/MacOS"})
        ASSERT_EQ(::mkdir((bare + folder).c_str(), 0755), 0) << folder;
    writeFile(bare + "/Contents/MacOS/Bare", script("original"));
    ::chmod((bare + "/Contents/MacOS/Bare").c_str(), 0755);
    CodeSignature::signBundle(bare, keys.privateKeyPem);

    // None.app never exists; both paths must give an installer that holds no program and a launch
    // that fails the same way.
    for (const std::string& path : {dir / "None.app", bare})
    {
        const auto installer = verify(path);
        EXPECT_FALSE(installer.program.valid()) << path;
        TestSupport::LogCapture log;
        EXPECT_FALSE(launch(installer));
        EXPECT_EQ(log.text(), "failed to start process [" + path +
                                  " --test]; error [Caught exception: unable to find bundle]\n");
    }
    // Bare's program writes "original", so its absence shows it never ran.
    EXPECT_FALSE(exists(dir / "original"));
}

// ---- Unpacked while the archive arrives -----------------------------------------------

class ArrivingInstaller : public Installer
{
protected:
    // The installer at app, zipped after extra files of 256 KiB that do not compress.
    std::string zipped(const std::vector<std::string>& extras = {})
    {
        // Each call gets its own numbered folder, so one test can build several archives.
        const std::string folder = dir / ("zip-" + std::to_string(++archives));
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // cp -a keeps modes and the signature files; the copy is named installerAppName, the name
        // placed in the archive.
        EXPECT_EQ(std::system(("cp -a '" + app + "' '" + folder + "/" +
                               OnlineInstaller::Core::installerAppName + "'")
                                  .c_str()),
                  0);
        std::string names;
        // A fixed seed makes the bytes the same on every run.
        unsigned seed = 11;
        for (const auto& extra : extras)
        {
            std::string bytes(256 * 1024, '\0');
            for (auto& c : bytes)
                c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
            writeFile(folder + "/" + extra, bytes);
            // Names are single-quoted for the shell.
            names += "'" + extra + "' ";
        }
        // -r recurses into the bundle and -y stores links as links. Extras are listed before the
        // installer so they come first in the archive, which lets a partial archive end before the
        // installer.
        EXPECT_EQ(std::system(("cd '" + folder + "' && zip -qry archive.zip " + names + "'" +
                               OnlineInstaller::Core::installerAppName + "'")
                                  .c_str()),
                  0);
        return readFile(folder + "/archive.zip");
    }

    OnlineInstaller::Core::VerifiedInstaller unpack(const std::atomic<bool>* cancel = nullptr)
    {
        // The key and an empty floor, so the version is not limited.
        return OnlineInstaller::Core::unpackWhileArriving(archive, feed, {keys.publicKeyPem, ""},
                                                          cancel);
    }

    // Waits until the unpack has written something of what has arrived.
    bool followed(const std::string& path) const
    {
        // Up to 400 tries 5 ms apart, about 2 seconds.
        for (int i = 0; i < 400 && !exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return exists(path);
    }

    int archives = 0;
    const std::string cache = dir / "cache";
    // The archive lives in cache, and the unpack writes beside it under cache/zip.
    const std::string archive = cache + "/HalviumOstrel.zip";
    // Shared by ArchiveArrival, which brings bytes, and by unpack, which waits on them.
    OnlineInstaller::Core::ArchiveFeed feed;
};

// A transfer that cuts the file below what the unpack has read (the server sent another
// file) makes it start again: what the first file left does not stay.
TEST_F(ArrivingInstaller, StartsAgainWhenTheFileStartsAgain)
{
    // cache must exist before the archive is written into it.
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    // first holds three large extras ahead of the installer, so half of it ends before the
    // installer; second has no extras and is shorter than what gets read of first.
    const auto first = zipped({"stale-1.bin", "stale-2.bin", "stale-3.bin"});
    const auto second = zipped();
    TestSupport::LogCapture records;
    TestSupport::ArchiveArrival arrival(feed, archive);
    // Half of first arrives at offset 0; the unpack starts on it and waits for more.
    arrival.bring(first.substr(0, first.size() / 2), 0, false);
    std::thread changer(
        [&]
        {
            // Once stale-1.bin is unpacked, second is brought from offset 0, cutting the file
            // below what was already read.
            followed(cache + "/zip/stale-1.bin");
            arrival.bring(second, 0);
        });
    const auto installer = unpack();
    changer.join();
    EXPECT_TRUE(installer.program.valid());
    // The restart must have cleared what the first file left.
    EXPECT_FALSE(exists(cache + "/zip/stale-1.bin"));
    // Exactly one restart is logged.
    EXPECT_EQ(records.count("unpacking it afresh"), 1) << records.text();
}

// A transfer that carries on where it broke off is followed on: nothing is unpacked twice.
TEST_F(ArrivingInstaller, CarriesOnWhenTheTransferResumes)
{
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    const auto body = zipped({"a.bin", "b.bin"});
    TestSupport::LogCapture records;
    TestSupport::ArchiveArrival arrival(feed, archive);
    // The second bring starts at half, where the first ended, so the file only grows.
    const size_t half = body.size() / 2;
    arrival.bring(body.substr(0, half), 0, false);
    std::thread resumer(
        [&]
        {
            followed(cache + "/zip/a.bin");
            arrival.bring(body.substr(half), half);
        });
    const auto installer = unpack();
    resumer.join();
    EXPECT_TRUE(installer.program.valid());
    // A resumed transfer must not cause a restart.
    EXPECT_EQ(records.count("unpacking it afresh"), 0) << records.text();
}

// Stopped while it waits for bytes, or told the transfer failed, the step ends at once with
// a cause nobody shows.
TEST_F(ArrivingInstaller, EndsPromptlyWhenStoppedOrTheTransferFails)
{
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    const auto body = zipped();
    // Two rounds, each with its own feed, so the first round's stop does not carry into the
    // second.
    for (const bool transferFails : {false, true})
    {
        SCOPED_TRACE(transferFails ? "the transfer fails" : "stopped");
        OnlineInstaller::Core::ArchiveFeed arriving;
        TestSupport::ArchiveArrival arrival(arriving, archive);
        // A third of the archive arrives and is not ended, so the unpack waits.
        arrival.bring(body.substr(0, body.size() / 3), 0, false);
        std::atomic<bool> cancel{false};
        std::chrono::steady_clock::time_point told;
        std::thread teller(
            [&]
            {
                // 300 ms lets the unpack reach its wait before it is told.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // Taken just before telling, so the check below measures only how long the unpack
                // took to end.
                told = std::chrono::steady_clock::now();
                if (transferFails)
                {
                    arriving.ended(false);
                    return;
                }
                // cancel is set before the feed is stopped, so the flag already reads true when
                // the wait wakes.
                cancel = true;
                arriving.stop();
            });
        const auto kind = flowFailure(
            [&]
            {
                (void)OnlineInstaller::Core::unpackWhileArriving(archive, arriving,
                                                                 {keys.publicKeyPem, ""}, &cancel);
            });
        teller.join();
        // The step must end within 2 seconds of being told.
        EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::seconds(2));
        EXPECT_EQ(kind, FailureKind::other);
    }
}

// A seal broken after signing is refused from the digests taken while the archive arrived.
TEST_F(ArrivingInstaller, BrokenSealIsRefused)
{
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    // Changed after makeInstaller signed it, so the zipped bundle's seal no longer matches.
    writeFile(app + "/Contents/MacOS/setup", script("altered"));
    const auto body = zipped();
    TestSupport::ArchiveArrival arrival(feed, archive);
    // The whole archive arrives in one piece.
    arrival.bring(body);
    std::string message;
    EXPECT_EQ(flowFailure([&] { (void)unpack(); }, &message), FailureKind::badSignature) << message;
}
} // namespace
