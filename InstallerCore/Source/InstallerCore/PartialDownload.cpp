/*
 * Keeps a resumable download's state on disk: the bytes received so far in the partial file, and a
 * three-line record of the address, total length and validator they came from. resumePoint reads
 * the record and checks it against the address and the partial file's current length. saveRecord
 * replaces the record by writing a temporary file and renaming it over the old one. complete
 * renames the partial file to the archive and only then drops the record, while discard removes
 * both.
 */
#include "PartialDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace OnlineInstaller::Core
{
namespace
{
// One "key value" line per field; values never hold a line break.
bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// Only a regular file counts. A missing path, a directory or a failed stat all give nothing, which
// resumePoint treats as having no partial file.
std::optional<std::int64_t> fileLength(const std::string& path)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}
} // namespace

PartialDownload::PartialDownload(std::string archivePath)
    : archive(std::move(archivePath))
    , partial(archive + ".partial")
    , record(archive + ".partial.record")
{
}

std::optional<PartialRecord> PartialDownload::loadRecord() const
{
    std::ifstream in(record);
    if (!in)
        return std::nullopt;
    PartialRecord values;
    // All three keys must appear with a usable value. A key that appears again overrides the
    // earlier one, and a line with no blank or with an unknown key is skipped.
    bool hasAddress = false, hasTotal = false, hasValidator = false;
    std::string line;
    while (std::getline(in, line))
    {
        const auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const auto key = line.substr(0, space);
        const auto value = line.substr(space + 1);
        if (key == "address")
        {
            values.address = value;
            hasAddress = true;
        }
        else if (key == "total")
        {
            try
            {
                size_t used = 0;
                values.totalLength = std::stoll(value, &used);
                // used must cover the whole value, so "100x" is rejected even though stoll reads
                // 100. stoll throws on text with no number or with one out of range, which the
                // catch turns into a missing total.
                hasTotal = used == value.size() && values.totalLength > 0;
            }
            catch (const std::exception&)
            {
                hasTotal = false;
            }
        }
        else if (key == "validator")
        {
            values.validator = value;
            hasValidator = !value.empty();
        }
    }
    if (!hasAddress || !hasTotal || !hasValidator)
        return std::nullopt;
    return values;
}

std::optional<ResumePoint> PartialDownload::resumePoint(const std::string& address) const
{
    auto values = loadRecord();
    if (!values || values->address != address)
        return std::nullopt;
    const auto length = fileLength(partial);
    // A partial file as long as the whole is not trusted either: it never became the archive.
    if (!length || *length <= 0 || *length >= values->totalLength)
        return std::nullopt;
    return ResumePoint{*length, std::move(*values)};
}

std::optional<std::int64_t> PartialDownload::resumableFrom(const std::string& address) const
{
    if (const auto point = resumePoint(address))
        return point->from;
    return std::nullopt;
}

bool PartialDownload::saveRecord(const PartialRecord& values) const
{
    // These are the same checks loadRecord makes when reading, so a record written here reads
    // back. A line break would split a value into a line of its own.
    if (holdsLineBreak(values.address) || holdsLineBreak(values.validator) ||
        values.validator.empty() || values.totalLength <= 0)
        return false;
    const std::string temporary = record + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "address " << values.address << "\n"
            << "total " << values.totalLength << "\n"
            << "validator " << values.validator << "\n";
        out.flush();
        // Flushing makes write errors show in the stream state before the file is closed at the
        // end of the block.
        if (!out)
        {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), record.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void PartialDownload::forgetRecord() const
{
    ::unlink(record.c_str());
}

void PartialDownload::discard() const
{
    ::unlink(partial.c_str());
    forgetRecord();
}

bool PartialDownload::complete() const
{
    // The record is removed only after the rename succeeds. On failure both the partial file and
    // its record stay, so the download can still resume.
    if (std::rename(partial.c_str(), archive.c_str()) != 0)
        return false;
    forgetRecord();
    return true;
}
} // namespace OnlineInstaller::Core
