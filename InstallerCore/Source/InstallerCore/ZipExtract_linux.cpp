#include "InstallerCore/ZipExtract.h"

#include <OstrelCore/FileHandle.h>
#include <OstrelCore/Hex.h>
#include <OstrelCore/OpenSslHandles.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
using OstrelCore::FileHandle;

// Large blocks keep the unpack near the speed of the disk; two of them are all it holds.
constexpr size_t blockSize = 1 << 20;
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

ZipFailure folderFailure(const std::string& what, const std::string& name, int error)
{
    ZipFailure failed;
    failed.status =
        (error == ENOSPC || error == EDQUOT) ? UnzipStatus::diskFull : UnzipStatus::formatError;
    failed.reason = what + " " + name + ": " + std::strerror(error);
    failed.inFolder = true;
    return failed;
}

ZipFailure refused(std::string reason)
{
    return ZipFailure{UnzipStatus::severeFormatError, std::move(reason), false};
}

std::pair<std::string, std::string> splitParent(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Whether a link at path with this target stays inside the unpack folder by its text. Links
// are never followed while unpacking; the seal checks the installer's own links in full.
bool staysInside(const std::string& path, const std::string& target)
{
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos)
        return false;
    long depth = 0;
    for (char c : splitParent(path).first)
        depth += c == '/' ? 1 : 0;
    depth += splitParent(path).first.empty() ? 0 : 1;
    size_t start = 0;
    for (;;)
    {
        const size_t end = target.find('/', start);
        const std::string part = target.substr(start, end == std::string::npos ? end : end - start);
        if (part == "..")
        {
            if (--depth < 0)
                return false;
        }
        else if (!part.empty() && part != ".")
        {
            ++depth;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

class Unpacker
{
public:
    Unpacker(int archiveFd, int rootFd, const std::atomic<bool>* cancel, UnpackedFiles* unpacked)
        : archiveFd(archiveFd)
        , rootFd(rootFd)
        , cancel(cancel)
        , unpacked(unpacked)
        , in(blockSize)
        , out(blockSize)
    {
    }

    ZipFailure run(std::uint64_t archiveSize)
    {
        const ReadAt read = [this](std::uint64_t offset, unsigned char* into, size_t count)
        {
            return static_cast<long long>(
                ::pread(archiveFd, into, count, static_cast<off_t>(offset)));
        };
        ZipArchive archive;
        if (auto failed = archive.open(read, archiveSize))
            return failed;
        ctx.reset(EVP_MD_CTX_new());
        if (!ctx)
            return ZipFailure{UnzipStatus::noMemory, "SHA-256 is not available", false};
        for (const auto& entry : archive.entries())
        {
            if (cancelled())
                return ZipFailure{UnzipStatus::aborted, "cancelled", false};
            ZipFailure failed;
            switch (entry.type)
            {
            case ZipEntryType::folder:
                failed = makeFolder(entry);
                break;
            case ZipEntryType::file:
                failed = writeFile(read, entry);
                break;
            case ZipEntryType::link:
                failed = makeLink(read, entry);
                break;
            }
            if (failed)
                return failed;
        }
        return {};
    }

private:
    bool cancelled() const { return cancel != nullptr && cancel->load(); }

    // The folder at path (relative, "" for the unpack folder), made where missing; never
    // reached through a link.
    ZipFailure openFolder(const std::string& path, int& fd)
    {
        if (path.empty())
        {
            fd = rootFd;
            return {};
        }
        if (path == lastPath && last)
        {
            fd = last.get();
            return {};
        }
        FileHandle current;
        size_t start = 0;
        for (;;)
        {
            const size_t end = path.find('/', start);
            const std::string part =
                path.substr(start, end == std::string::npos ? end : end - start);
            const int parent = current ? current.get() : rootFd;
            FileHandle next(::openat(parent, part.c_str(), folderFlags));
            if (!next && errno == ENOENT)
            {
                if (::mkdirat(parent, part.c_str(), S_IRWXU) != 0 && errno != EEXIST)
                    return folderFailure("cannot create", path.substr(0, end), errno);
                next.reset(::openat(parent, part.c_str(), folderFlags));
            }
            if (!next)
            {
                if (errno == ELOOP || errno == ENOTDIR)
                    return refused("an entry leads through a file or link: " + path.substr(0, end));
                return folderFailure("cannot open", path.substr(0, end), errno);
            }
            current = std::move(next);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        last = std::move(current);
        lastPath = path;
        fd = last.get();
        return {};
    }

    ZipFailure makeFolder(const ZipEntry& entry)
    {
        const std::string path = entry.name.substr(0, entry.name.size() - 1);
        int fd = -1;
        if (auto failed = openFolder(path, fd))
            return failed;
        // Always the owner's to enter and write, so that what follows can be unpacked and
        // the folder removed again.
        const mode_t mode = entry.hasMode ? ((entry.mode & 0755) | S_IRWXU) : 0755;
        if (::fchmod(fd, mode) != 0)
            return folderFailure("cannot set the mode of", path, errno);
        return {};
    }

    ZipFailure writeFile(const ReadAt& read, const ZipEntry& entry)
    {
        const auto [parent, name] = splitParent(entry.name);
        int parentFd = -1;
        if (auto failed = openFolder(parent, parentFd))
            return failed;
        const FileHandle file(::openat(parentFd, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       S_IRUSR | S_IWUSR));
        if (!file)
        {
            if (errno == EEXIST)
                return refused("two entries named " + entry.name);
            return folderFailure("cannot create", entry.name, errno);
        }
        if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
            return ZipFailure{UnzipStatus::noMemory, "SHA-256 failed on " + entry.name, false};

        const auto sink = [&](const unsigned char* data, size_t length) -> ZipFailure
        {
            if (EVP_DigestUpdate(ctx.get(), data, length) != 1)
                return ZipFailure{UnzipStatus::noMemory, "SHA-256 failed on " + entry.name, false};
            while (length > 0)
            {
                const ssize_t written = ::write(file.get(), data, length);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written < 0)
                    return folderFailure("cannot write", entry.name, errno);
                data += written;
                length -= static_cast<size_t>(written);
            }
            return {};
        };
        if (auto failed =
                unpackEntryData(read, entry, in, out, sink, [this] { return cancelled(); }))
            return failed;

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1)
            return ZipFailure{UnzipStatus::noMemory, "SHA-256 failed on " + entry.name, false};
        const mode_t mode = entry.hasMode ? (entry.mode & 0755) : 0644;
        struct stat st
        {
        };
        if (::fchmod(file.get(), mode) != 0 || ::fstat(file.get(), &st) != 0)
            return folderFailure("cannot set the mode of", entry.name, errno);
        if (unpacked != nullptr)
            unpacked->add(st, OstrelCore::Hex::lower(digest, digestLength));
        return {};
    }

    ZipFailure makeLink(const ReadAt& read, const ZipEntry& entry)
    {
        std::string target;
        const auto sink = [&target](const unsigned char* data, size_t length) -> ZipFailure
        {
            target.append(reinterpret_cast<const char*>(data), length);
            return {};
        };
        if (auto failed =
                unpackEntryData(read, entry, in, out, sink, [this] { return cancelled(); }))
            return failed;
        if (!staysInside(entry.name, target))
        {
            auto failed = refused("link leaves the unpack folder: " + entry.name);
            failed.refusedLink = entry.name;
            failed.absoluteLink = !target.empty() && target.front() == '/';
            return failed;
        }
        const auto [parent, name] = splitParent(entry.name);
        int parentFd = -1;
        if (auto failed = openFolder(parent, parentFd))
            return failed;
        if (::symlinkat(target.c_str(), parentFd, name.c_str()) != 0)
        {
            if (errno == EEXIST)
                return refused("two entries named " + entry.name);
            return folderFailure("cannot create", entry.name, errno);
        }
        return {};
    }

    const int archiveFd;
    const int rootFd;
    const std::atomic<bool>* const cancel;
    UnpackedFiles* const unpacked;
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    OstrelCore::OpenSsl::MdCtx ctx;
    // The folder the last entry went into: entries come grouped by folder.
    FileHandle last;
    std::string lastPath;
};
} // namespace

void UnpackedFiles::add(const struct stat& file, std::string sha256)
{
    files[{file.st_dev, file.st_ino}] = Written{file.st_size, file.st_ctim, std::move(sha256)};
}

std::optional<std::string> UnpackedFiles::digestOf(const struct stat& file) const
{
    const auto found = files.find({file.st_dev, file.st_ino});
    if (found == files.end() || found->second.size != file.st_size ||
        found->second.changed.tv_sec != file.st_ctim.tv_sec ||
        found->second.changed.tv_nsec != file.st_ctim.tv_nsec)
        return std::nullopt;
    return found->second.sha256;
}

ZipFailure unpackZip(const std::string& archive, const std::string& folder,
                     const std::atomic<bool>* cancel, UnpackedFiles* unpacked)
{
    if (cancel != nullptr && cancel->load())
        return ZipFailure{UnzipStatus::aborted, "cancelled", false};
    // O_NONBLOCK: a fifo in the archive's place must not stop us.
    const FileHandle archiveFd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    if (!archiveFd || ::fstat(archiveFd.get(), &st) != 0)
        return ZipFailure{UnzipStatus::archiveNotFound,
                          "cannot open " + archive + ": " + std::strerror(errno), false};
    if (!S_ISREG(st.st_mode))
        return ZipFailure{UnzipStatus::archiveNotFound, archive + " is not a file", false};
    ::posix_fadvise(archiveFd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const FileHandle root(::open(folder.c_str(), folderFlags));
    if (!root)
        return folderFailure("cannot open", folder, errno);
    try
    {
        Unpacker unpacker(archiveFd.get(), root.get(), cancel, unpacked);
        return unpacker.run(static_cast<std::uint64_t>(st.st_size));
    }
    catch (const std::bad_alloc&)
    {
        return ZipFailure{UnzipStatus::noMemory, "out of memory", false};
    }
}
} // namespace OnlineInstaller::Core
