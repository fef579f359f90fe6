/*
 * Unpacks zip archives on Linux by making every entry through descriptors relative to the unpack
 * folder, in one of two ways. unpackZip reads a whole archive's directory and local headers first,
 * then has an EntryWriter make each entry in directory order. followZip runs a Follower that reads
 * local headers from the feed as bytes arrive and makes folders and 0644 files; settleFollowedZip
 * later matches those entries against the directory and has a writer settle their modes and links.
 * Each written file's identity and SHA-256 go into UnpackedFiles, which settle relies on to accept
 * only files this unpack wrote and that are unchanged since.
 */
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
#include <map>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
using OstrelCore::FileHandle;

// Large blocks keep the unpack near the speed of the disk; two of them are all it holds.
constexpr size_t blockSize = 1 << 20;
// O_NOFOLLOW with O_DIRECTORY makes opening a link or a file in a folder's place fail with ELOOP
// or ENOTDIR, so no step of a path is taken through a link.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A full disk or quota gives diskFull and every other errno gives formatError. inFolder is set so
// callers can tell this fault from a damaged archive.
ZipFailure folderFailure(const std::string& what, const std::string& name, int error)
{
    ZipFailure failed;
    failed.status =
        (error == ENOSPC || error == EDQUOT) ? UnzipStatus::diskFull : UnzipStatus::formatError;
    failed.reason = what + " " + name + ": " + std::strerror(error);
    failed.inFolder = true;
    return failed;
}

// Used for structure or entries the unpack will not take; inFolder stays false.
ZipFailure refused(std::string reason)
{
    return ZipFailure{UnzipStatus::severeFormatError, std::move(reason), false};
}

// Splits at the last slash. "a/b/c" gives {"a/b", "c"}, and "c" gives {"", "c"}, where the empty
// parent stands for the unpack folder.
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
    // Empty, absolute or NUL-carrying targets are refused outright; the rest is judged part by
    // part.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos)
        return false;
    // depth starts as the number of folders between the unpack folder and the link. For
    // "a/b/link", the parent "a/b" has one slash, plus one, giving 2.
    long depth = 0;
    for (char c : splitParent(path).first)
        depth += c == '/' ? 1 : 0;
    depth += splitParent(path).first.empty() ? 0 : 1;
    size_t start = 0;
    for (;;)
    {
        const size_t end = target.find('/', start);
        const std::string part = target.substr(start, end == std::string::npos ? end : end - start);
        // Each ".." climbs one folder and may never go below the unpack folder. From depth 2,
        // "../../x" reaches 0 and is kept, while "../../../x" reaches -1 and is refused. "." and
        // empty parts leave depth unchanged.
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

// Makes the entries of an archive under the unpack folder, through descriptors only.
class EntryWriter
{
public:
    EntryWriter(int rootFd, const std::atomic<bool>* cancel, UnpackedFiles* unpacked,
                size_t bufferSize)
        : rootFd(rootFd)
        , cancel(cancel)
        , unpacked(unpacked)
        , in(bufferSize)
        , out(bufferSize)
    {
    }

    // A null cancel never cancels.
    bool cancelled() const { return cancel != nullptr && cancel->load(); }

    // One digest context serves every file and writeFile reinitialises it for each one, so this
    // must run before the first file is written.
    ZipFailure startDigests()
    {
        ctx.reset(EVP_MD_CTX_new());
        if (!ctx)
            return ZipFailure{UnzipStatus::noMemory, "SHA-256 is not available", false};
        return {};
    }

    ZipFailure make(const ReadAt& read, const ZipEntry& entry)
    {
        switch (entry.type)
        {
        case ZipEntryType::folder:
            return makeFolder(entry);
        case ZipEntryType::file:
            return writeFile(read, entry);
        case ZipEntryType::link:
            return makeLink(read, entry);
        }
        return {};
    }

    // The folder at path (relative, "" for the unpack folder), made where missing; never
    // reached through a link.
    ZipFailure openFolder(const std::string& path, int& fd)
    {
        // The unpack folder itself is rootFd, which the caller owns.
        if (path.empty())
        {
            fd = rootFd;
            return {};
        }
        // The cached handle is reused when the same folder comes again. fd is borrowed from last
        // and stays valid only until a call for another folder replaces it.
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
            // Each part is opened under the one before it, never by full path, so a link planted
            // anywhere along the path cannot redirect the walk.
            FileHandle next(::openat(parent, part.c_str(), folderFlags));
            if (!next && errno == ENOENT)
            {
                // Folders are made owner-only. EEXIST means the folder appeared between openat and
                // mkdirat, and the reopen below then decides whether it is a folder.
                if (::mkdirat(parent, part.c_str(), S_IRWXU) != 0 && errno != EEXIST)
                    return folderFailure("cannot create", path.substr(0, end), errno);
                next.reset(::openat(parent, part.c_str(), folderFlags));
            }
            if (!next)
            {
                // With folderFlags, ELOOP or ENOTDIR means a link or a non-folder stands in the
                // path. In that case the archive is refused rather than the folder being blamed.
                if (errno == ELOOP || errno == ENOTDIR)
                    return refused("an entry leads through a file or link: " + path.substr(0, end));
                return folderFailure("cannot open", path.substr(0, end), errno);
            }
            current = std::move(next);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // Replacing last closes the previously cached folder.
        last = std::move(current);
        lastPath = path;
        fd = last.get();
        return {};
    }

    ZipFailure makeFolder(const ZipEntry& entry)
    {
        // A folder's name ends in "/"; dropping it leaves the path openFolder walks, creating
        // folders where missing.
        const std::string path = entry.name.substr(0, entry.name.size() - 1);
        int fd = -1;
        if (auto failed = openFolder(path, fd))
            return failed;
        // Always the owner's to enter and write, so that what follows can be unpacked and
        // the folder removed again.
        const mode_t mode = entry.hasMode ? ((entry.mode & 0755) | S_IRWXU) : 0755;
        // For an entry mode of 0575, (0575 & 0755) | 0700 gives 0755; without a mode the folder
        // gets 0755.
        if (::fchmod(fd, mode) != 0)
            return folderFailure("cannot set the mode of", path, errno);
        return {};
    }

    // Writes a file entry; with learnt, its sizes are read from its data (see readEntryData),
    // at most sizeLimit bytes of it.
    ZipFailure writeFile(const ReadAt& read, const ZipEntry& entry, EntryData* learnt = nullptr,
                         std::uint64_t sizeLimit = 0)
    {
        const auto [parent, name] = splitParent(entry.name);
        int parentFd = -1;
        if (auto failed = openFolder(parent, parentFd))
            return failed;
        // O_EXCL refuses any name already present, file or link, so a second entry of the same
        // name is caught as a duplicate. The file stays owner read-write until its data is
        // complete.
        const FileHandle file(::openat(parentFd, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       S_IRUSR | S_IWUSR));
        if (!file)
        {
            if (errno == EEXIST)
                return refused("two entries named " + entry.name);
            return folderFailure("cannot create", entry.name, errno);
        }
        // Reinitialising per file keeps bytes of the previous file out of this digest.
        if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
            return ZipFailure{UnzipStatus::noMemory, "SHA-256 failed on " + entry.name, false};

        // Each block is hashed before it is written, so the digest covers exactly what the file
        // receives. Short writes are continued and EINTR is retried.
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
        // With learnt null, the entry's known sizes and CRC are checked. Otherwise the stream is
        // read to its end under sizeLimit, and learnt is filled for the descriptor check.
        if (auto failed = readEntryData(read, entry, learnt, sizeLimit, in, out, sink,
                                        [this] { return cancelled(); }))
            return failed;

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1)
            return ZipFailure{UnzipStatus::noMemory, "SHA-256 failed on " + entry.name, false};
        // Beyond the owner's bits, only read and execute survive. An entry mode of 0777 gives
        // 0755, and 04755 gives 0755.
        const mode_t mode = entry.hasMode ? (entry.mode & 0755) : 0644;
        struct stat st
        {
        };
        // The stat is taken after fchmod because fchmod changes the change time; a stat recorded
        // earlier would never match the finished file in digestOf.
        if (::fchmod(file.get(), mode) != 0 || ::fstat(file.get(), &st) != 0)
            return folderFailure("cannot set the mode of", entry.name, errno);
        // The record is kept by device and inode with the lowercase hex digest, so the check after
        // the unpack can take it without reading the file again.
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
        // The link's data is its target text, gathered whole and checked against its known sizes
        // and CRC before anything is made.
        if (auto failed =
                unpackEntryData(read, entry, in, out, sink, [this] { return cancelled(); }))
            return failed;
        // The target is judged on its text before the link exists. The refused name, and whether
        // its target was absolute, go back to the caller.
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
        // symlinkat fails with EEXIST over any existing name, so a link never replaces an earlier
        // entry.
        if (::symlinkat(target.c_str(), parentFd, name.c_str()) != 0)
        {
            if (errno == EEXIST)
                return refused("two entries named " + entry.name);
            return folderFailure("cannot create", entry.name, errno);
        }
        return {};
    }

    // Gives an entry unpacked before the directory was known (as a folder or a file of mode
    // streamedFileMode) the form the directory gives it: its mode, and a link where the
    // directory says it is one.
    ZipFailure settle(const ZipEntry& entry)
    {
        // A folder without a mode keeps the 0755 it got while following. For one with a mode,
        // makeFolder reopens it and sets the directory's mode.
        if (entry.type == ZipEntryType::folder)
        {
            if (!entry.hasMode)
                return {};
            return makeFolder(entry);
        }
        const auto [parent, name] = splitParent(entry.name);
        int parentFd = -1;
        if (auto failed = openFolder(parent, parentFd))
            return failed;
        const mode_t mode = entry.hasMode ? (entry.mode & 0755) : 0644;
        // A plain file asking for the mode it already has needs no change.
        if (entry.type == ZipEntryType::file && mode == streamedFileMode)
            return {};

        // Only the file this unpack wrote, unchanged since, is taken.
        const FileHandle file(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        {
        };
        // O_NOFOLLOW makes a link now standing in the file's place fail to open, and O_NONBLOCK
        // keeps a fifo from blocking.
        if (!file || ::fstat(file.get(), &st) != 0)
            return folderFailure("cannot open", entry.name, errno);
        // digestOf matches only the same device, inode, size and change time as recorded, so a
        // file replaced, written to or re-moded since the follow is refused.
        if (!S_ISREG(st.st_mode) || !unpacked->digestOf(st))
            return refused("changed while unpacking: " + entry.name);

        if (entry.type == ZipEntryType::file)
        {
            const auto digest = unpacked->digestOf(st);
            // fchmod moves the change time, so the record is made again from the new stat with the
            // same digest. Without that, the file would no longer be known.
            if (::fchmod(file.get(), mode) != 0 || ::fstat(file.get(), &st) != 0)
                return folderFailure("cannot set the mode of", entry.name, errno);
            unpacked->add(st, *digest);
            return {};
        }

        // A link: what was written is its target.
        const std::string target =
            OstrelCore::readFromStart(file.get(), static_cast<size_t>(st.st_size));
        // A short read means the target could not be taken whole.
        if (target.size() != static_cast<size_t>(st.st_size))
            return folderFailure("cannot read", entry.name, errno);
        if (!staysInside(entry.name, target))
        {
            auto failed = refused("link leaves the unpack folder: " + entry.name);
            failed.refusedLink = entry.name;
            failed.absoluteLink = !target.empty() && target.front() == '/';
            return failed;
        }
        // The written file stops being known before it is removed, so no record remains for an
        // inode that is no longer an unpacked file.
        unpacked->forget(st);
        if (::unlinkat(parentFd, name.c_str(), 0) != 0)
            return folderFailure("cannot replace", entry.name, errno);
        if (::symlinkat(target.c_str(), parentFd, name.c_str()) != 0)
            return folderFailure("cannot create", entry.name, errno);
        return {};
    }

    // The mode a file unpacked before the directory is known gets; the directory may ask
    // for another.
    static constexpr mode_t streamedFileMode = 0644;

private:
    const int rootFd;
    const std::atomic<bool>* const cancel;
    UnpackedFiles* const unpacked;
    // These are the read and inflate buffers, bufferSize each, handed to readEntryData and
    // unpackEntryData.
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    // The SHA-256 context is set by startDigests and reused for every file.
    OstrelCore::OpenSsl::MdCtx ctx;
    // The folder the last entry went into: entries come grouped by folder.
    FileHandle last;
    std::string lastPath;
};

// Follows an archive as it arrives: entries are unpacked from their local headers as soon as
// their bytes are there.
class Follower
{
public:
    Follower(ArchiveFeed& feed, std::uint64_t generation, int rootFd,
             const std::atomic<bool>* cancel, UnpackedFiles& unpacked, std::uint64_t limit)
        : feed(feed)
        , generation(generation)
        , writer(rootFd, cancel, &unpacked, followBlockSize)
        , limit(limit)
    {
    }

    FollowedUnpack run()
    {
        FollowedUnpack result;
        result.generation = generation;
        // The feed's answers become ReadAt results. Bytes and end pass through, while a restart or
        // a stop is noted in the member flags and shows as -1 with ECANCELED, which makes the zip
        // reading fail on its way up.
        const ReadAt read = [this](std::uint64_t offset, unsigned char* into, size_t count)
        {
            size_t got = 0;
            switch (feed.read(generation, offset, into, count, &got))
            {
            case ArchiveFeed::Read::bytes:
                return static_cast<long long>(got);
            case ArchiveFeed::Read::end:
                return 0LL;
            case ArchiveFeed::Read::restart:
                restart = true;
                break;
            case ArchiveFeed::Read::stopped:
                stopped = true;
                break;
            }
            errno = ECANCELED;
            return -1LL;
        };
        // Any failure is classified by the flags rather than by its status: a restart wins over a
        // stop or cancel, and only a failure neither caused falls back with its reason. Entries
        // are dropped because only a complete follow hands them on.
        const auto outcome = [&](const ZipFailure& failed)
        {
            if (restart)
                result.outcome = FollowedUnpack::Outcome::restart;
            else if (stopped || writer.cancelled())
                result.outcome = FollowedUnpack::Outcome::stopped;
            else
            {
                result.outcome = FollowedUnpack::Outcome::fallback;
                result.reason = failed.reason;
            }
            result.entries.clear();
            return result;
        };
        if (auto failed = writer.startDigests())
            return outcome(failed);

        std::uint64_t offset = 0;
        std::uint64_t total = 0;
        // What the directory must hold to list the entries so far: no more entries are
        // made than a directory the unpack reads can list.
        std::uint64_t listing = 0;
        for (;;)
        {
            if (writer.cancelled())
                return outcome(ZipFailure{UnzipStatus::aborted, "cancelled", false});
            bool entryFollows = false;
            if (auto failed = isLocalHeaderAt(read, offset, entryFollows))
                return outcome(failed);
            // The directory, or anything else that is not a local header, ends the follow, and its
            // start is then offset.
            if (!entryFollows)
                break;
            LocalEntry local;
            if (auto failed = readLocalEntry(read, offset, local))
                return outcome(failed);
            auto& entry = local.entry;
            // Each directory entry will need its 46 fixed bytes plus the name. An entry named
            // "bin/tool" adds 54, and the sum may not pass largestZipDirectory.
            listing += zipDirectoryEntrySize + entry.name.size();
            if (listing > largestZipDirectory)
                return outcome(ZipFailure{UnzipStatus::severeFormatError,
                                          "more entries than a directory can list", false});
            // Known sizes are measured against what the limit leaves before anything is written.
            // Sizes that follow the data are bounded instead by passing what is left as
            // writeFile's sizeLimit.
            if (!local.sizesFollow && entry.size > limit - total)
                return outcome(ZipFailure{UnzipStatus::severeFormatError,
                                          "more unpacked bytes than allowed", false});
            if (entry.type == ZipEntryType::folder)
            {
                // The folder's own bytes (a deflate stream of nothing, at most) are checked
                // as a file's are, and go nowhere.
                if (local.sizesFollow || entry.packedSize > 0)
                    return outcome(ZipFailure{UnzipStatus::unsupported,
                                              "folder entry with data: " + entry.name, false});
                if (auto failed = writer.makeFolder(entry))
                    return outcome(failed);
            }
            else
            {
                EntryData learnt;
                if (auto failed = writer.writeFile(
                        read, entry, local.sizesFollow ? &learnt : nullptr, limit - total))
                    return outcome(failed);
                // The descriptor after the data is checked against what reading learnt, and it
                // sets the entry's CRC, sizes and endOffset used below.
                if (local.sizesFollow)
                    if (auto failed = readDataDescriptor(read, local, learnt))
                        return outcome(failed);
            }
            total += entry.size;
            // The next local header must start exactly where this entry and its descriptor end; no
            // gap is searched.
            offset = entry.endOffset;
            result.entries.push_back(std::move(entry));
        }
        result.outcome = FollowedUnpack::Outcome::unpacked;
        result.directoryOffset = offset;
        return result;
    }

private:
    // Smaller than after the download: the transfer's buffers are held meanwhile.
    static constexpr size_t followBlockSize = 256 * 1024;

    ArchiveFeed& feed;
    const std::uint64_t generation;
    EntryWriter writer;
    const std::uint64_t limit;
    // The read lambda sets these flags, and outcome reads them to tell a restart or a stop from a
    // fault in the archive.
    bool restart = false;
    bool stopped = false;
};
} // namespace

// pread is retried when a signal interrupts it. Any other result, whether a short count, 0 at the
// end or -1 with errno, is returned as is.
ReadAt readerOf(int fd)
{
    return [fd](std::uint64_t offset, unsigned char* into, size_t count)
    {
        for (;;)
        {
            const ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR)
                return static_cast<long long>(got);
        }
    };
}

void UnpackedFiles::add(const struct stat& file, std::string sha256)
{
    // A file added again under the same identity replaces its record, as settle does after
    // changing a mode.
    files[{file.st_dev, file.st_ino}] = Written{file.st_size, file.st_ctim, std::move(sha256)};
}

void UnpackedFiles::forget(const struct stat& file)
{
    files.erase({file.st_dev, file.st_ino});
}

std::optional<std::string> UnpackedFiles::digestOf(const struct stat& file) const
{
    const auto found = files.find({file.st_dev, file.st_ino});
    // A file is known only while device, inode, size and change time to the nanosecond all match
    // its record.
    if (found == files.end() || found->second.size != file.st_size ||
        found->second.changed.tv_sec != file.st_ctim.tv_sec ||
        found->second.changed.tv_nsec != file.st_ctim.tv_nsec)
        return std::nullopt;
    return found->second.sha256;
}

ZipFailure unpackZip(const std::string& archive, const std::string& folder,
                     const std::atomic<bool>* cancel, UnpackedFiles* unpacked)
{
    // A cancel that is already set stops before the archive is opened.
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

    // The unpack folder is opened with O_NOFOLLOW, so a link in its place is not entered; every
    // entry is made relative to this descriptor.
    const FileHandle root(::open(folder.c_str(), folderFlags));
    if (!root)
        return folderFailure("cannot open", folder, errno);
    try
    {
        const ReadAt read = readerOf(archiveFd.get());
        ZipArchive zip;
        // open reads the directory and every local header first, so a refused structure stops
        // before any entry is made. Faults met later leave what was already written.
        if (auto failed = zip.open(read, static_cast<std::uint64_t>(st.st_size)))
            return failed;
        // Two blocks of blockSize, a megabyte each, are held for the whole unpack.
        EntryWriter writer(root.get(), cancel, unpacked, blockSize);
        if (auto failed = writer.startDigests())
            return failed;
        // Entries are made in directory order, each after a cancel check.
        for (const auto& entry : zip.entries())
        {
            if (writer.cancelled())
                return ZipFailure{UnzipStatus::aborted, "cancelled", false};
            if (auto failed = writer.make(read, entry))
                return failed;
        }
        return {};
    }
    catch (const std::bad_alloc&)
    {
        // A failed allocation anywhere in reading or writing maps to unzip's noMemory status.
        return ZipFailure{UnzipStatus::noMemory, "out of memory", false};
    }
}

FollowedUnpack followZip(ArchiveFeed& feed, std::uint64_t generation, const std::string& folder,
                         std::uint64_t unpackedLimit, const std::atomic<bool>* cancel,
                         UnpackedFiles& unpacked)
{
    FollowedUnpack result;
    result.generation = generation;
    const FileHandle root(::open(folder.c_str(), folderFlags));
    // A folder that cannot be opened is not a stop; the archive is then unpacked in full once it
    // has arrived.
    if (!root)
    {
        result.outcome = FollowedUnpack::Outcome::fallback;
        result.reason = "cannot open " + folder + ": " + std::strerror(errno);
        return result;
    }
    try
    {
        Follower follower(feed, generation, root.get(), cancel, unpacked, unpackedLimit);
        return follower.run();
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory while following also falls back rather than failing.
        result.outcome = FollowedUnpack::Outcome::fallback;
        result.reason = "out of memory";
        return result;
    }
}

ZipFailure settleFollowedZip(int archiveFd, std::uint64_t archiveSize, const std::string& folder,
                             const FollowedUnpack& followed, UnpackedFiles& unpacked,
                             const std::atomic<bool>* cancel)
{
    try
    {
        // The directory, and every local header against it, as for any archive: what it
        // refuses is refused here with the same cause.
        ZipArchive zip;
        if (auto failed = zip.open(readerOf(archiveFd), archiveSize))
            return failed;

        // What was unpacked is exactly what the directory lists: entry by entry at the same
        // offsets, with the same names, flags, methods, CRCs and sizes.
        std::map<std::uint64_t, const ZipEntry*> listed;
        // Entries are keyed by header offset, so each directory entry must be claimed by exactly
        // one followed entry.
        for (const auto& entry : zip.entries())
            listed.emplace(entry.headerOffset, &entry);
        for (const auto& entry : followed.entries)
        {
            const auto found = listed.find(entry.headerOffset);
            if (found == listed.end())
                return refused("entry missing from the directory: " + entry.name);
            const ZipEntry& wanted = *found->second;
            // Type and mode are not compared because the follow could not know them; settle
            // applies them from the directory.
            if (wanted.name != entry.name || wanted.flags != entry.flags ||
                wanted.method != entry.method || wanted.crc != entry.crc ||
                wanted.packedSize != entry.packedSize || wanted.size != entry.size ||
                wanted.dataOffset != entry.dataOffset || wanted.endOffset != entry.endOffset)
                return refused("the directory disagrees with the unpacked entry: " + entry.name);
            listed.erase(found);
        }
        // Anything left in the map is a directory entry the follow never reached.
        if (!listed.empty())
            return refused("entry not unpacked: " + listed.begin()->second->name);
        // The follow ended where it found no local header, so a directory starting elsewhere means
        // there are bytes between the last entry and the directory.
        if (followed.directoryOffset != zip.directoryStart())
            return refused("bytes outside the entries before the directory");

        const FileHandle root(::open(folder.c_str(), folderFlags));
        if (!root)
            return folderFailure("cannot open", folder, errno);
        // The buffer size is 0 because settling reads no entry data through the writer's buffers.
        EntryWriter writer(root.get(), cancel, &unpacked, 0);
        // Entries are settled in directory order, with the modes and link types the directory
        // carries.
        for (const auto& entry : zip.entries())
        {
            if (writer.cancelled())
                return ZipFailure{UnzipStatus::aborted, "cancelled", false};
            if (auto failed = writer.settle(entry))
                return failed;
        }
        return {};
    }
    catch (const std::bad_alloc&)
    {
        return ZipFailure{UnzipStatus::noMemory, "out of memory", false};
    }
}
} // namespace OnlineInstaller::Core
