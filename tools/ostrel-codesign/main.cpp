// ostrel-codesign: makes signing keys, seals installer bundles and checks them.
//
// Exit status: 0 done (and, for verify, the bundle is valid); 1 failed, with one line on
// standard error saying why; 2 wrong usage.

#include <OstrelCore/CodeSignature.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace CodeSignature = OstrelCore::CodeSignature;

namespace
{
// Exit statuses: success, failure with one line of reason, and wrong usage.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Key files are a few hundred bytes; anything far larger is not a key.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

const char* kUsageText = "usage: ostrel-codesign keygen PRIVATE.pem PUBLIC.pem\n"
                         "       ostrel-codesign sign --key PRIVATE.pem BUNDLE\n"
                         "       ostrel-codesign verify [--key PUBLIC.pem] BUNDLE\n"
                         "verify without --key uses the maker's key built into this tool.\n";

// Prints the problem and then the full usage text, and returns the usage status.
int usage(const std::string& problem)
{
    std::fprintf(stderr, "ostrel-codesign: %s\n%s", problem.c_str(), kUsageText);
    return kUsage;
}

// Newlines in a reason, such as one from an exception, are turned into spaces so stderr gets a
// single line.
int failure(const std::string& reason)
{
    // One line whatever the reason holds.
    std::string line = reason;
    for (auto& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "ostrel-codesign: %s\n", line.c_str());
    return kFailed;
}

// Reads the whole file in 4 KiB chunks, retrying on EINTR. Content is cleared first, so a failure
// leaves no earlier data mistaken for a key.
bool readKeyFile(const std::string& path, std::string& content, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot read key file " + path + ": " + std::strerror(errno);
        return false;
    }
    content.clear();
    char chunk[4096];
    for (;;)
    {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = "cannot read key file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        content.append(chunk, static_cast<size_t>(got));
        // Checked after each append, so exactly 64 KiB passes while one byte more fails, and at
        // most one chunk past the limit is held.
        if (content.size() > kMaxKeyFileBytes)
        {
            error = "not a key file: " + path;
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Never replaces an existing file: overwriting a maker's private key would lose it.
bool writeNewFile(const std::string& path, const std::string& content, mode_t mode,
                  std::string& error)
{
    // O_EXCL makes the open fail if the path already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
    {
        error = errno == EEXIST ? path + " already exists"
                                : "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode must not depend on the caller's umask.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < content.size())
    {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        ok = wrote > 0;
        if (ok)
            done += static_cast<size_t>(wrote);
    }
    ok = ok && ::fsync(fd) == 0;
    // errno is saved before close can overwrite it, so the message names the first failure.
    const int writeError = errno;
    // close runs even after an earlier failure, so the descriptor is released.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
    {
        error = "cannot write " + path + ": " + std::strerror(writeError);
        ::unlink(path.c_str());
    }
    return ok;
}

int keygen(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return usage("keygen takes PRIVATE.pem and PUBLIC.pem");
    if (args[0] == args[1])
        return usage("the private and the public key need different files");
    // May throw; main turns that into a failure line.
    const auto keys = CodeSignature::generateKeyPair();
    std::string error;
    // The private key is written first with mode 0600; if the public key then fails, the private
    // file is removed, so no half pair stays.
    if (!writeNewFile(args[0], keys.privateKeyPem, 0600, error))
        return failure(error);
    if (!writeNewFile(args[1], keys.publicKeyPem, 0644, error))
    {
        ::unlink(args[0].c_str());
        return failure(error);
    }
    // Printed only once both files are written.
    std::printf("key fingerprint: %s\n", CodeSignature::keyFingerprint(keys.publicKeyPem).c_str());
    return kOk;
}

struct BundleArgs
{
    // Tells "no --key" apart from a key path that was given.
    bool hasKey = false;
    std::string keyPath;
    std::string bundle;
};

// Accepts "--key FILE" or "--key=FILE" and exactly one bundle; "--" ends the options.
bool parseBundleArgs(const std::vector<std::string>& args, BundleArgs& parsed, std::string& error)
{
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // After "--", every argument, even "--key", is taken as the bundle.
        if (!optionsEnded && arg == "--")
        {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (arg == "--key" || arg.rfind("--key=", 0) == 0))
        {
            if (parsed.hasKey)
            {
                error = "--key given twice";
                return false;
            }
            if (arg == "--key")
            {
                // "--key" as the last argument has no file to take.
                if (i + 1 == args.size())
                {
                    error = "--key needs a file";
                    return false;
                }
                parsed.keyPath = args[++i];
            }
            else
            {
                // Drops the six characters of "--key=".
                parsed.keyPath = arg.substr(6);
            }
            // Also rejects a bare "--key=" and an empty next argument.
            if (parsed.keyPath.empty())
            {
                error = "--key needs a file";
                return false;
            }
            parsed.hasKey = true;
            continue;
        }
        // A lone "-" is taken as a bundle, not as an option.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-')
        {
            error = "unknown option " + arg;
            return false;
        }
        positional.push_back(arg);
    }
    // Zero or several bundles are rejected, and so is an empty one.
    if (positional.size() != 1 || positional.front().empty())
    {
        error = "exactly one BUNDLE is needed";
        return false;
    }
    parsed.bundle = positional.front();
    return true;
}

int sign(const std::vector<std::string>& args)
{
    BundleArgs parsed;
    std::string error;
    if (!parseBundleArgs(args, parsed, error))
        return usage(error);
    if (!parsed.hasKey)
        return usage("sign needs --key PRIVATE.pem");
    std::string key;
    if (!readKeyFile(parsed.keyPath, key, error))
        return failure(error);
    // Throws on failure; main reports it with status 1.
    CodeSignature::signBundle(parsed.bundle, key);
    std::printf("signed: %s\n", parsed.bundle.c_str());
    return kOk;
}

int verify(const std::vector<std::string>& args)
{
    BundleArgs parsed;
    std::string error;
    if (!parseBundleArgs(args, parsed, error))
        return usage(error);
    CodeSignature::VerifyResult result;
    // With --key the given public key is used; without it, the key built into the tool.
    if (parsed.hasKey)
    {
        std::string key;
        if (!readKeyFile(parsed.keyPath, key, error))
            return failure(error);
        result = CodeSignature::verifyBundle(parsed.bundle, key);
    }
    else
    {
        result = CodeSignature::verifyBundleWithMakerKey(parsed.bundle);
    }
    if (!result.valid)
        return failure("verification failed: " + result.reason);
    std::printf("valid: %s\n", parsed.bundle.c_str());
    return kOk;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage("no command given");
    const std::string command = argv[1];
    // Only the words after the command are passed on.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "-h" || command == "--help" || command == "help")
    {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    // Any std::exception from a command becomes a one-line failure with status 1.
    try
    {
        if (command == "keygen")
            return keygen(args);
        if (command == "sign")
            return sign(args);
        if (command == "verify")
            return verify(args);
    }
    catch (const std::exception& e)
    {
        return failure(e.what());
    }
    // Reached only when no command matched.
    return usage("unknown command " + command);
}
