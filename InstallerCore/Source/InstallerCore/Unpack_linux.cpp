/*
 * Clears the unpack folder and makes it afresh, private to the user. It also takes group and other
 * write permission from what was unpacked, and reads a bundle's Info.plist. Each public function
 * first opens one folder with O_NOFOLLOW: the unpack folder's parent, the folder itself, or the
 * bundle. All later work is relative to that descriptor, through openat, fstatat, fchmodat,
 * unlinkat and mkdirat, so a link in place of an entry is handled as a link and not entered.
 * removeEntry and restrictFolder recurse with one open descriptor per level, capped at maxDepth.
 * Failures in removal, creation and restriction become a FlowError of kind unpackFolder that names
 * the step, the path and strerror's text.
 */
#include "InstallerCore/Unpack.h"

#include "InstallerCore/FailureCause.h"

#include <Kestrova/Log.h>
#include <OstrelCore/FileHandle.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
using OstrelCore::FileHandle;

// Deeper than any installer; each level holds one descriptor open.
constexpr int maxDepth = 256;

// The message reads "<what> <path>: <error text>". The error is passed in rather than read from
// errno because callers may make other calls first; openUnpackFolderParent saves errno before its
// lstat.
[[noreturn]] void folderFailure(const char* what, const std::string& path, int error)
{
    FailureCause cause;
    cause.kind = FailureKind::unpackFolder;
    throw FlowError(
        Kestrova::Log::formatStringMessage("%s %s: %s", what, path.c_str(), std::strerror(error)),
        cause);
}

// Used for refusals with no system error behind them; the message is kept as given, under the same
// unpackFolder kind.
[[noreturn]] void folderRefusal(const std::string& message)
{
    FailureCause cause;
    cause.kind = FailureKind::unpackFolder;
    throw FlowError(message, cause);
}

// Deleter for the DIR stream in listNames. closedir also closes the duplicated descriptor that
// fdopendir took over.
struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder at fd, without "." and "..". False with errno on failure.
bool listNames(int fd, std::vector<std::string>& names)
{
    // fdopendir takes over the descriptor it is given, and closedir later closes it. A duplicate
    // is handed over so that the caller's fd stays open for the unlinkat or fchmodat calls that
    // follow.
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir)
    {
        // fdopendir did not take listFd, so it is closed here. errno is saved around close so the
        // caller sees fdopendir's error.
        const int error = errno;
        ::close(listFd);
        errno = error;
        return false;
    }
    // readdir returns null both at the end and on error. Clearing errno before each call tells the
    // two apart: nonzero errno after the loop means a failed read.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    return errno == 0;
}

// The folder name in parentFd, opened without following a link. When it cannot be read or
// entered, the owner's rights are given back first (an archive may make folders read-only).
FileHandle openFolderForRemoval(int parentFd, const std::string& name)
{
    // Only an EACCES open leads to giving the owner rwx through the parent, followed by one retry.
    // Other errors are returned with errno for removeEntry to report.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileHandle folder(::openat(parentFd, name.c_str(), flags));
    if (!folder && errno == EACCES && ::fchmodat(parentFd, name.c_str(), S_IRWXU, 0) == 0)
        folder.reset(::openat(parentFd, name.c_str(), flags));
    if (!folder)
        return folder;
    struct stat st
    {
    };
    // Once the folder is open, a mode missing any owner bit gets them added, with special bits
    // kept, so its entries can be listed and unlinked. For example, 0555 becomes 0755. A failure
    // here is not reported; a later list or unlink reports it.
    if (::fstat(folder.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU);
    return folder;
}

// Removes name in parentFd with everything in it. A link is removed as a link.
void removeEntry(int parentFd, const std::string& name, const std::string& path, int depth)
{
    struct stat st
    {
    };
    // With AT_SYMLINK_NOFOLLOW a link to a folder is not S_ISDIR, so it is unlinked as a file and
    // its target is left alone. An entry already gone counts as removed.
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return;
        folderFailure("cannot remove", path, errno);
    }
    if (S_ISDIR(st.st_mode))
    {
        // depth is 0 for the unpack folder itself. Folders down to depth maxDepth are entered; one
        // deeper fails with ELOOP, which bounds both recursion and open descriptors.
        if (depth > maxDepth)
            folderFailure("cannot remove", path, ELOOP);
        const FileHandle folder = openFolderForRemoval(parentFd, name);
        if (!folder)
            folderFailure("cannot remove", path, errno);
        // All names are collected before any is removed, so the directory stream is never read
        // while entries are being deleted from it.
        std::vector<std::string> names;
        if (!listNames(folder.get(), names))
            folderFailure("cannot remove", path, errno);
        for (const auto& child : names)
            removeEntry(folder.get(), child, path + "/" + child, depth + 1);
    }
    // A folder is removed with AT_REMOVEDIR only after its contents have gone. ENOENT is accepted
    // here as well, for an entry that vanished after fstatat.
    if (::unlinkat(parentFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
        folderFailure("cannot remove", path, errno);
}

// Takes group and other write from everything in the folder at fd.
void restrictFolder(int fd, const std::string& path, int depth)
{
    // Depth counts from 0 at the folder opened by restrictUnpackedFiles, with the same cap as
    // removal.
    if (depth > maxDepth)
        folderFailure("cannot restrict", path, ELOOP);
    std::vector<std::string> names;
    if (!listNames(fd, names))
        folderFailure("cannot restrict", path, errno);
    for (const auto& name : names)
    {
        const std::string childPath = path + "/" + name;
        struct stat st
        {
        };
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            folderFailure("cannot restrict", childPath, errno);
        // Links are skipped: fchmodat with flag 0 would follow them and change their target.
        if (S_ISLNK(st.st_mode))
            continue;
        // Only modes with group or other write are changed, and other bits are kept; for example,
        // 0775 becomes 0755. A folder's own mode is restricted before it is entered.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            ::fchmodat(fd, name.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH), 0) != 0)
            folderFailure("cannot restrict", childPath, errno);
        if (S_ISDIR(st.st_mode))
        {
            // Opened with O_NOFOLLOW and O_DIRECTORY, so if the entry is no longer a folder by
            // now, the open fails and the whole restriction fails.
            const FileHandle child(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child)
                folderFailure("cannot restrict", childPath, errno);
            restrictFolder(child.get(), childPath, depth + 1);
        }
    }
}

// Splits into {parent, name}. The parent is "." for a bare name and "/" for a name directly under
// the root; for example, "/a/b/zip" gives {"/a/b", "zip"}.
std::pair<std::string, std::string> splitLast(const std::string& text)
{
    const auto slash = text.rfind('/');
    if (slash == std::string::npos)
        return {".", text};
    return {slash == 0 ? std::string("/") : text.substr(0, slash), text.substr(slash + 1)};
}

// The unpack folder's parent, opened without following a link, and the folder's name in it.
std::pair<FileHandle, std::string> openUnpackFolderParent(const Kestrova::Filesystem::path& folder)
{
    const auto [parent, name] = splitLast(folder.string());
    // The cache folder was made by us; a link in its place would turn the clean-up into
    // deletes in a folder of someone's choosing.
    FileHandle parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // If the open failed, errno is saved before lstat, which may change it. lstat only chooses the
    // message: a link gives a refusal, anything else reports the open's own error.
    if (!parentFd)
    {
        struct stat st
        {
        };
        const int error = errno;
        if (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            folderRefusal("the unpack folder's parent is a symbolic link: " + parent);
        folderFailure("cannot open", parent, error);
    }
    return {std::move(parentFd), name};
}
} // namespace

// The whole removal goes through the parent's descriptor. A folder that is already missing is not
// an error, since removeEntry returns on ENOENT.
void discardUnpackFolder(const Kestrova::Filesystem::path& folder)
{
    const auto [parentFd, name] = openUnpackFolderParent(folder);
    removeEntry(parentFd.get(), name, folder.string(), 0);
}

void prepareUnpackFolder(const Kestrova::Filesystem::path& folder)
{
    const auto [parentFd, name] = openUnpackFolderParent(folder);
    // Clearing first means no file from an earlier unpack can remain in the new folder.
    removeEntry(parentFd.get(), name, folder.string(), 0);
    struct stat st
    {
    };
    // Anything still standing at the name after the removal is reported as EEXIST and never
    // reused.
    if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        folderFailure("cannot remove", folder.string(), EEXIST);

    // mkdirat also fails with EEXIST if something appears at the name in between, so an existing
    // entry is never adopted as the folder.
    if (::mkdirat(parentFd.get(), name.c_str(), S_IRWXU) != 0)
        folderFailure("cannot create", folder.string(), errno);
    // mkdir leaves what the umask allows; make sure of the result.
    if (::fchmodat(parentFd.get(), name.c_str(), S_IRWXU, 0) != 0 ||
        ::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        folderFailure("cannot create", folder.string(), errno);
    // Last check on what was made: it must be a folder, with mode exactly 0700 and no special
    // bits, owned by the effective user. Anything else fails with EPERM.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != S_IRWXU || st.st_uid != ::geteuid())
        folderFailure("cannot make private", folder.string(), EPERM);
}

std::optional<std::string> readInfoPlistNoLinks(const Kestrova::Filesystem::path& appPath,
                                                size_t maxBytes)
{
    constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Each level is opened relative to the one before, with O_NOFOLLOW. A failed open at any level
    // skips the later opens and ends in nullopt.
    const FileHandle app(::open(appPath.c_str(), folderFlags));
    const FileHandle contents(app ? ::openat(app.get(), "Contents", folderFlags) : -1);
    // O_NONBLOCK: a fifo in its place must not stop us.
    const FileHandle plist(contents ? ::openat(contents.get(), "Info.plist",
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                    : -1);
    struct stat st
    {
    };
    // Type and size come from fstat on the opened descriptor, so the checks apply to the very file
    // that is read. A size above maxBytes gives nullopt, not a shortened read.
    if (!plist || ::fstat(plist.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > maxBytes)
        return std::nullopt;
    return OstrelCore::readFromStart(plist.get(), static_cast<size_t>(st.st_size));
}

void restrictUnpackedFiles(const Kestrova::Filesystem::path& folder)
{
    // Only what lies under the root is restricted; restrictFolder changes the modes of children,
    // and the root keeps the 0700 given by prepareUnpackFolder.
    const FileHandle root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        folderFailure("cannot restrict", folder.string(), errno);
    restrictFolder(root.get(), folder.string(), 0);
}
} // namespace OnlineInstaller::Core
