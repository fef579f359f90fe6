/*
 * Reads zip archives through a ReadAt callback, so the same code serves both a finished archive
 * and one still being written. ZipArchive::open finds the end record, and the zip64 records when a
 * field holds its all-ones mark. It then parses every directory entry, checking names, types,
 * methods and sizes. After that it walks the entries in offset order, matching each local header
 * and data descriptor against the directory, so that every byte before the directory belongs to
 * one entry. readLocalEntry and readDataDescriptor read an entry from its local header alone,
 * learning its sizes from the deflate stream. readEntryData passes an entry's bytes to a sink
 * block by block, checks length and CRC, and stops when cancelled.
 */
#include "InstallerCore/ZipArchive.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace OnlineInstaller::Core
{
namespace
{
// Record signatures, each compared with the first four bytes of a record read little-endian.
constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t directoryEntrySignature = 0x02014b50;
constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
// Sizes in bytes of each record's fixed part; names, extra fields and comments follow it.
constexpr size_t localHeaderSize = 30;
constexpr size_t directoryEntrySize = zipDirectoryEntrySize;
constexpr size_t endOfDirectorySize = 22;
constexpr size_t zip64LocatorSize = 20;
constexpr size_t zip64EndSize = 56;
// The end record's comment length is a 16-bit field, so the end record lies within the last 22 +
// 65535 bytes of the file.
constexpr size_t longestComment = 0xFFFF;
// Longer than any link target the system takes.
constexpr std::uint64_t longestLinkTarget = 4095;
// Flag bits that mark an entry as encrypted; an entry with either set is refused as unsupported.
constexpr std::uint16_t encryptedFlags = 0x0001 | 0x0040;
// Flag bit meaning the CRC and sizes follow the data in a descriptor, and the header may leave
// them at zero.
constexpr std::uint16_t descriptorFlag = 0x0008;
// Host value in the high byte of "version made by" under which the external attributes carry a
// Unix mode.
constexpr unsigned unixHost = 3;

// Builds the value from the last byte down, for count up to 8; for example, bytes {0x34, 0x12}
// give 0x1234.
std::uint64_t little(const unsigned char* bytes, size_t count)
{
    std::uint64_t value = 0;
    for (size_t i = count; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

ZipFailure failure(int status, std::string reason)
{
    return ZipFailure{status, std::move(reason)};
}

// All structural faults of the archive share the severeFormatError status, which callers map to a
// damaged archive.
ZipFailure damaged(std::string reason)
{
    return failure(UnzipStatus::severeFormatError, std::move(reason));
}

// Reads exactly count bytes, or says why not.
ZipFailure readExactly(const ReadAt& read, std::uint64_t offset, unsigned char* into, size_t count)
{
    // Short reads continue from where they stopped. A negative result reports errno's text as
    // archiveNotFound; zero reports unexpectedEnd, which is also what a file that has not yet
    // reached offset + count gives.
    size_t done = 0;
    while (done < count)
    {
        const long long got = read(offset + done, into + done, count - done);
        if (got < 0)
            return failure(UnzipStatus::archiveNotFound,
                           std::string("cannot read the archive: ") + std::strerror(errno));
        if (got == 0)
            return failure(UnzipStatus::unexpectedEnd, "the archive ends early");
        done += static_cast<size_t>(got);
    }
    return {};
}

// The zip64 extra field's values for the fields that hold their all-ones mark, in the
// order the format gives them. False when the field is missing or short.
bool readZip64Extra(const unsigned char* extra, size_t length,
                    std::initializer_list<std::uint64_t*> wanted)
{
    // Walks the extra field's records (2-byte id, 2-byte size, data). A record whose size runs
    // past the field ends the search as missing.
    for (size_t at = 0; at + 4 <= length;)
    {
        const auto id = little(extra + at, 2);
        const size_t size = little(extra + at + 2, 2);
        if (at + 4 + size > length)
            return false;
        // Only the zip64 record (id 1) is read. Values are taken 8 bytes each in the order of
        // wanted, so callers must pass them in the format's order: size, packed size, header
        // offset, disk.
        if (id == 0x0001)
        {
            size_t used = 0;
            for (auto* value : wanted)
            {
                if (used + 8 > size)
                    return false;
                *value = little(extra + at + 4 + used, 8);
                used += 8;
            }
            return true;
        }
        at += 4 + size;
    }
    // Without a zip64 record the field counts as found only when nothing was wanted.
    return wanted.size() == 0;
}

// A local header's own fields, as both the strict reading and the reading while the archive
// arrives take them.
struct LocalHeader
{
    bool found = false; // the bytes at the offset begin a local header
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    // CRC and sizes as the local header gives them; with a descriptor they may be zero.
    std::uint64_t crc = 0;
    std::uint64_t packedSize = 0;
    std::uint64_t size = 0;
    bool zip64 = false;        // it carries a zip64 field
    bool sizesMissing = false; // sizes marked for the zip64 field, which lacks them
    // The first byte of the entry's data, just past the name and the extra field.
    std::uint64_t dataOffset = 0;
};

ZipFailure readLocalHeaderAt(const ReadAt& read, std::uint64_t offset, LocalHeader& local)
{
    unsigned char header[localHeaderSize];
    if (auto failed = readExactly(read, offset, header, sizeof header))
        return failed;
    // A missing signature is not an error here; each caller decides through found what it means.
    local.found = little(header, 4) == localHeaderSignature;
    if (!local.found)
        return {};
    const size_t nameLength = little(header + 26, 2);
    const size_t extraLength = little(header + 28, 2);
    // Name and extra field are read in one call, straight after the fixed 30 bytes.
    std::vector<unsigned char> rest(nameLength + extraLength);
    if (!rest.empty())
        if (auto failed = readExactly(read, offset + localHeaderSize, rest.data(), rest.size()))
            return failed;
    local.name.assign(reinterpret_cast<const char*>(rest.data()), nameLength);
    local.flags = static_cast<std::uint16_t>(little(header + 6, 2));
    local.method = static_cast<std::uint16_t>(little(header + 8, 2));
    local.crc = little(header + 14, 4);
    local.packedSize = little(header + 18, 4);
    local.size = little(header + 22, 4);
    local.dataOffset = offset + localHeaderSize + nameLength + extraLength;
    const unsigned char* extra = rest.data() + nameLength;
    // zip64 records whether any zip64 record is present, whatever the sizes say.
    // readDataDescriptor uses it to choose 8-byte descriptor fields.
    for (size_t at = 0; at + 4 <= extraLength; at += 4 + little(extra + at + 2, 2))
        local.zip64 = local.zip64 || little(extra + at, 2) == 0x0001;
    // The zip64 values are read only when a 32-bit size holds the all-ones mark. Both are then
    // taken, size first, as the format orders them in a local header.
    if (local.packedSize == 0xFFFFFFFF || local.size == 0xFFFFFFFF)
        local.sizesMissing = !readZip64Extra(extra, extraLength, {&local.size, &local.packedSize});
    return {};
}

std::string withoutSlash(const std::string& name)
{
    return !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
}
} // namespace

// Accepts only a relative path of non-empty components, none "." or "..", with no NUL and no
// backslash; one trailing slash is allowed for a folder. For example, "a/b/" passes, while "a//b",
// "/a", "a/../b" and "a\b" fail.
bool isSafeEntryName(const std::string& name)
{
    const std::string path = withoutSlash(name);
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos ||
        path.find('\\') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;)
    {
        const size_t end = path.find('/', start);
        // For the last component, end is npos and substr takes the rest of the path.
        const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Reads the directory only, with no comparison against local headers, for an archive whose entries
// are read some other way.
ZipFailure ZipArchive::openDirectory(const ReadAt& read, std::uint64_t fileSize)
{
    list.clear();
    return readDirectory(read, fileSize);
}

ZipFailure ZipArchive::open(const ReadAt& read, std::uint64_t fileSize)
{
    list.clear();
    if (auto failed = readDirectory(read, fileSize))
        return failed;

    // Every byte before the directory belongs to exactly one entry, in order.
    std::vector<ZipEntry*> byOffset;
    byOffset.reserve(list.size());
    for (auto& entry : list)
        byOffset.push_back(&entry);
    // stable_sort keeps directory order among equal offsets, so a second entry at the same offset
    // fails as an overlap.
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const ZipEntry* a, const ZipEntry* b)
                     { return a->headerOffset < b->headerOffset; });
    // expected starts at 0, so the first entry must begin the file. For example, entries spanning
    // 0..120 and 120..300 pass, while a second entry at 110 overlaps and one at 130 leaves bytes
    // outside.
    std::uint64_t expected = 0;
    for (auto* entry : byOffset)
    {
        if (entry->headerOffset != expected)
            return damaged(entry->headerOffset < expected
                               ? "entries overlap at " + entry->name
                               : "bytes outside the entries before " + entry->name);
        // readLocalHeader sets endOffset, including any descriptor, and the next entry must start
        // exactly there.
        if (auto failed = readLocalHeader(read, *entry))
            return failed;
        expected = entry->endOffset;
    }
    if (expected != directoryOffset)
        return damaged(expected > directoryOffset
                           ? "an entry runs into the directory"
                           : "bytes outside the entries before the directory");
    return {};
}

ZipFailure ZipArchive::readDirectory(const ReadAt& read, std::uint64_t fileSize)
{
    if (fileSize < endOfDirectorySize)
        return failure(UnzipStatus::archiveNotFound, "not a zip archive");
    // Reads at most the last 22 + 65535 bytes, enough to hold an end record with the longest
    // comment.
    const size_t tailSize =
        static_cast<size_t>(std::min<std::uint64_t>(fileSize, endOfDirectorySize + longestComment));
    std::vector<unsigned char> tail(tailSize);
    if (auto failed = readExactly(read, fileSize - tailSize, tail.data(), tailSize))
        return failed;

    // The end record whose comment reaches exactly to the end of the file.
    std::optional<size_t> end;
    // Scans backward from the last place a whole record fits. Requiring the comment to reach
    // exactly to the file's end skips a signature that merely appears inside a comment. For
    // example, in a 1000-byte file with a 10-byte comment the record is found at 968.
    for (size_t at = tailSize - endOfDirectorySize + 1; at-- > 0;)
        if (little(&tail[at], 4) == endOfDirectorySignature &&
            at + endOfDirectorySize + little(&tail[at] + 20, 2) == tailSize)
        {
            end = at;
            break;
        }
    if (!end)
        return failure(UnzipStatus::archiveNotFound, "not a zip archive: no directory end record");
    const unsigned char* record = &tail[*end];
    const std::uint64_t endOffset = fileSize - tailSize + *end;
    std::uint64_t entries = little(record + 10, 2);
    std::uint64_t directorySize = little(record + 12, 4);
    directoryOffset = little(record + 16, 4);
    // Disk numbers must be zero and the two entry counts must agree, so split archives are
    // refused.
    if (little(record + 4, 2) != 0 || little(record + 6, 2) != 0 ||
        little(record + 8, 2) != entries)
        return failure(UnzipStatus::unsupported, "archives of several parts are not read");

    // The directory must end where the end record begins, unless zip64 moves that point below.
    std::uint64_t directoryEnd = endOffset;
    // Any field holding its all-ones mark means the real values are in the zip64 end record, found
    // through the locator just before the end record.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
    {
        unsigned char locator[zip64LocatorSize];
        if (endOffset < zip64LocatorSize)
            return damaged("zip64 locator missing");
        if (auto failed = readExactly(read, endOffset - zip64LocatorSize, locator, sizeof locator))
            return failed;
        // The locator must name disk 0 and a total of one disk.
        if (little(locator, 4) != zip64LocatorSignature || little(locator + 4, 4) != 0 ||
            little(locator + 16, 4) != 1)
            return damaged("zip64 locator missing");
        const std::uint64_t end64Offset = little(locator + 8, 8);
        unsigned char end64[zip64EndSize];
        // The zip64 end record must fit wholly between its offset and the locator; the first test
        // also keeps the subtraction from wrapping.
        if (end64Offset > endOffset - zip64LocatorSize ||
            endOffset - zip64LocatorSize - end64Offset < zip64EndSize)
            return damaged("zip64 end record misplaced");
        if (auto failed = readExactly(read, end64Offset, end64, sizeof end64))
            return failed;
        // Its own size counts from after the size field; nothing may follow it but the locator.
        if (little(end64, 4) != zip64EndSignature ||
            end64Offset + 12 + little(end64 + 4, 8) != endOffset - zip64LocatorSize)
            return damaged("zip64 end record misplaced");
        // The same split-archive checks as in the 32-bit record, on the zip64 fields.
        if (little(end64 + 16, 4) != 0 || little(end64 + 20, 4) != 0 ||
            little(end64 + 24, 8) != little(end64 + 32, 8))
            return failure(UnzipStatus::unsupported, "archives of several parts are not read");
        entries = little(end64 + 32, 8);
        directorySize = little(end64 + 40, 8);
        directoryOffset = little(end64 + 48, 8);
        // With zip64, the directory must end where the zip64 end record begins.
        directoryEnd = end64Offset;
    }
    // The directory must end exactly at directoryEnd. An offset beyond the file size means a file
    // still short and reports unexpectedEnd; any other mismatch is damage.
    if (directoryOffset > directoryEnd || directorySize != directoryEnd - directoryOffset)
        return directoryOffset > fileSize
                   ? failure(UnzipStatus::unexpectedEnd, "the archive ends early")
                   : damaged("the directory is not where its end record says");
    // Bounds the buffer allocated below before the directory is read.
    if (directorySize > largestZipDirectory)
        return damaged("the directory is too large");

    std::vector<unsigned char> directory(static_cast<size_t>(directorySize));
    if (!directory.empty())
        if (auto failed = readExactly(read, directoryOffset, directory.data(), directory.size()))
            return failed;

    size_t at = 0;
    // The entry count comes from the end record. Each entry's fixed part and lengths are checked
    // against the bytes that remain before any field is read.
    for (std::uint64_t i = 0; i < entries; ++i)
    {
        if (directory.size() - at < directoryEntrySize ||
            little(&directory[at], 4) != directoryEntrySignature)
            return damaged("the directory is damaged");
        const unsigned char* raw = &directory[at];
        const size_t nameLength = little(raw + 28, 2);
        const size_t extraLength = little(raw + 30, 2);
        const size_t commentLength = little(raw + 32, 2);
        if (directory.size() - at - directoryEntrySize < nameLength + extraLength + commentLength)
            return damaged("the directory is damaged");

        ZipEntry entry;
        entry.name.assign(reinterpret_cast<const char*>(raw + directoryEntrySize), nameLength);
        entry.flags = static_cast<std::uint16_t>(little(raw + 8, 2));
        entry.method = static_cast<std::uint16_t>(little(raw + 10, 2));
        entry.crc = static_cast<std::uint32_t>(little(raw + 16, 4));
        entry.packedSize = little(raw + 20, 4);
        entry.size = little(raw + 24, 4);
        entry.headerOffset = little(raw + 42, 4);
        std::uint64_t disk = little(raw + 34, 2);
        // Fields holding their all-ones mark are gathered in the format's order, so that
        // readZip64Extra reads exactly those from the zip64 record.
        std::vector<std::uint64_t*> wide;
        if (entry.size == 0xFFFFFFFF)
            wide.push_back(&entry.size);
        if (entry.packedSize == 0xFFFFFFFF)
            wide.push_back(&entry.packedSize);
        if (entry.headerOffset == 0xFFFFFFFF)
            wide.push_back(&entry.headerOffset);
        if (disk == 0xFFFF)
            wide.push_back(&disk);
        const unsigned char* extra = raw + directoryEntrySize + nameLength;
        bool found = true;
        // An initializer_list cannot be built from a vector at run time, so each count gets its
        // own call; at most four fields can be wide.
        switch (wide.size())
        {
        case 0:
            break;
        case 1:
            found = readZip64Extra(extra, extraLength, {wide[0]});
            break;
        case 2:
            found = readZip64Extra(extra, extraLength, {wide[0], wide[1]});
            break;
        case 3:
            found = readZip64Extra(extra, extraLength, {wide[0], wide[1], wide[2]});
            break;
        default:
            found = readZip64Extra(extra, extraLength, {wide[0], wide[1], wide[2], wide[3]});
            break;
        }
        if (!found)
            return damaged("zip64 sizes missing for " + entry.name);
        if (disk != 0)
            return failure(UnzipStatus::unsupported, "archives of several parts are not read");

        if ((entry.flags & encryptedFlags) != 0)
            return failure(UnzipStatus::unsupported, "encrypted entry: " + entry.name);
        // Only stored (method 0) and deflate entries are read.
        if (entry.method != 0 && entry.method != Z_DEFLATED)
            return failure(UnzipStatus::unsupported, "compression method " +
                                                         std::to_string(entry.method) + ": " +
                                                         entry.name);
        // A stored entry's packed and unpacked sizes are the same bytes, so they must agree.
        if (entry.method == 0 && entry.packedSize != entry.size)
            return damaged("stored entry with two sizes: " + entry.name);
        if (!isSafeEntryName(entry.name))
            return damaged("unsafe entry name: " + entry.name);

        // The name is non-empty here, since isSafeEntryName has refused an empty one.
        const bool slash = entry.name.back() == '/';
        // The high 16 bits of the external attributes hold a Unix mode only for a Unix host; a
        // zero value counts as no mode.
        const unsigned attributes = static_cast<unsigned>(little(raw + 38, 4) >> 16);
        entry.hasMode = (little(raw + 4, 2) >> 8) == unixHost && attributes != 0;
        entry.mode = entry.hasMode ? attributes & 07777 : 0;
        const unsigned format = entry.hasMode ? attributes & S_IFMT : 0;
        // The type comes from the mode when there is one, otherwise from a trailing slash.
        // Devices, fifos and sockets are refused.
        if (format == S_IFDIR || (format == 0 && slash))
            entry.type = ZipEntryType::folder;
        else if (format == S_IFLNK)
            entry.type = ZipEntryType::link;
        else if (format == S_IFREG || format == 0)
            entry.type = ZipEntryType::file;
        else
            return damaged("not a file, folder or link: " + entry.name);
        // A folder mode on a name without a slash, or a file or link mode on a name with one, is
        // refused.
        if (slash != (entry.type == ZipEntryType::folder))
            return damaged("entry type and name disagree: " + entry.name);
        if (entry.type == ZipEntryType::folder && entry.size != 0)
            return damaged("folder with content: " + entry.name);
        // A link's size is the length of its target, which must be between 1 and longestLinkTarget
        // bytes.
        if (entry.type == ZipEntryType::link && (entry.size == 0 || entry.size > longestLinkTarget))
            return damaged("link target of " + std::to_string(entry.size) +
                           " bytes: " + entry.name);

        list.push_back(std::move(entry));
        // Moves past the fixed part, name, extra field and comment to the next entry.
        at += directoryEntrySize + nameLength + extraLength + commentLength;
    }
    // Bytes left after the counted entries mean the entry count and the directory size disagree.
    if (at != directory.size())
        return damaged("bytes outside the entries in the directory");
    return {};
}

ZipFailure ZipArchive::readLocalHeader(const ReadAt& read, ZipEntry& entry)
{
    LocalHeader header;
    if (auto failed = readLocalHeaderAt(read, entry.headerOffset, header))
        return failed;
    if (!header.found)
        return damaged("local header missing: " + entry.name);
    // Name, flags and method must match the directory exactly; only the CRC and sizes may be
    // deferred.
    if (header.name != entry.name)
        return damaged("local header names another entry: " + entry.name);
    if (header.flags != entry.flags || header.method != entry.method)
        return damaged("local header disagrees with the directory: " + entry.name);
    if (header.sizesMissing)
        return damaged("zip64 sizes missing for " + entry.name);
    const bool deferred = (entry.flags & descriptorFlag) != 0;
    // With a descriptor the header may leave the values at zero; whatever it gives must agree.
    const auto agrees = [deferred](std::uint64_t local, std::uint64_t central)
    {
        return local == central || (deferred && local == 0);
    };
    if (!agrees(header.crc, entry.crc) || !agrees(header.packedSize, entry.packedSize) ||
        !agrees(header.size, entry.size))
        return damaged("local header disagrees with the directory: " + entry.name);

    // endOffset covers the data only at first; a descriptor, if any, is added below. The wrap test
    // catches a packed size that overflows.
    entry.dataOffset = header.dataOffset;
    entry.endOffset = entry.dataOffset + entry.packedSize;
    if (entry.endOffset < entry.dataOffset || entry.endOffset > directoryOffset)
        return damaged("entry runs into the directory: " + entry.name);
    if (!deferred)
        return {};

    // The descriptor: an optional signature, the CRC, then both sizes in 4 or 8 bytes. Where
    // both widths read alike (an empty entry), what follows it decides.
    unsigned char descriptor[28] = {};
    // Bytes between the data's end and the directory, where the descriptor must lie.
    const std::uint64_t room = directoryOffset - entry.endOffset;
    // Up to 28 bytes are read: a 4-byte signature, a 4-byte CRC and two 8-byte sizes.
    const size_t available = static_cast<size_t>(std::min<std::uint64_t>(sizeof descriptor, room));
    if (available > 0)
        if (auto failed = readExactly(read, entry.endOffset, descriptor, available))
            return failed;
    // The signature is optional, so its presence decides where the values start.
    const size_t signed_ = available >= 4 && little(descriptor, 4) == descriptorSignature ? 4 : 0;
    // Width 4 is tried first. For an empty entry, the 4-byte reading of a zeroed 8-byte descriptor
    // matches too, but the 4 bytes after it are zeros and not a signature, so unless it ends at
    // the directory, width 8 is taken.
    for (const size_t width : {size_t{4}, size_t{8}})
    {
        const size_t length = signed_ + 4 + 2 * width;
        if (length > available)
            continue;
        const unsigned char* at = descriptor + signed_;
        // A descriptor counts as followed when it ends exactly at the directory, or is followed by
        // a local header or a directory entry signature.
        const bool followed =
            length == room || (length + 4 <= available &&
                               (little(descriptor + length, 4) == localHeaderSignature ||
                                little(descriptor + length, 4) == directoryEntrySignature));
        if (followed && little(at, 4) == entry.crc && little(at + 4, width) == entry.packedSize &&
            little(at + 4 + width, width) == entry.size)
        {
            // The next entry must start after the descriptor.
            entry.endOffset += length;
            return {};
        }
    }
    return damaged("data descriptor disagrees with the directory: " + entry.name);
}

// Reports only whether the 4 bytes at offset begin a local header. Read failures pass through with
// isHeader left false.
ZipFailure isLocalHeaderAt(const ReadAt& read, std::uint64_t offset, bool& isHeader)
{
    unsigned char signature[4];
    isHeader = false;
    if (auto failed = readExactly(read, offset, signature, sizeof signature))
        return failed;
    isHeader = little(signature, 4) == localHeaderSignature;
    return {};
}

// Reads an entry from its local header alone, with no directory to compare against. The type is
// taken from a trailing slash only, since local headers carry no mode.
ZipFailure readLocalEntry(const ReadAt& read, std::uint64_t offset, LocalEntry& local)
{
    // Resets every field, so no value from a previous entry survives an early return.
    local = LocalEntry();
    ZipEntry& entry = local.entry;
    LocalHeader header;
    if (auto failed = readLocalHeaderAt(read, offset, header))
        return failed;
    if (!header.found)
        return damaged("local header missing");
    entry.name = header.name;
    entry.flags = header.flags;
    entry.method = header.method;
    entry.headerOffset = offset;
    entry.dataOffset = header.dataOffset;
    local.zip64 = header.zip64;
    if ((entry.flags & encryptedFlags) != 0)
        return failure(UnzipStatus::unsupported, "encrypted entry: " + entry.name);
    if (entry.method != 0 && entry.method != Z_DEFLATED)
        return failure(UnzipStatus::unsupported,
                       "compression method " + std::to_string(entry.method) + ": " + entry.name);
    if (!isSafeEntryName(entry.name))
        return damaged("unsafe entry name: " + entry.name);
    entry.type = entry.name.back() == '/' ? ZipEntryType::folder : ZipEntryType::file;

    // With a descriptor, the values in the header are not used.
    local.sizesFollow = (entry.flags & descriptorFlag) != 0;
    if (local.sizesFollow)
    {
        // Only a deflate stream tells where it ends.
        if (entry.method != Z_DEFLATED)
            return failure(UnzipStatus::unsupported,
                           "stored entry whose size follows its data: " + entry.name);
        // CRC, sizes and endOffset stay zero here. readEntryData learns them from the stream and
        // readDataDescriptor confirms them.
        return {};
    }
    if (header.sizesMissing)
        return damaged("zip64 sizes missing for " + entry.name);
    entry.crc = static_cast<std::uint32_t>(header.crc);
    entry.packedSize = header.packedSize;
    entry.size = header.size;
    if (entry.method == 0 && entry.packedSize != entry.size)
        return damaged("stored entry with two sizes: " + entry.name);
    if (entry.type == ZipEntryType::folder && entry.size != 0)
        return damaged("folder with content: " + entry.name);
    // The wrap test catches a packed size large enough to overflow the offset.
    entry.endOffset = entry.dataOffset + entry.packedSize;
    if (entry.endOffset < entry.dataOffset)
        return damaged("entry runs past the end: " + entry.name);
    return {};
}

// The descriptor begins right after the packed bytes the inflate used. Its width depends on
// whether the local header had a zip64 record; with zip64 and a signature it is 4 + 4 + 16 = 24
// bytes, the whole buffer.
ZipFailure readDataDescriptor(const ReadAt& read, LocalEntry& local, const EntryData& learnt)
{
    ZipEntry& entry = local.entry;
    const std::uint64_t at = entry.dataOffset + learnt.packedSize;
    const size_t width = local.zip64 ? 8 : 4;
    unsigned char descriptor[24];
    // The first 4 bytes show whether a signature is present, and so how many bytes remain.
    if (auto failed = readExactly(read, at, descriptor, 4))
        return failed;
    const size_t signature = little(descriptor, 4) == descriptorSignature ? 4 : 0;
    const size_t length = signature + 4 + 2 * width;
    if (auto failed = readExactly(read, at + 4, descriptor + 4, length - 4))
        return failed;
    const unsigned char* values = descriptor + signature;
    if (little(values, 4) != learnt.crc || little(values + 4, width) != learnt.packedSize ||
        little(values + 4 + width, width) != learnt.size)
        return damaged("data descriptor disagrees with the data: " + entry.name);
    // Learnt values are recorded only after the descriptor agrees with them, and endOffset points
    // past the descriptor, where the next entry starts.
    entry.crc = learnt.crc;
    entry.packedSize = learnt.packedSize;
    entry.size = learnt.size;
    entry.endOffset = at + length;
    return {};
}

ZipFailure unpackEntryData(const ReadAt& read, const ZipEntry& entry,
                           std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                           const std::function<ZipFailure(const unsigned char*, size_t)>& sink,
                           const std::function<bool()>& cancelled)
{
    return readEntryData(read, entry, nullptr, 0, in, out, sink, cancelled);
}

ZipFailure readEntryData(const ReadAt& read, const ZipEntry& entry, EntryData* learnt,
                         std::uint64_t sizeLimit, std::vector<unsigned char>& in,
                         std::vector<unsigned char>& out,
                         const std::function<ZipFailure(const unsigned char*, size_t)>& sink,
                         const std::function<bool()>& cancelled)
{
    // known means the entry holds the sizes. When learnt is given, output is bounded by sizeLimit
    // instead of entry.size, and the sizes found are reported back.
    const bool known = learnt == nullptr;
    const std::uint64_t largest = known ? entry.size : sizeLimit;
    const auto longer = [&entry, known]
    {
        return failure(UnzipStatus::formatError,
                       (known ? "longer than announced: " : "longer than allowed: ") + entry.name);
    };
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t offset = entry.dataOffset;
    // Unknown sizes: a deflate stream, read until it ends.
    std::uint64_t left = known ? entry.packedSize : UINT64_MAX;
    std::uint64_t produced = 0;

    z_stream stream{};
    const bool deflated = entry.method == Z_DEFLATED;
    if (!known && !deflated)
        return failure(UnzipStatus::unsupported, "stored entry of unknown size: " + entry.name);
    // Negative window bits select raw deflate data with no zlib header, as zip stores it.
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return failure(UnzipStatus::noMemory, "cannot start inflating " + entry.name);
    // inflateEnd runs on every return once inflateInit2 has succeeded.
    struct StreamEnd
    {
        z_stream* stream;
        ~StreamEnd()
        {
            if (stream != nullptr)
                inflateEnd(stream);
        }
    } streamEnd{deflated ? &stream : nullptr};

    // A stored entry has no stream end to wait for; its loop ends when left reaches zero.
    bool ended = !deflated;
    while (left > 0 || (deflated && !ended))
    {
        if (cancelled && cancelled())
            return failure(UnzipStatus::aborted, "cancelled");
        // take is the smaller of what is left and the input buffer; with left at UINT64_MAX it is
        // the whole buffer.
        size_t take = static_cast<size_t>(std::min<std::uint64_t>(left, in.size()));
        if (take > 0)
        {
            // What has arrived is used at once: the archive may still be arriving.
            const long long got = read(offset, in.data(), take);
            if (got < 0)
                return failure(UnzipStatus::archiveNotFound,
                               std::string("cannot read the archive: ") + std::strerror(errno));
            if (got == 0)
                return failure(UnzipStatus::unexpectedEnd, "the archive ends early");
            // A read may return less than asked; only what came is counted and used.
            take = static_cast<size_t>(got);
        }
        offset += take;
        // UINT64_MAX marks an unknown length and is never reduced.
        if (left != UINT64_MAX)
            left -= take;
        // Stored data goes to the sink as read. Its total is bounded by packedSize, which the
        // directory check made equal to size.
        if (!deflated)
        {
            crc = crc32_z(crc, in.data(), take);
            produced += take;
            if (auto failed = sink(in.data(), take))
                return failed;
            continue;
        }
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(take);
        do
        {
            // A block of input may inflate to a thousand blocks of output.
            if (cancelled && cancelled())
                return failure(UnzipStatus::aborted, "cancelled");
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible with these buffers, not damage; the
            // check further down decides whether it means a cut stream.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                return failure(result == Z_MEM_ERROR ? UnzipStatus::noMemory
                                                     : UnzipStatus::formatError,
                               "damaged deflate data: " + entry.name);
            const size_t made = out.size() - stream.avail_out;
            // Written as largest - produced so the sum cannot overflow. For example, with largest
            // 100 and produced 90, a block of 11 bytes fails.
            if (made > largest - produced)
                return longer();
            produced += made;
            crc = crc32_z(crc, out.data(), made);
            if (made > 0)
                if (auto failed = sink(out.data(), made))
                    return failed;
            if (result == Z_STREAM_END)
            {
                ended = true;
                break;
            }
            // No progress, with all input used and nothing left to read, means the deflate data is
            // cut short.
            if (result == Z_BUF_ERROR && stream.avail_in == 0 && left == 0)
                return failure(UnzipStatus::formatError, "deflate data ends early: " + entry.name);
        } while (stream.avail_in > 0 || stream.avail_out == 0);
        if (ended && !known)
        {
            // offset minus the unused input gives the end of the deflate data. For example, with
            // data from 1000, offset 1512 after the reads, and avail_in 12, the packed size is
            // 500.
            learnt->packedSize = offset - stream.avail_in - entry.dataOffset;
            learnt->size = produced;
            learnt->crc = static_cast<std::uint32_t>(crc);
            return {};
        }
        // With known sizes, input left over after the stream ends means the packed size runs past
        // the stream.
        if (ended && (stream.avail_in > 0 || left > 0))
            return longer();
    }
    // Both totals are checked against the entry only at the end, after every block has gone to the
    // sink.
    if (produced != entry.size)
        return failure(UnzipStatus::formatError, "shorter than announced: " + entry.name);
    if (crc != entry.crc)
        return failure(UnzipStatus::formatError, "bad CRC: " + entry.name);
    return {};
}
} // namespace OnlineInstaller::Core
