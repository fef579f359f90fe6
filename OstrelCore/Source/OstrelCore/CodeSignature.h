#pragma once

// The bundle signature: every entry of a bundle is listed in a manifest
// (Contents/_CodeSignature/CodeResources) and the manifest is signed with the maker's
// Ed25519 key (Contents/_CodeSignature/CodeSignature). Keys are PEM texts: private keys
// PKCS#8, public keys SubjectPublicKeyInfo, as `openssl genpkey -algorithm ed25519` makes.

#include "OstrelCore/FileHandle.h"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace OstrelCore::CodeSignature
{
// The folder inside a bundle that holds the signature; it is the one thing not sealed.
inline constexpr const char* signatureFolder = "Contents/_CodeSignature";
inline constexpr const char* manifestPath = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* signaturePath = "Contents/_CodeSignature/CodeSignature";

struct VerifyResult
{
    bool valid = false;
    // Why the bundle failed, one short line; empty when valid.
    std::string reason;
};

// The reason given when a check was cancelled through its cancel flag.
inline constexpr const char* cancelledReason = "cancelled";

// A sealed file the check hands over open (see verifyBundle): the descriptor reads the very
// file whose hash the check computed, whatever becomes of its name afterwards.
struct HeldFile
{
    std::string path;   // relative to the bundle folder, as in the manifest
    FileHandle file;    // empty unless the bundle verified and path is a sealed regular file
    std::string sha256; // the sealed digest of the file held
};

// Digests of files this program wrote itself and computed while writing them. A file found
// here by its identity is taken with the recorded digest instead of being read again; any
// other file is read and hashed.
class KnownDigests
{
public:
    virtual ~KnownDigests() = default;
    // The lowercase hex SHA-256 of the file with this status, when it is one whose digest was
    // recorded and it has not changed since.
    virtual std::optional<std::string> digestOf(const struct stat& file) const = 0;
};

// Checks the bundle against the given public key. Never throws. The bundle folder itself
// must not be a symbolic link. The manifest's signature is checked before anything the
// manifest says is used. Once *cancel turns true the check stops between files (or between
// blocks of a large one) with cancelledReason. Each file named in *hold is kept open as the
// check reads it and handed over when the bundle verifies. Files *known holds are not read.
[[nodiscard]] VerifyResult verifyBundle(const std::string& bundlePath,
                                        const std::string& publicKeyPem,
                                        const std::atomic<bool>* cancel = nullptr,
                                        std::vector<HeldFile>* hold = nullptr,
                                        const KnownDigests* known = nullptr);

// The lowercase hex SHA-256 of the whole file behind descriptor, read from its start
// whatever its offset; nothing when it cannot be read.
std::optional<std::string> sha256OfFile(int descriptor);

// Checks the bundle against the maker's key compiled into this build. Without one, every
// bundle fails with "no signing key is built in".
[[nodiscard]] VerifyResult verifyBundleWithMakerKey(const std::string& bundlePath,
                                                    const std::atomic<bool>* cancel = nullptr,
                                                    std::vector<HeldFile>* hold = nullptr);

// Seals every entry of the bundle and writes both signature files. Refuses, by throwing
// Kestrova::CException with the reason, a bundle that could not verify afterwards (an
// absolute or escaping link, a name holding a newline, a fifo, ...) or an unusable key.
void signBundle(const std::string& bundlePath, const std::string& privateKeyPem);

// The manifest text the bundle has on disk now, as signBundle would write it. Throws like
// signBundle.
std::string buildManifest(const std::string& bundlePath);

// The CodeSignature text for the exact manifest bytes. Throws Kestrova::CException when
// the key is not an Ed25519 private key.
std::string signManifest(const std::string& manifest, const std::string& privateKeyPem);

struct KeyPair
{
    std::string privateKeyPem;
    std::string publicKeyPem;
};

// A fresh Ed25519 key pair. Throws Kestrova::CException when OpenSSL fails.
KeyPair generateKeyPair();

// The public half of a private key. Throws Kestrova::CException for anything but an
// Ed25519 private key.
std::string publicKeyFromPrivate(const std::string& privateKeyPem);

// The key's identity as recorded in CodeSignature: lowercase hex SHA-256 of the DER
// SubjectPublicKeyInfo. Throws Kestrova::CException for anything but an Ed25519 public key.
std::string keyFingerprint(const std::string& publicKeyPem);

namespace Native
{
enum class EntryType
{
    File,
    Folder,
    Link
};

// One sealed entry; path is relative to the bundle folder, without a leading "/".
struct Entry
{
    std::string path;
    EntryType type = EntryType::File;
    std::string sha256;      // files: lowercase hex
    bool executable = false; // files: the owner's execute bit
    std::string target;      // links: the target text as stored
};

struct Scan
{
    // Why the bundle cannot be sealed as it stands; empty when the scan succeeded.
    std::string error;
    // Every entry except the signature folder and what it holds, sorted by path bytewise.
    std::vector<Entry> entries;
    // Names in the signature folder other than the two regular signature files.
    std::vector<std::string> signatureFolderExtras;
};

// The bundle folder for reading; followLink false refuses a link in its place. -1 with
// errno set on failure.
int openBundleFolder(const std::string& bundlePath, bool followLink);

// Walks the bundle without following any link, hashing files as streams. Once *cancel
// turns true the walk stops with the error cancelledReason. Files named in *hold are kept
// open (see HeldFile); on failure none is. Files *known holds are not read.
Scan scanBundleAt(int rootFd, const std::atomic<bool>* cancel = nullptr,
                  std::vector<HeldFile>* hold = nullptr, const KnownDigests* known = nullptr);
Scan scanBundle(const std::string& bundlePath, const std::atomic<bool>* cancel = nullptr);

enum class ReadStatus
{
    Ok,
    Missing, // absent, or not a regular file reached without links
    TooLarge,
    Failed
};

// Opens one file of the signature folder of the bundle at rootFd, refusing it when it is
// longer than maxBytes.
ReadStatus openSignatureFileAt(int rootFd, const char* name, size_t maxBytes, FileHandle& file);
// Reads what is there, at most size bytes; got 0 at the end.
ReadStatus readSome(int fd, char* into, size_t size, size_t& got);
// Reads one file of the signature folder, at most maxBytes long.
ReadStatus readSignatureFileAt(int rootFd, const char* name, size_t maxBytes, std::string& content);

// Creates the signature folder when missing and writes both files. Returns why it failed,
// or an empty text.
std::string writeSignatureFiles(const std::string& bundlePath, const std::string& manifest,
                                const std::string& signature);
// A path fit for a one-line reason: control bytes are written as %XX.
std::string displayPath(const std::string& path);
} // namespace Native
} // namespace OstrelCore::CodeSignature
