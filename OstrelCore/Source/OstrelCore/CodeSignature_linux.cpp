/*
 * Walks a bundle folder through descriptors without following any link, hashing each regular file
 * with SHA-256 into a path-sorted list of entries, and reads and writes the two files of the
 * signature folder. Scanner keeps one digest context and one 1 MiB buffer for all files; start
 * must run first to set them up, then scanFolder recurses with one open descriptor per level. Any
 * failure stores its reason in Scan::error and unwinds through false returns, after which
 * scanBundleAt drops the entries and closes every held file. Signature files are reached through
 * Contents and _CodeSignature, each opened with O_NOFOLLOW, checked as regular files and capped in
 * size.
 */
#include "OstrelCore/CodeSignature.h"

#include "OstrelCore/FileHandle.h"
#include "OstrelCore/Hex.h"
#include "OstrelCore/OpenSslHandles.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace OstrelCore::CodeSignature::Native
{
namespace
{
// Large reads keep hashing near the speed of the disk; one buffer serves every file.
constexpr size_t kReadBufferSize = 1 << 20;
// Deeper trees than this are not bundles, and each level holds one descriptor open.
constexpr int kMaxDepth = 128;

using UniqueFd = OstrelCore::FileHandle;

// Deleter for the unique_ptr in listNames, so the DIR and the duplicated descriptor it owns are
// closed on every return path.
struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Builds a one-line reason such as "cannot read Contents/a: No such file or directory"; the path
// goes through displayPath so a control byte cannot break the line.
std::string systemError(const std::string& what, const std::string& path, int error)
{
    return what + " " + displayPath(path) + ": " + std::strerror(error);
}

class Scanner
{
public:
    Scanner(Scan& scan, const std::atomic<bool>* cancel, std::vector<HeldFile>* hold,
            const KnownDigests* known)
        : scan(scan)
        , cancel(cancel)
        , hold(hold)
        , known(known)
        , buffer(kReadBufferSize)
    {
    }

    bool start(int rootFd)
    {
        // Fetched once per scan; hashFile re-initialises the same context for each file instead of
        // creating a new one.
        md.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        ctx.reset(EVP_MD_CTX_new());
        if (!md || !ctx)
            return fail("SHA-256 is not available");
        // Our own descriptor of the folder: scanFolder reads it from its start.
        UniqueFd root(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid())
            return fail(std::string("cannot open bundle: ") + std::strerror(errno));
        // An empty path stands for the bundle folder itself, so top-level names are joined without
        // a leading "/".
        return scanFolder(root.get(), std::string(), 0);
    }

private:
    // Always returns false so callers can write return fail(...); the walk stops at the first
    // failure, so only one reason is ever stored.
    bool fail(std::string reason)
    {
        scan.error = std::move(reason);
        return false;
    }

    bool cancelled() const { return cancel != nullptr && cancel->load(); }

    bool listNames(int folderFd, const std::string& path, std::vector<std::string>& names)
    {
        // The listing gets its own descriptor: closedir closes it, and folderFd stays for
        // the *at calls.
        const int listFd = ::dup(folderFd);
        if (listFd < 0)
            return fail(systemError("cannot read", path.empty() ? "." : path, errno));
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
        if (!dir)
        {
            const int error = errno;
            ::close(listFd);
            return fail(systemError("cannot read", path.empty() ? "." : path, error));
        }
        // readdir returns null both at the end and on error; errno is cleared before each call so
        // the check after the loop can tell them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get()))
        {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
            errno = 0;
        }
        if (errno != 0)
            return fail(systemError("cannot read", path.empty() ? "." : path, errno));
        std::sort(names.begin(), names.end());
        return true;
    }

    bool scanFolder(int folderFd, const std::string& folderPath, int depth)
    {
        // The root is depth 0, so a folder at depth 129 fails; this bounds the descriptors held
        // open, one per level, while the recursion runs.
        if (depth > kMaxDepth)
            return fail("folders nested too deeply: " + displayPath(folderPath));

        std::vector<std::string> names;
        if (!listNames(folderFd, folderPath, names))
            return false;

        for (const auto& name : names)
        {
            // Cancellation is checked between entries here and between blocks in hashFile.
            if (cancelled())
                return fail(cancelledReason);
            const std::string path = folderPath.empty() ? name : folderPath + "/" + name;
            // A name with a newline fails the whole scan, one of the cases the header says
            // signBundle refuses.
            if (name.find('\n') != std::string::npos)
                return fail("name holds a newline: " + displayPath(path));

            struct stat st
            {
            };
            // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target, so the
            // branches below see links as links.
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(systemError("cannot read", path, errno));

            // The match is on the full relative path, so only Contents/_CodeSignature is set
            // aside; a folder of that name anywhere else is sealed like any other.
            if (path == signatureFolder)
            {
                if (!S_ISDIR(st.st_mode))
                    return fail(std::string(signatureFolder) + " is not a folder");
                if (!scanSignatureFolder(folderFd, name, path))
                    return false;
                continue;
            }

            if (S_ISDIR(st.st_mode))
            {
                // The folder's own entry is pushed before its children; the final sort in
                // scanBundleAt fixes the order anyway.
                Entry entry;
                entry.path = path;
                entry.type = EntryType::Folder;
                scan.entries.push_back(std::move(entry));
                // O_NOFOLLOW makes the open fail if the name was replaced by a link after fstatat,
                // so the walk never leaves the bundle.
                UniqueFd child(::openat(folderFd, name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child.valid())
                    return fail(systemError("cannot read", path, errno));
                if (!scanFolder(child.get(), path, depth + 1))
                    return false;
            }
            else if (S_ISLNK(st.st_mode))
            {
                if (!addLink(folderFd, name, path))
                    return false;
            }
            else if (S_ISREG(st.st_mode))
            {
                if (!addFile(folderFd, name, path, st))
                    return false;
            }
            else
            {
                // Fifos, sockets and device nodes fail the scan instead of being skipped.
                return fail("not a file, folder or link: " + displayPath(path));
            }
        }
        return true;
    }

    // Never fails on content: the two regular signature files are skipped and anything else,
    // including a link or folder under either name, is recorded as an extra by its full relative
    // path.
    bool scanSignatureFolder(int parentFd, const std::string& name, const std::string& path)
    {
        UniqueFd folder(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid())
            return fail(systemError("cannot read", path, errno));
        std::vector<std::string> names;
        if (!listNames(folder.get(), path, names))
            return false;
        for (const auto& child : names)
        {
            struct stat st
            {
            };
            const bool known = child == "CodeResources" || child == "CodeSignature";
            if (known && ::fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                continue;
            scan.signatureFolderExtras.push_back(path + "/" + child);
        }
        return true;
    }

    bool addLink(int folderFd, const std::string& name, const std::string& path)
    {
        // readlinkat neither terminates nor reports truncation, so a result that fills the buffer
        // may be cut; the size doubles (256, 512, ...) until the length is strictly smaller.
        std::vector<char> target(256);
        for (;;)
        {
            const ssize_t length =
                ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
            if (length < 0)
                return fail(systemError("cannot read", path, errno));
            if (static_cast<size_t>(length) < target.size())
            {
                target.resize(static_cast<size_t>(length));
                break;
            }
            target.resize(target.size() * 2);
        }
        Entry entry;
        entry.path = path;
        entry.type = EntryType::Link;
        entry.target.assign(target.begin(), target.end());
        if (entry.target.find('\n') != std::string::npos)
            return fail("link target holds a newline: " + displayPath(path));
        scan.entries.push_back(std::move(entry));
        return true;
    }

    bool addFile(int folderFd, const std::string& name, const std::string& path,
                 const struct stat& seen)
    {
        // O_NONBLOCK: should the name turn into a fifo after the lstat, open must not hang.
        UniqueFd file(
            ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid())
            return fail(systemError("cannot read", path, errno));
        struct stat st
        {
        };
        if (::fstat(file.get(), &st) != 0)
            return fail(systemError("cannot read", path, errno));
        // Comparing inode and device with what fstatat saw catches a name swapped for another file
        // between the two calls.
        if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev)
            return fail("changed while reading: " + displayPath(path));

        Entry entry;
        entry.path = path;
        entry.type = EntryType::File;
        entry.executable = (st.st_mode & S_IXUSR) != 0;
        // The known digest is looked up with the status of the open descriptor, so the file being
        // held is exactly the one whose digest is used.
        if (auto digest = known != nullptr ? known->digestOf(st) : std::nullopt)
            entry.sha256 = std::move(*digest);
        else if (!hashFile(file.get(), path, entry.sha256))
            return false;
        // Every hold entry with this path gets its own duplicate; the duplicate shares the open
        // file and its offset, which hashing has left at the end when the file was read.
        if (hold != nullptr)
            for (auto& wanted : *hold)
                if (wanted.path == path)
                {
                    // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor at or above 3, so a
                    // held file never lands on 0, 1 or 2.
                    wanted.file.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 3));
                    if (!wanted.file.valid())
                        return fail(systemError("cannot hold", path, errno));
                    wanted.sha256 = entry.sha256;
                }
        scan.entries.push_back(std::move(entry));
        return true;
    }

    bool hashFile(int fd, const std::string& path, std::string& sha256)
    {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

        if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1)
            return fail("SHA-256 failed on " + displayPath(path));
        for (;;)
        {
            // Checked once per 1 MiB block, so cancelling a very large file takes effect within
            // one read.
            if (cancelled())
                return fail(cancelledReason);
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0)
            {
                // The file was opened with O_NONBLOCK, so EAGAIN is retried along with EINTR.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return fail(systemError("cannot read", path, errno));
            }
            if (got == 0)
                break;
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1)
                return fail("SHA-256 failed on " + displayPath(path));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1)
            return fail("SHA-256 failed on " + displayPath(path));
        sha256 = Hex::lower(digest, digestLength);
        return true;
    }

    // The caller's Scan, filled in walk order and sorted by scanBundleAt once the walk succeeds.
    Scan& scan;
    const std::atomic<bool>* cancel;
    std::vector<HeldFile>* hold;
    const KnownDigests* known;
    std::vector<unsigned char> buffer;
    OpenSsl::Md md;
    OpenSsl::MdCtx ctx;
};

// The signature folder, reached without following links; -1 with errno set otherwise.
int openSignatureFolderAt(int rootFd, bool create)
{
    // Contents is opened with O_NOFOLLOW, and so is _CodeSignature below; with create, an existing
    // folder (EEXIST) is accepted and a link in its place still fails at the final open.
    UniqueFd contents(
        ::openat(rootFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents.valid())
        return -1;
    if (create && ::mkdirat(contents.get(), "_CodeSignature", 0755) != 0 && errno != EEXIST)
        return -1;
    return ::openat(contents.get(), "_CodeSignature",
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The bundle path itself is opened without O_NOFOLLOW, so a link there is followed.
int openSignatureFolder(const std::string& bundlePath, bool create)
{
    UniqueFd root(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return -1;
    return openSignatureFolderAt(root.get(), create);
}

// Loops over partial writes and retries EINTR; on other errors errno is left for the caller's
// systemError.
bool writeAll(int fd, const std::string& content)
{
    size_t done = 0;
    while (done < content.size())
    {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

std::string writeOne(int folderFd, const char* name, const std::string& content)
{
    const std::string path = std::string(signatureFolder) + "/" + name;
    // O_NOFOLLOW refuses a link at the name; O_TRUNC rewrites an existing file in place, and fsync
    // below makes it durable before success is reported.
    UniqueFd file(
        ::openat(folderFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid())
        return systemError("cannot write", path, errno);
    if (!writeAll(file.get(), content) || ::fsync(file.get()) != 0)
        return systemError("cannot write", path, errno);
    return {};
}
} // namespace

int openBundleFolder(const std::string& bundlePath, bool followLink)
{
    return ::open(bundlePath.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

Scan scanBundleAt(int rootFd, const std::atomic<bool>* cancel, std::vector<HeldFile>* hold,
                  const KnownDigests* known)
{
    Scan scan;
    Scanner scanner(scan, cancel, hold, known);
    // On failure nothing of a partial walk is returned: entries are dropped and every held
    // descriptor is closed, so a held file means the whole scan succeeded.
    if (!scanner.start(rootFd))
    {
        scan.entries.clear();
        if (hold != nullptr)
            for (auto& held : *hold)
                held.file.reset();
        return scan;
    }
    // Walk order is not path order: names "a" and "a-b" are walked as a, a/x, a-b, but bytewise
    // '-' (0x2D) sorts before '/' (0x2F), giving a, a-b, a/x.
    std::sort(scan.entries.begin(), scan.entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return scan;
}

Scan scanBundle(const std::string& bundlePath, const std::atomic<bool>* cancel)
{
    // This entry point follows a link at the bundle path and neither holds files nor uses known
    // digests.
    UniqueFd root(openBundleFolder(bundlePath, true));
    if (!root.valid())
    {
        Scan scan;
        scan.error = std::string("cannot open bundle: ") + std::strerror(errno);
        return scan;
    }
    return scanBundleAt(root.get(), cancel, nullptr, nullptr);
}

ReadStatus openSignatureFileAt(int rootFd, const char* name, size_t maxBytes, FileHandle& file)
{
    // Reset first so the handle is empty on every status except Ok.
    file.reset();
    UniqueFd folder(openSignatureFolderAt(rootFd, false));
    if (!folder.valid())
        return ReadStatus::Missing;
    UniqueFd opened(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.valid())
        return errno == ENOENT || errno == ELOOP ? ReadStatus::Missing : ReadStatus::Failed;
    struct stat st
    {
    };
    if (::fstat(opened.get(), &st) != 0)
        return ReadStatus::Failed;
    if (!S_ISREG(st.st_mode))
        return ReadStatus::Missing;
    // Size is checked from fstat before any read; readSignatureFileAt checks again as it reads in
    // case the file grows.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return ReadStatus::TooLarge;
    file = std::move(opened);
    return ReadStatus::Ok;
}

// Retries EINTR and EAGAIN, since the signature files are opened with O_NONBLOCK.
ReadStatus readSome(int fd, char* into, size_t size, size_t& got)
{
    for (;;)
    {
        const ssize_t read = ::read(fd, into, size);
        if (read >= 0)
        {
            got = static_cast<size_t>(read);
            return ReadStatus::Ok;
        }
        if (errno != EINTR && errno != EAGAIN)
            return ReadStatus::Failed;
    }
}

ReadStatus readSignatureFileAt(int rootFd, const char* name, size_t maxBytes, std::string& content)
{
    content.clear();
    UniqueFd file;
    if (const auto status = openSignatureFileAt(rootFd, name, maxBytes, file);
        status != ReadStatus::Ok)
        return status;
    char chunk[65536];
    for (;;)
    {
        size_t got = 0;
        if (readSome(file.get(), chunk, sizeof chunk, got) != ReadStatus::Ok)
            return ReadStatus::Failed;
        if (got == 0)
            break;
        content.append(chunk, got);
        // On TooLarge, content keeps the bytes already read, up to one 64 KiB chunk beyond
        // maxBytes.
        if (content.size() > maxBytes)
            return ReadStatus::TooLarge;
    }
    return ReadStatus::Ok;
}

std::string writeSignatureFiles(const std::string& bundlePath, const std::string& manifest,
                                const std::string& signature)
{
    UniqueFd folder(openSignatureFolder(bundlePath, true));
    if (!folder.valid())
        return systemError("cannot create", signatureFolder, errno);
    // The manifest first: a signature next to an older manifest would simply fail to verify.
    if (auto error = writeOne(folder.get(), "CodeResources", manifest); !error.empty())
        return error;
    return writeOne(folder.get(), "CodeSignature", signature);
}
std::string displayPath(const std::string& path)
{
    std::string out;
    for (const char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Only bytes below 0x20 and DEL become three-character %XX escapes; bytes from 0x80 up
        // pass through, so UTF-8 names stay readable.
        if (byte < 0x20 || byte == 0x7F)
            Hex::appendPercentEscaped(out, byte);
        else
            out += c;
    }
    return out;
}

} // namespace OstrelCore::CodeSignature::Native

namespace OstrelCore::CodeSignature
{
// pread from offset 0 leaves the descriptor's own offset untouched and ignores it, so a held
// descriptor left at the end by hashing still hashes whole; EINTR is retried, any other read error
// gives nothing.
std::optional<std::string> sha256OfFile(int descriptor)
{
    OpenSsl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<unsigned char> buffer(Native::kReadBufferSize);
    for (off_t at = 0;;)
    {
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1)
            return std::nullopt;
        at += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return std::nullopt;
    return Hex::lower(digest, length);
}
} // namespace OstrelCore::CodeSignature
