#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace OnlineInstaller::Core
{
// What the server said about the archive whose first bytes are in the partial file: enough
// to ask for the rest and to know whether the rest still belongs to the same file.
struct PartialRecord
{
    std::string address;
    std::int64_t totalLength = -1;
    // A strong ETag (quotes included), else a Last-Modified date.
    std::string validator;
};

// Where a download carries on, and what the bytes before that belong to.
struct ResumePoint
{
    std::int64_t from = 0;
    PartialRecord record;
};

// The archive being downloaded: "<archive>.partial" beside it holds the bytes so far, and
// "<archive>.partial.record" what they belong to. The archive itself appears, by a rename,
// only once the partial file is complete.
class PartialDownload
{
public:
    explicit PartialDownload(std::string archivePath);

    const std::string& archivePath() const { return archive; }
    const std::string& partialPath() const { return partial; }
    const std::string& recordPath() const { return record; }

    // Where a download of address can carry on: the partial file's length when the record
    // names the same address, a total and a validator, and the file is not longer than the
    // total; else nothing (start from byte 0).
    std::optional<std::int64_t> resumableFrom(const std::string& address) const;
    // The same, with the record it was judged by (read once).
    std::optional<ResumePoint> resumePoint(const std::string& address) const;
    std::optional<PartialRecord> loadRecord() const;

    // Written beside the partial file and renamed into place, so a crash leaves the old
    // record or the new one. False when it could not be written.
    [[nodiscard]] bool saveRecord(const PartialRecord& values) const;
    void forgetRecord() const;

    // Removes the partial file and its record.
    void discard() const;
    // Renames the partial file to the archive and removes the record.
    [[nodiscard]] bool complete() const;

private:
    std::string archive;
    std::string partial;
    std::string record;
};
} // namespace OnlineInstaller::Core
