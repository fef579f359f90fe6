/*
 * Builds a sample application bundle in a temporary folder, signs it with a generated key pair and
 * checks the result and reason that verification reports. The SignedBundle fixture makes the
 * bundle for each test. Its subclasses run three sets of cases: changes made after signing,
 * manifests that are signed but malformed, and bundles that signing must refuse. The
 * hostile-manifest cases run this same test program again as a child process and compare its peak
 * memory. The openssl and sha256sum commands check that keys and hashes agree with those tools.
 */
#include "TempDir.h"
#include "TestSupport.h"

#include <Kestrova/CException.h>
#include <OstrelBuildSettings.h>
#include <OstrelCore/CodeSignature.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// posix_spawn takes the environment explicitly, so peakOfACheck passes this to hand the child the
// variables that ScopedEnv has just set.
extern char** environ;

namespace CodeSignature = OstrelCore::CodeSignature;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace
{
// Output of a shell command, or an empty text when it failed.
std::string run(const std::string& command)
{
    // Reads the whole output before closing, since pclose waits for the command and gives its exit
    // status.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    // A non-zero exit status discards any partial output, so callers can treat an empty result as
    // failure.
    return ::pclose(pipe) == 0 ? output : std::string();
}

std::string quoted(const std::string& path)
{
    // Single quotes stop the shell from splitting or expanding a path; the test file names include
    // spaces and '%'.
    return "'" + path + "'";
}

void makeLink(const std::string& target, const std::string& path)
{
    // A failed ASSERT here returns only from this helper, so the calling test goes on with the
    // failure recorded.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A bundle with what real bundles hold: an executable, names that need encoding, a file
// larger than one read buffer, an empty folder and links inside the bundle.
class SignedBundle : public ::testing::Test
{
protected:
    // Generated once for the whole suite and shared by every test; each test still gets a fresh
    // bundle in its own TempDir.
    static void SetUpTestSuite() { keys = CodeSignature::generateKeyPair(); }

    void SetUp() override
    {
        const std::string c = bundle + "/Contents";
        // The empty suffix creates the bundle folder itself first; the list order puts each parent
        // before its children.
        for (const char* folder : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources",
                                   "/Contents/Resources/empty", "/Contents/Frameworks"})
            ASSERT_EQ(::mkdir((bundle + folder).c_str(), 0755), 0) << folder;
        writeFile(c + "/Info.plist", "<plist/>\n");
        writeFile(c + "/MacOS/prog", "#!/bin/sh\necho hello\n");
        ::chmod((c + "/MacOS/prog").c_str(), 0755);
        writeFile(c + "/Resources/data.txt", "data\n");
        writeFile(c + "/Resources/My File %.txt", "spaced\n");
        writeFile(c + "/Resources/\xC3\x9C"
                      "berblick.txt",
                  "utf8\n");
        // This is 3 MiB plus 17 bytes, so the file spans several buffers and ends on a partial
        // one. The bytes follow a pattern that depends on position, so the content is not uniform.
        std::string big(3 * 1024 * 1024 + 17, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 131) ^ (i >> 13));
        writeFile(c + "/Resources/big.bin", big);
        // A relative link to a file in the same folder.
        makeLink("data.txt", c + "/Resources/current");
        // A link to a folder whose target goes up through "..", yet stays inside the bundle; the
        // manifest must seal it as a link.
        makeLink("../Resources", c + "/Frameworks/Shared");
    }

    void sign() { CodeSignature::signBundle(bundle, keys.privateKeyPem); }
    CodeSignature::VerifyResult verify() const
    {
        return CodeSignature::verifyBundle(bundle, keys.publicKeyPem);
    }
    std::string path(const std::string& relative) const { return bundle + "/" + relative; }

    // Shared by all fixture instances and set in SetUpTestSuite, before any test runs.
    static inline CodeSignature::KeyPair keys;
    TempDir dir;
    // Members initialise in declaration order, so dir exists before this path is built from it.
    const std::string bundle = dir / "Sample.app";
};

TEST_F(SignedBundle, VerifiesAfterSigningAndTheManifestSealsEveryEntry)
{
    sign();
    const auto result = verify();
    EXPECT_TRUE(result.valid) << result.reason;
    EXPECT_EQ(result.reason, "");

    const auto manifest = readFile(path(CodeSignature::manifestPath));
    // sha256sum prints 64 hex digits before the file name. An empty output from a failed command
    // gives an empty substring, which the ASSERT below catches.
    const auto bigHash =
        run("sha256sum " + quoted(path("Contents/Resources/big.bin"))).substr(0, 64);
    ASSERT_EQ(bigHash.size(), 64u);
    // The expected lines show the manifest format. There is a version header and one "dir" line
    // per folder. Each file line has its hash, then '-' or 'x' for the executable bit, then the
    // path. Each link line has its target, then the path. Names are percent-encoded, so a space
    // becomes %20 and '%' becomes %25.
    for (const std::string& line : std::initializer_list<std::string>{
             "ostrel-code-resources 1\n", "dir Contents\n", "dir Contents/Resources/empty\n",
             "file " + bigHash + " - Contents/Resources/big.bin\n", " x Contents/MacOS/prog\n",
             " - Contents/Resources/My%20File%20%25.txt\n",
             // "Ü" in UTF-8, then the rest: a hex escape would swallow the "b".
             " - Contents/Resources/\xC3\x9C" // NOLINT(bugprone-suspicious-missing-comma)
             "berblick.txt\n",
             "link data.txt Contents/Resources/current\n",
             "link ../Resources Contents/Frameworks/Shared\n"})
        EXPECT_NE(manifest.find(line), std::string::npos) << line;
    // The signature folder is never listed in the manifest it seals.
    EXPECT_EQ(manifest.find("_CodeSignature"), std::string::npos);
}

TEST_F(SignedBundle, SigningAgainReplacesTheSignature)
{
    sign();
    const auto other = CodeSignature::generateKeyPair();
    // Signing again with a second key overwrites the signature, so the first public key now
    // reports another signer.
    CodeSignature::signBundle(bundle, other.privateKeyPem);
    EXPECT_TRUE(CodeSignature::verifyBundle(bundle, other.publicKeyPem).valid);
    EXPECT_EQ(verify().reason, "signed by another key");
}

TEST_F(SignedBundle, KeysThatCannotVerifyFailClosed)
{
    sign();
    // An empty key, text that is no key, and a private key given where a public one is expected
    // all fail before any file is checked.
    EXPECT_EQ(CodeSignature::verifyBundle(bundle, "").reason, "no signing key given");
    EXPECT_EQ(CodeSignature::verifyBundle(bundle, "not a key").reason, "signing key unreadable");
    EXPECT_EQ(CodeSignature::verifyBundle(bundle, keys.privateKeyPem).reason,
              "signing key unreadable");

    const auto withMakerKey = CodeSignature::verifyBundleWithMakerKey(bundle);
    EXPECT_FALSE(withMakerKey.valid);
    // The build may embed a maker key or not; either way it is not the test key, so the check
    // fails with the matching reason.
    if (std::string(OstrelBuild::signingPublicKeyPem).empty())
        EXPECT_EQ(withMakerKey.reason, "no signing key is built in");
    else
        EXPECT_EQ(withMakerKey.reason, "signed by another key");
}

TEST_F(SignedBundle, CancelledCheckFails)
{
    sign();
    // The flag is already set, so the check stops and reports the library's cancelled reason
    // instead of a result.
    const std::atomic<bool> cancel{true};
    const auto result = CodeSignature::verifyBundle(bundle, keys.publicKeyPem, &cancel);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.reason, CodeSignature::cancelledReason);
}

TEST_F(SignedBundle, MissingBundleFails)
{
    EXPECT_EQ(CodeSignature::verifyBundle(dir / "Absent.app", keys.publicKeyPem).reason,
              "bundle not found");
    // The fixture's bundle was never signed here, which differs from a bundle that does not exist.
    EXPECT_EQ(verify().reason, "signature missing");
}

// The bundle folder itself must be what is checked: a link in its place is refused, whether
// it leads to a signed bundle or nowhere.
TEST_F(SignedBundle, LinkInPlaceOfTheBundleFails)
{
    sign();
    // One link leads to a real signed bundle and one to nothing; both must be refused for being
    // links.
    makeLink(bundle, dir / "Linked.app");
    makeLink(dir / "Absent.app", dir / "Dangling.app");
    for (const char* name : {"Linked.app", "Dangling.app"})
    {
        const auto result = CodeSignature::verifyBundle(dir / name, keys.publicKeyPem);
        EXPECT_FALSE(result.valid) << name;
        EXPECT_EQ(result.reason, "bundle is a symbolic link") << name;
    }
}

// A held file reads what the check hashed, even once its name leads to another file.
TEST_F(SignedBundle, HeldFileIsTheOneThatWasChecked)
{
    sign();
    // Paths in the hold list are relative to the bundle, and after a valid check each regular file
    // is opened.
    std::vector<CodeSignature::HeldFile> hold(2);
    hold[0].path = "Contents/MacOS/prog";
    hold[1].path = "Contents/Resources/current"; // a link: never held
    const auto result = CodeSignature::verifyBundle(bundle, keys.publicKeyPem, nullptr, &hold);
    ASSERT_TRUE(result.valid) << result.reason;
    ASSERT_TRUE(hold[0].file.valid());
    EXPECT_FALSE(hold[1].file.valid());

    writeFile(dir / "other", "#!/bin/sh\necho other\n");
    // rename swaps in a new file under the same name; the held descriptor still refers to the file
    // that was hashed.
    ASSERT_EQ(::rename((dir / "other").c_str(), path("Contents/MacOS/prog").c_str()), 0);
    char content[64] = {};
    // The original text is 21 bytes; reading one byte less than the buffer keeps its final zero
    // for EXPECT_STREQ.
    EXPECT_EQ(::pread(hold[0].file.get(), content, sizeof content - 1, 0), 21);
    EXPECT_STREQ(content, "#!/bin/sh\necho hello\n");

    // A bundle that fails hands out nothing.
    EXPECT_FALSE(CodeSignature::verifyBundle(bundle, keys.publicKeyPem, nullptr, &hold).valid);
    // The changed content fails the check, and the descriptor held from the earlier run is
    // released.
    EXPECT_FALSE(hold[0].file.valid());
}

// Run by SignedHostileManifest in a process of its own, so that its peak memory is its own.
TEST(HostileManifestChild, DISABLED_Verify)
{
    // The parent sets these three variables; an empty reason means the bundle is expected to be
    // valid.
    const char* bundle = std::getenv("OSTREL_TEST_BUNDLE");
    const char* key = std::getenv("OSTREL_TEST_KEY");
    const char* reason = std::getenv("OSTREL_TEST_REASON");
    ASSERT_NE(bundle, nullptr);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(reason, nullptr);
    const auto result = CodeSignature::verifyBundle(bundle, key);
    EXPECT_EQ(result.valid, std::string(reason).empty());
    EXPECT_EQ(result.reason, reason);

    // This program's own peak since it started; what the process had before its exec (the
    // parent's memory, which getrusage would count) is not in it.
    std::istringstream status(readFile("/proc/self/status"));
    // VmHWM is the peak resident size in kB; stol skips the leading spaces and stops at " kB".
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            std::cout << "peak-kib " << std::stol(line.substr(6)) << "\n";
}

// One hostile case: a name for test output and the one byte that fills the whole manifest.
struct HostileManifest
{
    const char* name;
    // '\n' gives a manifest of empty lines; any other byte gives one line with no end.
    char fill;
};

void PrintTo(const HostileManifest& value, std::ostream* out)
{
    *out << value.name;
}

class SignedHostileManifest : public SignedBundle,
                              public ::testing::WithParamInterface<HostileManifest>
{
protected:
    // The peak memory, in KiB, of a process of its own that checks the bundle and expects
    // the reason (empty: valid).
    long peakOfACheck(const std::string& reason)
    {
        // The first argument is the path of this test program, which is spawned again.
        auto args = TestSupport::runOnlyArguments("HostileManifestChild.DISABLED_Verify");
        const std::string self = args.front();
        const auto argv = TestSupport::argumentVector(args);
        // These variables last until the function returns, so the child spawned below inherits
        // them.
        TestSupport::ScopedEnv bundleEnv("OSTREL_TEST_BUNDLE", bundle.c_str());
        TestSupport::ScopedEnv keyEnv("OSTREL_TEST_KEY", keys.publicKeyPem.c_str());
        TestSupport::ScopedEnv reasonEnv("OSTREL_TEST_REASON", reason.c_str());
        const std::string output = dir / "child-output";
        // The child's standard output, descriptor 1, goes to a file that is truncated on each
        // call, so it holds only this run's output.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = 0;
        const int spawned =
            ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // -1 marks a spawn or wait failure, which the caller's ASSERT_GT then rejects.
        if (spawned != 0 || ::waitpid(child, &status, 0) != child)
            return -1;
        const auto text = readFile(output);
        // A non-zero exit means an expectation failed in the child; its output is shown to explain
        // why.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the check in the child failed, expecting '" << reason << "':\n"
            << text;
        const auto at = text.find("peak-kib ");
        // 9 is the length of "peak-kib "; the number follows it.
        return at == std::string::npos ? -1 : std::stol(text.substr(at + 9));
    }
};

// A manifest as large as allowed, signed, but nothing a signer writes: it is refused after
// a line's worth of reading, not after holding all of it. The measure is the peak of the
// same program checking the bundle with its own manifest.
TEST_P(SignedHostileManifest, IsRefusedWithoutALargePeakOfMemory)
{
    // 64 << 20 is 67,108,864 bytes, which is 64 MiB.
    constexpr size_t manifestBytes = 64u << 20;
    sign();
    // The baseline is this same program checking the properly signed manifest.
    const long ordinaryKiB = peakOfACheck("");
    {
        // The block frees the parent's 64 MiB string before the child is spawned.
        std::string manifest(manifestBytes, GetParam().fill);
        writeFile(path(CodeSignature::manifestPath), manifest);
        // Signed with the real key, so the signature is valid and only the manifest's content can
        // cause the refusal.
        writeFile(path(CodeSignature::signaturePath),
                  CodeSignature::signManifest(manifest, keys.privateKeyPem));
    }
    const long hostileKiB = peakOfACheck("manifest malformed");
    ASSERT_GT(ordinaryKiB, 0);
    ASSERT_GT(hostileKiB, 0);
    RecordProperty("ordinary_peak_kib", std::to_string(ordinaryKiB));
    RecordProperty("hostile_peak_kib", std::to_string(hostileKiB));
    // Far less than the manifest itself (64 MiB) above the ordinary check.
    EXPECT_LT(hostileKiB - ordinaryKiB, static_cast<long>(manifestBytes / 1024 / 8))
        << "peak " << hostileKiB << " KiB, ordinary " << ordinaryKiB << " KiB";
}

// The suffix lambda uses each case's name in the test names.
INSTANTIATE_TEST_SUITE_P(Cases, SignedHostileManifest,
                         ::testing::Values(HostileManifest{"Newlines", '\n'},
                                           HostileManifest{"OneEndlessLine", 'a'}),
                         [](const ::testing::TestParamInfo<HostileManifest>& info)
                         { return std::string(info.param.name); });

// Keys made by the openssl tool work both ways, and the recorded identity is the SHA-256
// of the DER public key.
TEST_F(SignedBundle, KeysInterchangeWithOpenssl)
{
    const std::string privatePem = dir / "openssl.pem";
    const std::string publicPem = dir / "openssl.pub.pem";
    // "&& echo ok" makes the output non-empty only if both openssl commands succeeded.
    ASSERT_FALSE(run("openssl genpkey -algorithm ed25519 -out " + quoted(privatePem) +
                     " && openssl pkey -in " + quoted(privatePem) + " -pubout -out " +
                     quoted(publicPem) + " && echo ok")
                     .empty());
    CodeSignature::signBundle(bundle, readFile(privatePem));
    const auto result = CodeSignature::verifyBundle(bundle, readFile(publicPem));
    EXPECT_TRUE(result.valid) << result.reason;
    // The public key derived by the library must match openssl's PEM text byte for byte.
    EXPECT_EQ(CodeSignature::publicKeyFromPrivate(readFile(privatePem)), readFile(publicPem));

    const std::string ours = dir / "ours.pem";
    writeFile(ours, keys.privateKeyPem);
    // The reverse: openssl derives, from a key the library made, the same public PEM the library
    // produced.
    EXPECT_EQ(run("openssl pkey -in " + quoted(ours) + " -pubout"), keys.publicKeyPem);

    // The DER form of the public key goes straight into sha256sum; the signature file must name
    // that hash after "key ".
    const auto fingerprint =
        run("openssl pkey -pubin -in " + quoted(publicPem) + " -outform DER | sha256sum");
    ASSERT_GE(fingerprint.size(), 64u);
    EXPECT_NE(readFile(path(CodeSignature::signaturePath)).find("key " + fingerprint.substr(0, 64)),
              std::string::npos);
}

TEST_F(SignedBundle, PassphraseProtectedKeyIsRefusedWithoutPrompting)
{
    const std::string locked = dir / "locked.pem";
    // The key is encrypted with a passphrase given on the command line, so making it needs no
    // terminal.
    ASSERT_FALSE(run("openssl genpkey -algorithm ed25519 -aes256 -pass pass:secret -out " +
                     quoted(locked) + " && echo ok")
                     .empty());
    // Signing must throw rather than wait for a passphrase.
    EXPECT_THROW(CodeSignature::signBundle(bundle, readFile(locked)), Kestrova::CException);
}

struct Tampering
{
    const char* name;
    // Changes the signed bundle in place; it gets the bundle's full path.
    std::function<void(const std::string& bundle)> apply;
    std::string reason;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Tampering& value, std::ostream* out)
{
    *out << value.name;
}

class TamperedBundle : public SignedBundle, public ::testing::WithParamInterface<Tampering>
{
};

TEST_P(TamperedBundle, FailsWithTheReason)
{
    sign();
    // The fresh signature must verify first, so the failure below can only come from the change.
    ASSERT_TRUE(verify().valid);
    GetParam().apply(bundle);
    const auto result = verify();
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.reason, GetParam().reason);
}

// Path prefix for the resources folder, appended to the bundle path in the cases below.
const std::string R = "/Contents/Resources/";

// Each case makes one change after signing and names the reason the check must give. Paths in
// reasons are relative to the bundle, and a newline in a name is reported percent-encoded as %0A.
INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedBundle,
    ::testing::Values(
        Tampering{"ChangedFile",
                  [](const std::string& b) { writeFile(b + R + "data.txt", "evil\n"); },
                  "file changed: Contents/Resources/data.txt"},
        Tampering{"AddedFile", [](const std::string& b) { writeFile(b + R + "extra", ""); },
                  "unsealed file: Contents/Resources/extra"},
        Tampering{"RemovedFile",
                  [](const std::string& b) { ::unlink((b + R + "big.bin").c_str()); },
                  "missing file: Contents/Resources/big.bin"},
        Tampering{"RenamedFile",
                  [](const std::string& b) {
                      ::rename((b + "/Contents/Info.plist").c_str(),
                               (b + "/Contents/Info2.plist").c_str());
                  },
                  "missing file: Contents/Info.plist"},
        Tampering{"AddedFolder",
                  [](const std::string& b) { ::mkdir((b + R + "new").c_str(), 0755); },
                  "unsealed folder: Contents/Resources/new"},
        Tampering{"RemovedFolder", [](const std::string& b) { ::rmdir((b + R + "empty").c_str()); },
                  "missing folder: Contents/Resources/empty"},
        Tampering{"ExecutableBitRemoved",
                  [](const std::string& b) { ::chmod((b + "/Contents/MacOS/prog").c_str(), 0644); },
                  "executable bit changed: Contents/MacOS/prog"},
        Tampering{"ExecutableBitAdded",
                  [](const std::string& b) { ::chmod((b + R + "data.txt").c_str(), 0755); },
                  "executable bit changed: Contents/Resources/data.txt"},
        Tampering{"FileReplacedByLink",
                  [](const std::string& b)
                  {
                      ::unlink((b + R + "data.txt").c_str());
                      // A link now stands where a regular file was sealed, so the entry's type
                      // differs.
                      makeLink("big.bin", b + R + "data.txt");
                  },
                  "type changed: Contents/Resources/data.txt"},
        Tampering{"LinkRetargeted",
                  [](const std::string& b)
                  {
                      ::unlink((b + R + "current").c_str());
                      // The link stays a link, but its target text no longer matches the sealed
                      // target.
                      makeLink("big.bin", b + R + "current");
                  },
                  "link changed: Contents/Resources/current"},
        Tampering{"AbsoluteLinkAdded",
                  [](const std::string& b) { makeLink("/etc/passwd", b + R + "abs"); },
                  "symbolic link is absolute: Contents/Resources/abs"},
        Tampering{"EscapingLinkAdded",
                  [](const std::string& b) { makeLink("../../..", b + R + "up"); },
                  "symbolic link leaves the bundle: Contents/Resources/up"},
        // "top/.." looks like it stays inside, but "top" is itself the bundle folder.
        Tampering{"EscapingThroughAnotherLink",
                  [](const std::string& b)
                  {
                      // From Contents/Resources, "../.." resolves to the bundle folder itself.
                      makeLink("../..", b + R + "top");
                      // The target's text stays inside, but resolved through "top" it leads to the
                      // bundle's parent.
                      makeLink("top/..", b + R + "out");
                  },
                  "symbolic link leaves the bundle: Contents/Resources/out"},
        Tampering{"LinkLoopAdded",
                  [](const std::string& b)
                  {
                      // Each link resolves through the other, so neither resolves; the reason
                      // names loop1, the first one reached.
                      makeLink("loop2/x", b + R + "loop1");
                      makeLink("loop1/x", b + R + "loop2");
                  },
                  "symbolic link loop: Contents/Resources/loop1"},
        Tampering{"FifoAdded",
                  [](const std::string& b) { ::mkfifo((b + R + "pipe").c_str(), 0644); },
                  "not a file, folder or link: Contents/Resources/pipe"},
        Tampering{"SocketAdded",
                  [](const std::string& b)
                  {
                      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un address{};
                      address.sun_family = AF_UNIX;
                      const std::string where = b + R + "sock";
                      // The zeroed address keeps the last byte as the terminator, since at most
                      // size minus one bytes are copied.
                      std::strncpy(address.sun_path, where.c_str(), sizeof address.sun_path - 1);
                      // bind creates the socket file in the bundle; closing the descriptor leaves
                      // the file in place.
                      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
                                0);
                      ::close(fd);
                  },
                  "not a file, folder or link: Contents/Resources/sock"},
        Tampering{"NewlineNameAdded", [](const std::string& b) { writeFile(b + R + "a\nb", ""); },
                  "name holds a newline: Contents/Resources/a%0Ab"},
        Tampering{"SignatureRemoved",
                  [](const std::string& b)
                  { ::unlink((b + "/" + CodeSignature::signaturePath).c_str()); },
                  "signature missing"},
        Tampering{"ManifestRemoved",
                  [](const std::string& b)
                  { ::unlink((b + "/" + CodeSignature::manifestPath).c_str()); },
                  "signature missing"},
        Tampering{"SignatureGarbled",
                  [](const std::string& b) {
                      // Only a header line, with nothing after it, so the signature cannot be
                      // parsed.
                      writeFile(b + "/" + CodeSignature::signaturePath,
                                "ostrel-code-signature 1\n");
                  },
                  "signature malformed"},
        // The attack a seal exists for: add a file and list it in the manifest, in order,
        // as the signer would.
        Tampering{"ManifestExtended",
                  [](const std::string& b)
                  {
                      ::mkdir((b + R + "zzz").c_str(), 0755);
                      // buildManifest writes a correct, ordered manifest that includes the new
                      // folder, but the old signature does not cover this text.
                      writeFile(b + "/" + CodeSignature::manifestPath,
                                CodeSignature::buildManifest(b));
                  },
                  "signature invalid"},
        Tampering{"ExtraFileInSignatureFolder",
                  [](const std::string& b)
                  { writeFile(b + "/" + CodeSignature::signatureFolder + "/run.sh", ""); },
                  "unsealed entry in the signature folder: Contents/_CodeSignature/run.sh"}),
    [](const ::testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

// A manifest that is signed but not one the signer would write is refused before any of
// it is used.
struct ManifestEdit
{
    const char* name;
    // Takes the signed manifest text and returns the edited text, which is then signed again.
    std::function<std::string(const std::string& manifest)> edit;
};

void PrintTo(const ManifestEdit& value, std::ostream* out)
{
    *out << value.name;
}

class SignedOddManifest : public SignedBundle, public ::testing::WithParamInterface<ManifestEdit>
{
};

TEST_P(SignedOddManifest, IsMalformed)
{
    sign();
    const std::string manifestFile = path(CodeSignature::manifestPath);
    const auto manifest = GetParam().edit(readFile(manifestFile));
    writeFile(manifestFile, manifest);
    // Signing the edited text makes the signature valid, so only the manifest's own form can be
    // refused.
    writeFile(path(CodeSignature::signaturePath),
              CodeSignature::signManifest(manifest, keys.privateKeyPem));
    EXPECT_EQ(verify().reason, "manifest malformed");
}

// Replaces only the first match, and returns the text unchanged when there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedOddManifest,
    ::testing::Values(ManifestEdit{"OtherVersion",
                                   [](const std::string& m)
                                   {
                                       // Changes the version number in the header line.
                                       return replaced(m, "resources 1", "resources 2");
                                   }},
                      ManifestEdit{"NoFinalNewline",
                                   [](const std::string& m)
                                   {
                                       // Drops the last byte, the final newline.
                                       return m.substr(0, m.size() - 1);
                                   }},
                      ManifestEdit{"Unsorted",
                                   [](const std::string& m)
                                   {
                                       // An entry added after the existing ones, so the lines are
                                       // out of order.
                                       return m + "dir Contents/A\n";
                                   }},
                      ManifestEdit{"ParentReference",
                                   [](const std::string& m)
                                   {
                                       // The "zz/.." in the path must be refused even though "x"
                                       // would land inside.
                                       return m + "dir zz/../x\n";
                                   }},
                      ManifestEdit{"SignatureFolderListed",
                                   [](const std::string& m)
                                   {
                                       // The signature folder must not be listed, as the manifest
                                       // test above also checks.
                                       return m + "dir Contents/_CodeSignature\n";
                                   }},
                      ManifestEdit{"NonCanonicalEncoding",
                                   [](const std::string& m)
                                   {
                                       // "%49" encodes a byte that needs no encoding, so the same
                                       // name gets a second spelling.
                                       return replaced(m, "Info.plist", "%49nfo.plist");
                                   }},
                      ManifestEdit{"TwoSpaces",
                                   [](const std::string& m)
                                   {
                                       // Adds an extra space between the entry type and the path.
                                       return replaced(m, "dir Contents\n", "dir  Contents\n");
                                   }}),
    [](const ::testing::TestParamInfo<ManifestEdit>& info)
    { return std::string(info.param.name); });

// What signing refuses, since the bundle could never verify afterwards; nothing is written.
struct Refusal
{
    const char* name;
    // Changes the unsigned bundle before signBundle is called.
    std::function<void(const std::string& bundle)> apply;
    std::string reason;
};

void PrintTo(const Refusal& value, std::ostream* out)
{
    *out << value.name;
}

class RefusedBundle : public SignedBundle, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusedBundle, IsNotSigned)
{
    // The change comes before signing, since these are bundles that signing must refuse.
    GetParam().apply(bundle);
    try
    {
        sign();
        // Reached only if signing did not throw.
        FAIL() << "signed";
    }
    catch (const Kestrova::CException& e)
    {
        EXPECT_EQ(std::string(e.what()), GetParam().reason);
        // Refusals also carry the library's general error code.
        EXPECT_EQ(e.getCode(), Kestrova::kErrorCode);
    }
    // F_OK tests only that the file exists, so this confirms no manifest was written.
    EXPECT_EQ(::access(path(CodeSignature::manifestPath).c_str(), F_OK), -1);
}

// The first four cases match the tampering reasons, so signing refuses what verification would
// reject. The last two fail while creating the signature folder: its parent is gone, or a link
// stands where the folder goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBundle,
    ::testing::Values(
        Refusal{"AbsoluteLink", [](const std::string& b) { makeLink("/bin/sh", b + R + "sh"); },
                "symbolic link is absolute: Contents/Resources/sh"},
        Refusal{"EscapingLink", [](const std::string& b) { makeLink("../../../x", b + R + "x"); },
                "symbolic link leaves the bundle: Contents/Resources/x"},
        Refusal{"NewlineInName", [](const std::string& b) { writeFile(b + R + "two\nlines", ""); },
                "name holds a newline: Contents/Resources/two%0Alines"},
        Refusal{"Fifo", [](const std::string& b) { ::mkfifo((b + R + "pipe").c_str(), 0644); },
                "not a file, folder or link: Contents/Resources/pipe"},
        Refusal{"NoContentsFolder",
                [](const std::string& b)
                { ::rename((b + "/Contents").c_str(), (b + "/Other").c_str()); },
                "cannot create Contents/_CodeSignature: No such file or directory"},
        Refusal{"SignatureFolderIsALink",
                [](const std::string& b) { makeLink("Resources", b + "/Contents/_CodeSignature"); },
                "Contents/_CodeSignature is not a folder"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });
} // namespace
