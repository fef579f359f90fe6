#pragma once

// A strict reader of the zip archives installers come in: stored and deflated entries,
// zip64 sizes, nothing encrypted. It reads the central directory, checks each entry's local
// header against it, and requires the entries, the directory and its end records to cover
// the file exactly, without gaps or overlaps; anything else is refused with a reason rather
// than read leniently.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace OnlineInstaller::Core
{
// The exit statuses unzip documents, for the cases where our reading meets them. A failed
// unpack is reported with one of these, as unzip's own status used to be.
namespace UnzipStatus
{
inline constexpr int ok = 0;
inline constexpr int formatError = 2;       // damaged entry data: CRC, sizes, deflate stream
inline constexpr int severeFormatError = 3; // damaged or refused structure and entries
inline constexpr int noMemory = 4;
inline constexpr int archiveNotFound = 9; // missing, unreadable, or no zip directory at all
inline constexpr int diskFull = 50;
inline constexpr int unexpectedEnd = 51; // the archive ends inside what it announces
inline constexpr int aborted = 80;       // cancelled
inline constexpr int unsupported = 81;   // a compression method or encryption we do not read
} // namespace UnzipStatus

// The largest directory read: about a million entries.
inline constexpr std::uint64_t largestZipDirectory = 64u << 20;
// A directory entry's fixed part, before its name.
inline constexpr std::uint64_t zipDirectoryEntrySize = 46;

struct ZipFailure
{
    int status = UnzipStatus::ok;
    std::string reason;
    // The fault is in the folder written to (full, not writable), not in the archive.
    bool inFolder = false;
    // A link refused for its target: its entry name, and whether the target is absolute.
    std::string refusedLink;
    bool absoluteLink = false;
    explicit operator bool() const { return status != UnzipStatus::ok; }
};

enum class ZipEntryType
{
    file,
    folder,
    link
};

struct ZipEntry
{
    std::string name; // as stored; a folder's ends in "/"
    ZipEntryType type = ZipEntryType::file;
    unsigned mode = 0;       // permission bits the entry carries (0 when it carries none)
    bool hasMode = false;    // made on a Unix host, with its mode in the attributes
    std::uint16_t flags = 0; // general purpose flags
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t packedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t headerOffset = 0; // of the local header
    std::uint64_t dataOffset = 0;   // of the data, once the local header has been read
    std::uint64_t endOffset = 0;    // after the data and its descriptor
};

// Reads at most count bytes at offset; the number read, or -1 with errno set.
using ReadAt = std::function<long long(std::uint64_t offset, unsigned char* into, size_t count)>;

class ZipArchive
{
public:
    // Reads the directory of an archive of fileSize bytes and every local header.
    ZipFailure open(const ReadAt& read, std::uint64_t fileSize);
    // Reads the directory alone: what it announces, before any entry is read.
    ZipFailure openDirectory(const ReadAt& read, std::uint64_t fileSize);

    const std::vector<ZipEntry>& entries() const { return list; }
    // Where the directory begins, after the last entry.
    std::uint64_t directoryStart() const { return directoryOffset; }

private:
    ZipFailure readDirectory(const ReadAt& read, std::uint64_t fileSize);
    ZipFailure readLocalHeader(const ReadAt& read, ZipEntry& entry);

    std::vector<ZipEntry> list;
    std::uint64_t directoryOffset = 0;
};

// Unpacks one entry's data into sink, checking its size and CRC; sink gets blocks of at most
// the buffer's size and returns a failure to stop. cancelled is asked between blocks.
ZipFailure unpackEntryData(const ReadAt& read, const ZipEntry& entry,
                           std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                           const std::function<ZipFailure(const unsigned char*, size_t)>& sink,
                           const std::function<bool()>& cancelled);

// What reading an entry's data to its end learnt, where its sizes were not known before.
struct EntryData
{
    std::uint64_t packedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// As unpackEntryData. With learnt, the entry's sizes and CRC are not known beforehand (a
// deflate stream followed by a data descriptor): the stream is read to its end, at most
// sizeLimit bytes of it unpacked, and what it came to is put in *learnt for the caller to
// check against the descriptor. Reads take what has arrived: read may return fewer bytes
// than asked for.
ZipFailure readEntryData(const ReadAt& read, const ZipEntry& entry, EntryData* learnt,
                         std::uint64_t sizeLimit, std::vector<unsigned char>& in,
                         std::vector<unsigned char>& out,
                         const std::function<ZipFailure(const unsigned char*, size_t)>& sink,
                         const std::function<bool()>& cancelled);

// An entry as its local header alone tells it, for an unpack that follows the archive from
// its first byte, before the directory has arrived.
struct LocalEntry
{
    // Name, flags, method, the offsets of header and data; CRC and sizes unless they follow
    // the data. type is folder for a name that ends in "/", else file: only the directory
    // says which entries are links, and what modes they carry.
    ZipEntry entry;
    bool sizesFollow = false; // a data descriptor follows the data
    bool zip64 = false;       // the header carries zip64 sizes: so does its descriptor
};

// Whether the bytes at offset begin a local header; false at the directory, or at anything
// else that is not an entry.
ZipFailure isLocalHeaderAt(const ReadAt& read, std::uint64_t offset, bool& isHeader);

// Reads the local header at offset. Fails, with a reason, for anything outside what can be
// unpacked before the directory is known: encryption, methods other than stored and deflate,
// a stored entry whose size follows its data, and every name isSafeEntryName refuses.
ZipFailure readLocalEntry(const ReadAt& read, std::uint64_t offset, LocalEntry& local);

// Reads the data descriptor after an entry's data (local.entry.dataOffset + what the data
// took) and checks it against what reading the data learnt; sets the entry's CRC, sizes and
// endOffset.
ZipFailure readDataDescriptor(const ReadAt& read, LocalEntry& local, const EntryData& learnt);

// Whether a stored name is one the unpack accepts: relative, no "." or ".." or empty parts,
// no backslash or NUL. A folder's name ends in "/".
bool isSafeEntryName(const std::string& name);
} // namespace OnlineInstaller::Core
