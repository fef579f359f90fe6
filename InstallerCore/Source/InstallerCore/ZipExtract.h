#pragma once

// Unpacks a zip archive inside this program: every entry is created through descriptors
// under the unpack folder (never through a link, never over an existing name), and every
// file's SHA-256 is computed as it is written, so that the check after the unpack need not
// read the files again.

#include "InstallerCore/ZipArchive.h"

#include <OstrelCore/CodeSignature.h>

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>

namespace OnlineInstaller::Core
{
// The files an unpack wrote, by identity, with the digest of what was written. A file that
// has been written to, truncated or had its mode changed since has another change time, and
// is not known any more.
class UnpackedFiles : public OstrelCore::CodeSignature::KnownDigests
{
public:
    void add(const struct stat& file, std::string sha256);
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
} // namespace OnlineInstaller::Core
