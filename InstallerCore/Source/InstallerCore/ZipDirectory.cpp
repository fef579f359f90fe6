/*
 * Reads a zip archive's central directory through the same ZipArchive reader the unpack uses, and
 * turns what it announces into a refusal before anything is unpacked. readZipDirectory opens the
 * file, requires a regular file and sums the unpacked sizes of the entries. checkArchiveFits
 * compares that sum with a fixed limit and with the folder's free space, and throws a FlowError
 * whose FailureCause carries the figures.
 */
#include "ZipDirectory.h"

#include "DiskSpace.h"
#include "FailureCause.h"
#include "ZipExtract.h"

#include <OstrelCore/FileHandle.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

namespace OnlineInstaller::Core
{
std::optional<ZipDirectory> readZipDirectory(const std::string& archivePath)
{
    const OstrelCore::FileHandle file(
        ::open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    // O_NONBLOCK keeps a fifo in the archive's place from blocking the open, and only a regular
    // file is read.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    ZipArchive archive;
    if (archive.openDirectory(readerOf(file.get()), static_cast<std::uint64_t>(st.st_size)))
        return std::nullopt;
    ZipDirectory summary;
    for (const auto& entry : archive.entries())
    {
        // The check comes before the addition so the total cannot overflow int64. With 9,000 bytes
        // already summed, any size above INT64_MAX − 9,000 gives nothing rather than a wrapped
        // total.
        if (entry.size > static_cast<std::uint64_t>(INT64_MAX - summary.unpackedBytes))
            return std::nullopt;
        summary.unpackedBytes += static_cast<std::int64_t>(entry.size);
        ++summary.entries;
    }
    return summary;
}

void checkArchiveFits(const std::string& archivePath, const std::string& folder,
                      std::int64_t unpackedLimit, std::int64_t spareBytes)
{
    const auto directory = readZipDirectory(archivePath);
    // With no figures there is nothing to check, and the unpack fails on the same directory with
    // its own status.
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
    // When the free space cannot be learnt, only the limit applies. spareBytes adds to the
    // announced size, so 10 MB announced with 1 MB spare needs 11 MB free.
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
