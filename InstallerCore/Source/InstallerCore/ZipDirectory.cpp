#include "ZipDirectory.h"

#include "DiskSpace.h"
#include "FailureCause.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t directoryEntrySignature = 0x02014b50;
constexpr size_t endOfDirectorySize = 22;
constexpr size_t longestComment = 0xFFFF;

std::uint64_t little(const unsigned char* bytes, size_t count)
{
    std::uint64_t value = 0;
    for (size_t i = count; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

bool readAt(std::ifstream& in, std::uint64_t offset, unsigned char* into, size_t count)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
    return static_cast<size_t>(in.gcount()) == count;
}
} // namespace

std::optional<ZipDirectory> readZipDirectory(const std::string& archivePath)
{
    std::ifstream in(archivePath, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto fileSize = static_cast<std::uint64_t>(in.tellg());
    if (fileSize < endOfDirectorySize)
        return std::nullopt;

    // The end record sits at the very end, before a comment of at most 64 KiB.
    const size_t tailSize =
        static_cast<size_t>(std::min<std::uint64_t>(fileSize, endOfDirectorySize + longestComment));
    std::vector<unsigned char> tail(tailSize);
    if (!readAt(in, fileSize - tailSize, tail.data(), tailSize))
        return std::nullopt;
    std::optional<size_t> end;
    for (size_t at = tailSize - endOfDirectorySize + 1; at-- > 0;)
        if (little(&tail[at], 4) == endOfDirectorySignature)
        {
            end = at;
            break;
        }
    if (!end)
        return std::nullopt;
    const unsigned char* record = &tail[*end];
    const std::uint64_t endOffset = fileSize - tailSize + *end;
    std::uint64_t entries = little(record + 10, 2);
    std::uint64_t directorySize = little(record + 12, 4);
    std::uint64_t directoryOffset = little(record + 16, 4);

    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
    {
        unsigned char locator[20];
        if (endOffset < sizeof locator ||
            !readAt(in, endOffset - sizeof locator, locator, sizeof locator) ||
            little(locator, 4) != zip64LocatorSignature)
            return std::nullopt;
        unsigned char end64[56];
        if (!readAt(in, little(locator + 8, 8), end64, sizeof end64) ||
            little(end64, 4) != zip64EndSignature)
            return std::nullopt;
        entries = little(end64 + 32, 8);
        directorySize = little(end64 + 40, 8);
        directoryOffset = little(end64 + 48, 8);
    }
    // A directory of 64 MiB lists about a million entries; anything larger is not read.
    if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset ||
        directorySize > 64 * 1024 * 1024)
        return std::nullopt;

    std::vector<unsigned char> directory(static_cast<size_t>(directorySize));
    if (directorySize > 0 && !readAt(in, directoryOffset, directory.data(), directory.size()))
        return std::nullopt;

    ZipDirectory summary;
    size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i)
    {
        if (directory.size() - at < 46 || little(&directory[at], 4) != directoryEntrySignature)
            return std::nullopt;
        const unsigned char* entry = &directory[at];
        std::uint64_t unpacked = little(entry + 24, 4);
        const size_t nameLength = little(entry + 28, 2);
        const size_t extraLength = little(entry + 30, 2);
        const size_t commentLength = little(entry + 32, 2);
        if (directory.size() - at - 46 < nameLength + extraLength + commentLength)
            return std::nullopt;
        if (unpacked == 0xFFFFFFFF)
        {
            // The zip64 extra field holds the real size first.
            const unsigned char* extra = entry + 46 + nameLength;
            bool found = false;
            for (size_t e = 0; e + 4 <= extraLength;)
            {
                const auto id = little(extra + e, 2);
                const auto size = little(extra + e + 2, 2);
                if (e + 4 + size > extraLength)
                    break;
                if (id == 0x0001 && size >= 8)
                {
                    unpacked = little(extra + e + 4, 8);
                    found = true;
                    break;
                }
                e += 4 + size;
            }
            if (!found)
                return std::nullopt;
        }
        if (unpacked > static_cast<std::uint64_t>(INT64_MAX - summary.unpackedBytes))
            return std::nullopt;
        summary.unpackedBytes += static_cast<std::int64_t>(unpacked);
        ++summary.entries;
        at += 46 + nameLength + extraLength + commentLength;
    }
    return summary;
}

void checkArchiveFits(const std::string& archivePath, const std::string& folder,
                      std::int64_t unpackedLimit, std::int64_t spareBytes)
{
    const auto directory = readZipDirectory(archivePath);
    if (!directory)
        return;
    if (directory->unpackedBytes > unpackedLimit)
    {
        FailureCause cause;
        cause.kind = FailureKind::tooLarge;
        throw FlowError("the archive announces " + std::to_string(directory->unpackedBytes) +
                            " bytes unpacked, more than the limit of " +
                            std::to_string(unpackedLimit) + " bytes",
                        cause);
    }
    const auto available = freeBytes(folder);
    if (available && directory->unpackedBytes + spareBytes > *available)
    {
        FailureCause cause;
        cause.kind = FailureKind::diskSpace;
        cause.bytesNeeded = directory->unpackedBytes + spareBytes;
        cause.bytesFree = *available;
        throw FlowError("not enough disk space to unpack the installer in " + folder + ": " +
                            std::to_string(cause.bytesNeeded) + " bytes needed, " +
                            std::to_string(cause.bytesFree) + " bytes free",
                        cause);
    }
}
} // namespace OnlineInstaller::Core
