#pragma once

// Unpacks a zip archive inside this program: every entry is created through descriptors
// under the unpack folder (never through a link, never over an existing name), and every
// file's SHA-256 is computed as it is written, so that the check after the unpack need not
// read the files again.

#include "InstallerCore/ArchiveFeed.h"
#include "InstallerCore/ZipArchive.h"

#include <OstrelCore/CodeSignature.h>

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace OnlineInstaller::Core
{
// Reads an archive through its descriptor, as unpackZip does.
ReadAt readerOf(int fd);

// The files an unpack wrote, by identity, with the digest of what was written. A file that
// has been written to, truncated or had its mode changed since has another change time, and
// is not known any more.
class UnpackedFiles : public OstrelCore::CodeSignature::KnownDigests
{
public:
    void add(const struct stat& file, std::string sha256);
    void forget(const struct stat& file);
    std::optional<std::string> digestOf(const struct stat& file) const override;
    size_t size() const { return files.size(); }

private:
    struct Written
    {
        off_t size = 0;
        struct timespec changed
        {
        };
        std::string sha256;
    };
    std::map<std::pair<dev_t, ino_t>, Written> files;
};

// Unpacks archive into folder, which must exist. Files get the owner's permission bits the
// entry carries without set-id bits, group or other write (0644 when it carries none);
// folders are the owner's to enter and write. Links are made only with relative targets that
// do not climb above folder. Stops at the first fault, with unzip's status for it (see
// UnzipStatus); what was written so far stays. *unpacked, when given, learns every file.
ZipFailure unpackZip(const std::string& archive, const std::string& folder,
                     const std::atomic<bool>* cancel = nullptr, UnpackedFiles* unpacked = nullptr);

// What following an archive as it arrived came to.
struct FollowedUnpack
{
    enum class Outcome
    {
        unpacked, // every entry up to the directory
        fallback, // something outside what can be unpacked before the directory is known
        restart,  // the transfer started the file again: begin anew
        stopped,  // the transfer failed, or the unpack was told to stop
    };
    Outcome outcome = Outcome::stopped;
    // Why it fell back, for the log.
    std::string reason;
    // Unpacked, in the archive's order, as their local headers gave them.
    std::vector<ZipEntry> entries;
    // Where the entries ended: the directory must start there.
    std::uint64_t directoryOffset = 0;
    std::uint64_t generation = 0;
};

// Unpacks the archive the feed brings into folder (which must exist and be empty) while it
// arrives: each entry from its local header, as soon as its bytes are there, through
// descriptors as unpackZip does, hashing as it writes. Files get 0644 and no entry is made a
// link yet: only the directory at the archive's end says which are links and what modes
// they carry (see settleFollowedZip). Stops at the directory, after at most unpackedLimit
// unpacked bytes. Anything it cannot take ends it with fallback: the archive is then to be
// unpacked once it is whole, as any other.
FollowedUnpack followZip(ArchiveFeed& feed, std::uint64_t generation, const std::string& folder,
                         std::uint64_t unpackedLimit, const std::atomic<bool>* cancel,
                         UnpackedFiles& unpacked);

// Once the archive is whole: reads its directory and every local header strictly (as
// unpackZip does), refuses it unless what followZip unpacked is exactly what the directory
// lists (same entries at the same offsets, same names, flags, methods, CRCs and sizes, and
// nothing between the entries and the directory), then gives the entries the modes the
// directory gives them and makes its links, with the limits unpackZip applies.
ZipFailure settleFollowedZip(int archiveFd, std::uint64_t archiveSize, const std::string& folder,
                             const FollowedUnpack& followed, UnpackedFiles& unpacked,
                             const std::atomic<bool>* cancel = nullptr);
} // namespace OnlineInstaller::Core
