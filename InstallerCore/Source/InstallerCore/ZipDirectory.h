#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace OnlineInstaller::Core
{
// What a zip archive's own central directory says about it, read before anything of it is
// unpacked.
struct ZipDirectory
{
    std::int64_t entries = 0;
    // The sum of the unpacked sizes the directory announces for its entries.
    std::int64_t unpackedBytes = 0;
};

// Reads the central directory (zip64 included) as the unpack does; nothing when the file is
// not a zip archive or the unpack would refuse its directory.
std::optional<ZipDirectory> readZipDirectory(const std::string& archivePath);

// Refuses, before the unpack, an archive whose announced unpacked size does not fit the free
// space of folder (with spareBytes to spare) or is larger than unpackedLimit: throws a
// FlowError that names the figures. An archive whose directory cannot be read is left to
// the unpack, which reports it as damaged.
void checkArchiveFits(const std::string& archivePath, const std::string& folder,
                      std::int64_t unpackedLimit, std::int64_t spareBytes);
} // namespace OnlineInstaller::Core
