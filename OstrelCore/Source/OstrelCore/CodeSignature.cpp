/*
 * Seals a bundle folder with an Ed25519 signature over a text manifest, and checks such a seal.
 * Signing scans the bundle, refuses links that climb out of it, writes one escaped line per entry
 * and stores that manifest beside a short signature text naming the key by fingerprint. Verifying
 * reads both files through one descriptor of the bundle folder, matches the fingerprint, rescans
 * the bundle and walks the manifest lines against the scanned entries in path order, with
 * ManifestCheck keeping the merge position between lines. A small manifest has its signature
 * checked before the scan; a large one is checked line by line as it streams, and its signature at
 * the end. Signing failures throw Kestrova::CException, while verification reports a VerifyResult
 * with a reason.
 */
#include "OstrelCore/CodeSignature.h"

#include "OstrelCore/Hex.h"
#include "OstrelCore/OpenSslHandles.h"

#include <Kestrova/CException.h>
#include <Kestrova/Log.h>
#include <OstrelBuildSettings.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <memory>
#include <unordered_map>
#include <vector>

namespace OstrelCore::CodeSignature
{
namespace
{
using Native::Entry;
using Native::EntryType;

// The first manifest line; ManifestCheck refuses any manifest whose first line differs.
constexpr const char* kManifestHeader = "ostrel-code-resources 1";
// First of the lines parseSignature accepts; the whole signature text is about 230 bytes: this
// header, "key " with 64 hex digits and "ed25519 " with 128, each followed by a newline.
constexpr const char* kSignatureHeader = "ostrel-code-signature 1";
// Ed25519 signs the whole message at once, so the manifest bytes are held in memory until
// the signature is checked; this bounds them (about half a million entries). The lines are
// checked against the bundle as they are read, so a manifest that does not describe the
// bundle on disk is refused at its first wrong line, long before this size.
constexpr size_t kMaxManifestBytes = 64u << 20;
// Longer than any line a real bundle gives: a path of the deepest folders we walk, every
// byte escaped, or a link target of PATH_MAX bytes escaped.
constexpr size_t kMaxManifestLineBytes = 1u << 20;
// Block size for readManifest; a line may span blocks, so checkLines resumes where the previous
// block's last whole line ended.
constexpr size_t kManifestReadBytes = 64u << 10;
// A manifest up to this size (about eighty thousand entries) is read whole and its signature
// checked before any line of it is used; a larger one is checked line by line as it is read,
// so that a hostile one costs a line, not its size, and its signature is checked at its end.
constexpr size_t kSignatureFirstBytes = 8u << 20;
// Far above the roughly 230 bytes a signature text written by serializeSignature holds.
constexpr size_t kMaxSignatureBytes = 4096;
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

using OpenSsl::Bio;
using OpenSsl::MdCtx;
using OpenSsl::Pkey;

// The reason is passed through "%s", so a "%" in a path shown in the reason is never read as a
// format directive.
[[noreturn]] void fail(const std::string& reason)
{
    throw Kestrova::CException(Kestrova::Log::formatStringMessage("%s", reason.c_str()),
                               Kestrova::kErrorCode);
}

// OpenSSL keeps failures in a per-thread queue; leave nothing behind for unrelated callers.
struct ErrorQueueGuard
{
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

// A PEM with a passphrase must fail, not prompt on the terminal.
int refusePassphrase(char*, int, int, void*)
{
    // Returning -1 reports that no passphrase could be had, so reading an encrypted PEM fails with
    // no key.
    return -1;
}

Bio memoryBio(const std::string& text)
{
    // BIO_new_mem_buf reads text's bytes in place without copying, so text must outlive the BIO;
    // the callers keep the PEM alive for the whole read.
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool isEd25519(const EVP_PKEY* key)
{
    // Keys of any other algorithm, such as RSA or EC, are treated as unreadable.
    return key != nullptr && EVP_PKEY_is_a(key, "ED25519") == 1;
}

// Null for anything that is not an Ed25519 public key in PEM; the guard clears whatever OpenSSL
// queued while failing.
Pkey readPublicKey(const std::string& pem)
{
    ErrorQueueGuard guard;
    Bio bio = memoryBio(pem);
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refusePassphrase, nullptr));
    // A key of another algorithm is freed here by Pkey and null is returned instead.
    return isEd25519(key.get()) ? std::move(key) : nullptr;
}

// As readPublicKey, for an unencrypted Ed25519 private key.
Pkey readPrivateKey(const std::string& pem)
{
    ErrorQueueGuard guard;
    Bio bio = memoryBio(pem);
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
    return isEd25519(key.get()) ? std::move(key) : nullptr;
}

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer points into the BIO's own buffer, so the bytes are copied out before the BIO's
    // owner frees it.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string toHex(const unsigned char* data, size_t size)
{
    return Hex::lower(data, size);
}

// An odd length returns false before out is touched; a bad digit returns false with out holding
// the bytes decoded so far.
bool fromLowerHex(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2)
    {
        const int high = Hex::digitValue(text[i], false);
        const int low = Hex::digitValue(text[i + 1], false);
        if (high < 0 || low < 0)
            return false;
        // Example: "a7" gives 10 << 4 | 7, the byte 0xA7.
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

std::string fingerprintOf(EVP_PKEY* key)
{
    ErrorQueueGuard guard;
    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates der itself when handed a pointer to null; nothing is allocated when it
    // fails, and on success der is freed below before any hash failure throws.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        fail("cannot encode the public key");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const int ok =
        EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (ok != 1)
        fail("cannot hash the public key");
    // This hex text is the fingerprint written after "key " and compared by verify, so it must
    // stay the 64 lowercase digits parseSignature accepts.
    return toHex(digest, digestLength);
}

// ---- Manifest text ----------------------------------------------------------------------

// Length of the valid UTF-8 sequence at p (2 to 4 bytes), or 0.
size_t utf8SequenceLength(const unsigned char* p, size_t remaining)
{
    size_t length = 0;
    unsigned int value = 0;
    // C0 and C1 could only start overlong two-byte forms and F5 upward would pass U+10FFFF, so
    // those lead bytes are refused at once.
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
    {
        length = 2;
        value = p[0] & 0x1Fu;
    }
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
    {
        length = 3;
        value = p[0] & 0x0Fu;
    }
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
    {
        length = 4;
        value = p[0] & 0x07u;
    }
    else
    {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (remaining < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (p[i] & 0x3Fu);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800,
    // a surrogate.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    // Example: F4 90 80 80 decodes to 0x110000, beyond the last code point.
    if (overlong || surrogate || value > 0x10FFFF)
        return 0;
    return length;
}

// Names may hold any byte but "/" and NUL. Spaces, "%", control bytes and bytes that are not
// UTF-8 become %XX, so that fields split on single spaces and the text stays UTF-8.
std::string encodeToken(const std::string& raw)
{
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    for (size_t i = 0; i < raw.size();)
    {
        const unsigned char byte = bytes[i];
        if (byte >= 0x80)
        {
            // A whole valid multibyte character is copied as is; a stray high byte falls through
            // and is escaped on its own.
            if (const size_t length = utf8SequenceLength(bytes + i, raw.size() - i); length > 0)
            {
                out.append(raw, i, length);
                i += length;
                continue;
            }
        }
        // decodeToken reads escapes back with uppercase digits only, and parseLine demands the
        // exact re-encoded text, so this function alone decides which bytes appear escaped in a
        // valid line.
        if (byte <= 0x20 || byte == 0x7F || byte == '%' || byte >= 0x80)
            Hex::appendPercentEscaped(out, byte);
        else
        {
            out += static_cast<char>(byte);
        }
        ++i;
    }
    return out;
}

// Accepts any byte unescaped, even a space or a raw high byte; parseLine relies on its round-trip
// comparison to refuse those.
bool decodeToken(const std::string& token, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < token.size(); ++i)
    {
        if (token[i] != '%')
        {
            out += token[i];
            continue;
        }
        // An escape needs two characters after the "%", so i + 2 must still be inside the token.
        if (i + 2 >= token.size())
            return false;
        // Uppercase hex only: "%2f" fails while "%2F" decodes.
        auto upper = [](char c) -> int
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int high = upper(token[i + 1]);
        const int low = upper(token[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

std::string display(const std::string& path)
{
    return Native::displayPath(path);
}

// One manifest line, without its newline.
std::string serializeLine(const Entry& entry)
{
    std::string text;
    // Fields are joined by single spaces; escaping keeps spaces out of the path and target, so
    // split on ' ' recovers every field. Example: "file", 64 hex digits, "x", then the escaped
    // path.
    switch (entry.type)
    {
    case EntryType::Folder:
        text = "dir ";
        break;
    case EntryType::File:
        text = "file " + entry.sha256 + (entry.executable ? " x " : " - ");
        break;
    case EntryType::Link:
        text = "link " + encodeToken(entry.target) + " ";
        break;
    }
    return text + encodeToken(entry.path);
}

// Entries go out in the order given; verification demands strictly increasing paths, so only a
// list sorted by path yields a manifest that can verify.
std::string serializeManifest(const std::vector<Entry>& entries)
{
    std::string text = kManifestHeader;
    text += '\n';
    for (const auto& entry : entries)
    {
        text += serializeLine(entry);
        text += '\n';
    }
    return text;
}

// Keeps empty parts: "a//b" gives "a", "", "b", and "" gives a single empty part; callers rely on
// this to catch doubled, leading and trailing separators.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find(separator, start);
        if (end == std::string::npos)
        {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A sealable path is relative with no empty, "." or ".." component; a leading "/" gives an empty
// first part and is refused.
bool isSealablePath(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos ||
        path.find('\n') != std::string::npos)
        return false;
    for (const auto& part : split(path, '/'))
        if (part.empty() || part == "." || part == "..")
            return false;
    // The signature folder itself and everything under it are excluded, while a sibling whose name
    // merely begins with the folder's name passes because the prefix compared ends in "/".
    const std::string folder = signatureFolder;
    return path != folder && path.compare(0, folder.size() + 1, folder + "/") != 0;
}

bool isLowerHex(const std::string& text, size_t length)
{
    std::vector<unsigned char> ignored;
    return text.size() == length && fromLowerHex(text, ignored);
}

// Strict: only the exact text serializeLine would write for the entry it names.
bool parseLine(const std::string& line, Entry& entry)
{
    // Because split keeps empty fields, an extra or doubled space changes the field count and the
    // line is refused.
    const auto fields = split(line, ' ');
    std::string encodedPath;
    if (fields.size() == 2 && fields[0] == "dir")
    {
        entry.type = EntryType::Folder;
        encodedPath = fields[1];
    }
    else if (fields.size() == 4 && fields[0] == "file" && isLowerHex(fields[1], 64) &&
             (fields[2] == "x" || fields[2] == "-"))
    {
        entry.type = EntryType::File;
        entry.sha256 = fields[1];
        entry.executable = fields[2] == "x";
        encodedPath = fields[3];
    }
    else if (fields.size() == 3 && fields[0] == "link")
    {
        entry.type = EntryType::Link;
        // NUL and newline are checked after decoding, since an escape could otherwise carry them
        // into the target.
        if (!decodeToken(fields[1], entry.target) || entry.target.empty() ||
            entry.target.find('\0') != std::string::npos ||
            entry.target.find('\n') != std::string::npos)
            return false;
        encodedPath = fields[2];
    }
    else
    {
        return false;
    }
    // Rebuilding the line and comparing it refuses every other spelling of the same entry, such as
    // "%61" for "a", so each entry has exactly one valid line.
    return decodeToken(encodedPath, entry.path) && isSealablePath(entry.path) &&
           serializeLine(entry) == line;
}

// ---- Signature text ----------------------------------------------------------------------

std::string serializeSignature(const std::string& fingerprint, const std::string& signatureHex)
{
    return std::string(kSignatureHeader) + "\nkey " + fingerprint + "\ned25519 " + signatureHex +
           "\n";
}

bool parseSignature(const std::string& text, std::string& fingerprint,
                    std::vector<unsigned char>& signature)
{
    // The final newline makes split return an empty fourth part; text missing it, or with anything
    // after it, gives another count or a non-empty last part.
    const auto lines = split(text, '\n');
    if (lines.size() != 4 || lines[0] != kSignatureHeader || !lines[3].empty())
        return false;
    const std::string keyPrefix = "key ";
    const std::string signaturePrefix = "ed25519 ";
    if (lines[1].compare(0, keyPrefix.size(), keyPrefix) != 0 ||
        lines[2].compare(0, signaturePrefix.size(), signaturePrefix) != 0)
        return false;
    fingerprint = lines[1].substr(keyPrefix.size());
    const std::string signatureHex = lines[2].substr(signaturePrefix.size());
    // 128 hex digits decode to the 64 bytes of an Ed25519 signature.
    return isLowerHex(fingerprint, 64) && signatureHex.size() == 128 &&
           fromLowerHex(signatureHex, signature);
}

// ---- Checks on the entries ----------------------------------------------------------------

const char* kindOf(EntryType type)
{
    // File is also the answer for any value outside the three listed.
    switch (type)
    {
    case EntryType::Folder:
        return "folder";
    case EntryType::Link:
        return "link";
    case EntryType::File:
        break;
    }
    return "file";
}

enum class LinkEnd
{
    Inside,
    Leaves,
    Loop
};

// Follows the link the way the kernel would, through every link inside the bundle, and
// tells whether any step climbs above the bundle folder. Checking the target text alone
// is not enough: "a/.." stays inside only while "a" is not itself a link.
LinkEnd resolveLink(const Entry& link, const std::unordered_map<std::string, const Entry*>& byPath)
{
    // The walk starts in the folder holding the link, so the link's own name is dropped. Example:
    // "x/l" pointing at "../y" starts at {"x"}; ".." empties the stack, then "y" is pushed; if "y"
    // is a link to "../..", its ".." on an empty stack gives Leaves.
    std::vector<std::string> stack = split(link.path, '/');
    stack.pop_back();
    std::vector<std::string> pending; // components still to walk, last one first
    // Parts are pushed reversed so that back() is always the next one to walk.
    auto pushTarget = [&pending](const std::string& target)
    {
        auto parts = split(target, '/');
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    pushTarget(link.target);

    int hops = 0;
    while (!pending.empty())
    {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            // ".." on an empty stack would climb above the bundle root.
            if (stack.empty())
                return LinkEnd::Leaves;
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        std::string current;
        for (const auto& component : stack)
            current += (current.empty() ? "" : "/") + component;
        const auto found = byPath.find(current);
        // Names not in the bundle, and entries that are not links, are taken as ordinary
        // components and the walk goes on.
        if (found == byPath.end() || found->second->type != EntryType::Link)
            continue;
        // Every link met counts, so a cycle such as a to b to a ends as Loop once the count passes
        // the limit.
        if (++hops > kMaxLinkHops)
            return LinkEnd::Loop;
        const std::string& target = found->second->target;
        // An absolute or empty target met midway is treated as leaving the bundle, like an
        // absolute starting link.
        if (target.empty() || target.front() == '/')
            return LinkEnd::Leaves;
        // The link's name is replaced by its target, which is then walked relative to the link's
        // own folder.
        stack.pop_back();
        pushTarget(target);
    }
    return LinkEnd::Inside;
}

std::string checkLinks(const std::vector<Entry>& entries)
{
    // Path to entry for resolveLink; emplace keeps the first entry when a path repeats.
    std::unordered_map<std::string, const Entry*> byPath;
    for (const auto& entry : entries)
        byPath.emplace(entry.path, &entry);
    for (const auto& entry : entries)
    {
        if (entry.type != EntryType::Link)
            continue;
        // Checked here because resolveLink reads the starting target as relative: a leading "/"
        // only yields an empty first part, which it skips.
        if (entry.target.empty() || entry.target.front() == '/')
            return "symbolic link is absolute: " + display(entry.path);
        switch (resolveLink(entry, byPath))
        {
        case LinkEnd::Leaves:
            return "symbolic link leaves the bundle: " + display(entry.path);
        case LinkEnd::Loop:
            return "symbolic link loop: " + display(entry.path);
        case LinkEnd::Inside:
            break;
        }
    }
    return {};
}

// Checks a manifest line by line against the entries on disk (sorted by path), so that
// nothing of it is kept but the path before; the first difference in path order is the
// reason.
class ManifestCheck
{
public:
    // Holds a reference, so onDisk must outlive the check and stay unchanged while lines are fed.
    explicit ManifestCheck(const std::vector<Entry>& onDisk)
        : onDisk(onDisk)
    {
    }

    // The reason the manifest fails at this line (without its newline), or an empty text.
    std::string line(const std::string& text)
    {
        if (!headerSeen)
        {
            // Whatever the first line fed holds is judged as the header.
            headerSeen = text == kManifestHeader;
            return headerSeen ? std::string() : "manifest malformed";
        }
        Entry want;
        // Paths must strictly increase in std::string's bytewise order, so a duplicate or
        // out-of-order line is malformed; the merge below needs that same order.
        if (!parseLine(text, want) || (!previousPath.empty() && !(previousPath < want.path)))
            return "manifest malformed";
        previousPath = want.path;

        // A disk entry sorting before the wanted path was skipped by the manifest. Example: disk
        // {a, b} and first line b gives "unsealed" for a.
        if (next < onDisk.size() && onDisk[next].path < want.path)
            return unsealed(onDisk[next]);
        // Absent on disk when the disk list is spent or its next path sorts after the wanted one.
        if (next == onDisk.size() || want.path < onDisk[next].path)
            return std::string("missing ") + kindOf(want.type) + ": " + display(want.path);
        // The paths match, so the disk cursor advances and the claims on the line are compared.
        const Entry& have = onDisk[next++];
        if (want.type != have.type)
            return "type changed: " + display(want.path);
        if (want.type == EntryType::File && want.sha256 != have.sha256)
            return "file changed: " + display(want.path);
        if (want.type == EntryType::File && want.executable != have.executable)
            return "executable bit changed: " + display(want.path);
        if (want.type == EntryType::Link && want.target != have.target)
            return "link changed: " + display(want.path);
        return {};
    }

    // The reason the manifest fails once every line is in, or an empty text.
    std::string end() const
    {
        if (!headerSeen)
            return "manifest malformed";
        // Disk entries left after the last line were never sealed.
        if (next < onDisk.size())
            return unsealed(onDisk[next]);
        return {};
    }

private:
    static std::string unsealed(const Entry& entry)
    {
        return std::string("unsealed ") + kindOf(entry.type) + ": " + display(entry.path);
    }

    const std::vector<Entry>& onDisk;
    // Index of the first on-disk entry not yet matched by a line.
    size_t next = 0;
    bool headerSeen = false;
    std::string previousPath;
};

// The entries on disk, or the reason they cannot be sealed.
std::string scanSealable(const std::string& bundlePath, std::vector<Entry>& entries)
{
    // Used only when signing: a scan error, any entry in the signature folder or a link that
    // escapes makes the bundle unsignable.
    auto scan = Native::scanBundle(bundlePath);
    if (!scan.error.empty())
        return scan.error;
    if (!scan.signatureFolderExtras.empty())
        return "unexpected entry in the signature folder: " +
               display(scan.signatureFolderExtras.front());
    if (auto reason = checkLinks(scan.entries); !reason.empty())
        return reason;
    entries = std::move(scan.entries);
    return {};
}

VerifyResult invalid(std::string reason)
{
    return VerifyResult{false, std::move(reason)};
}

// Checks each complete line of manifest from lineStart on; lineStart moves past them.
VerifyResult checkLines(const std::string& manifest, size_t searchFrom, size_t& lineStart,
                        ManifestCheck& check)
{
    // The first search starts at searchFrom, where the new bytes begin, because the bytes before
    // it were already searched; later searches start at the line just consumed.
    for (size_t newline = manifest.find('\n', searchFrom); newline != std::string::npos;
         newline = manifest.find('\n', lineStart))
    {
        if (auto reason = check.line(manifest.substr(lineStart, newline - lineStart));
            !reason.empty())
            return invalid(reason);
        lineStart = newline + 1;
    }
    return VerifyResult{true, {}};
}

VerifyResult checkEnd(const std::string& manifest, size_t lineStart, const ManifestCheck& check)
{
    // Bytes after the last newline mean the manifest does not end with one, which
    // serializeManifest always writes.
    if (lineStart != manifest.size())
        return invalid("manifest malformed");
    if (auto reason = check.end(); !reason.empty())
        return invalid(reason);
    return VerifyResult{true, {}};
}

// Reads the manifest in blocks; with check, checks each line as it completes. The bytes are
// kept for the signature, which covers them exactly.
VerifyResult readManifest(int manifestFd, ManifestCheck* check, const std::atomic<bool>* cancel,
                          std::string& manifest)
{
    std::vector<char> chunk(kManifestReadBytes);
    size_t lineStart = 0;
    for (;;)
    {
        // Checked before each block, so a cancelled read stops within one block.
        if (cancel != nullptr && cancel->load())
            return invalid(cancelledReason);
        size_t got = 0;
        if (Native::readSome(manifestFd, chunk.data(), chunk.size(), got) != Native::ReadStatus::Ok)
            return invalid("signature unreadable");
        if (got == 0)
            break;
        const size_t searchFrom = manifest.size();
        manifest.append(chunk.data(), got);
        // Bounded even without check, because every byte is kept for the signature.
        if (manifest.size() > kMaxManifestBytes)
            return invalid("manifest too large");
        if (check == nullptr)
            continue;
        if (auto result = checkLines(manifest, searchFrom, lineStart, *check); !result.valid)
            return result;
        // An unfinished line beyond the limit is refused at once, so it cannot grow toward
        // kMaxManifestBytes.
        if (manifest.size() - lineStart > kMaxManifestLineBytes)
            return invalid("manifest malformed");
    }
    // Without check the bytes are only collected, and the caller checks their lines later.
    return check != nullptr ? checkEnd(manifest, lineStart, *check) : VerifyResult{true, {}};
}

// With no digest named, EVP_DigestVerify checks Ed25519 in one shot over the exact manifest bytes;
// any OpenSSL failure reads as invalid.
bool signatureValid(EVP_PKEY* key, const std::vector<unsigned char>& signature,
                    const std::string& manifest)
{
    ErrorQueueGuard guard;
    MdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(manifest.data()),
                            manifest.size()) == 1;
}

// manifest selects the message for TooLarge; an oversized signature file can only be malformed.
VerifyResult readStatusFailure(Native::ReadStatus status, bool manifest)
{
    switch (status)
    {
    case Native::ReadStatus::Missing:
        return invalid("signature missing");
    case Native::ReadStatus::TooLarge:
        return invalid(manifest ? "manifest too large" : "signature malformed");
    case Native::ReadStatus::Ok:
    case Native::ReadStatus::Failed:
        break;
    }
    return invalid("signature unreadable");
}

VerifyResult verify(const std::string& bundlePath, const std::string& publicKeyPem,
                    const std::atomic<bool>* cancel, std::vector<HeldFile>* hold,
                    const KnownDigests* known)
{
    // The key is checked first, so a bad key fails before any file is opened.
    Pkey key = readPublicKey(publicKeyPem);
    if (!key)
        return invalid("signing key unreadable");

    // Every later step reads through this one descriptor of the bundle folder.
    const FileHandle root(Native::openBundleFolder(bundlePath, false));
    if (!root)
    {
        struct stat st
        {
        };
        // Only picks the message; the open has already failed either way.
        const bool link = ::lstat(bundlePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        return invalid(link ? "bundle is a symbolic link" : "bundle not found");
    }

    std::string signatureText;
    // Both files are read through root, so they come from the same folder the scan walks.
    if (const auto status = Native::readSignatureFileAt(root.get(), "CodeSignature",
                                                        kMaxSignatureBytes, signatureText);
        status != Native::ReadStatus::Ok)
        return readStatusFailure(status, false);
    FileHandle manifestFile;
    // Only opened here; its bytes are read in one of two ways below, chosen by its size.
    if (const auto status = Native::openSignatureFileAt(root.get(), "CodeResources",
                                                        kMaxManifestBytes, manifestFile);
        status != Native::ReadStatus::Ok)
        return readStatusFailure(status, true);

    std::string fingerprint;
    std::vector<unsigned char> signature;
    if (!parseSignature(signatureText, fingerprint, signature))
        return invalid("signature malformed");
    // fingerprintOf can throw; verifyBundle catches that and turns it into an invalid result.
    if (fingerprint != fingerprintOf(key.get()))
        return invalid("signed by another key");

    std::string manifest;
    struct stat manifestStatus
    {
    };
    // If fstat fails the line-by-line path is taken, which still checks the signature at the end.
    // Example: a 1 MB manifest is verified whole before the scan, a 20 MB one streams against it.
    const bool signatureFirst = ::fstat(manifestFile.get(), &manifestStatus) == 0 &&
                                static_cast<size_t>(manifestStatus.st_size) <= kSignatureFirstBytes;
    if (signatureFirst)
    {
        if (auto result = readManifest(manifestFile.get(), nullptr, cancel, manifest);
            !result.valid)
            return result;
        if (!signatureValid(key.get(), signature, manifest))
            return invalid("signature invalid");
    }

    // For a small manifest this scan runs only once its signature has held.
    auto scan = Native::scanBundleAt(root.get(), cancel, hold, known);
    if (!scan.error.empty())
        return invalid(scan.error);
    if (!scan.signatureFolderExtras.empty())
        return invalid("unsealed entry in the signature folder: " +
                       display(scan.signatureFolderExtras.front()));
    if (auto reason = checkLinks(scan.entries); !reason.empty())
        return invalid(reason);

    ManifestCheck check(scan.entries);
    if (signatureFirst)
    {
        size_t lineStart = 0;
        // The already verified bytes are fed from the start, as if they had just been read.
        if (auto result = checkLines(manifest, 0, lineStart, check); !result.valid)
            return result;
        return checkEnd(manifest, lineStart, check);
    }
    if (auto result = readManifest(manifestFile.get(), &check, cancel, manifest); !result.valid)
        return result;
    // On this path the signature is checked only after every line has matched the disk; both must
    // hold.
    if (!signatureValid(key.get(), signature, manifest))
        return invalid("signature invalid");
    return VerifyResult{true, {}};
}
} // namespace

VerifyResult verifyBundle(const std::string& bundlePath, const std::string& publicKeyPem,
                          const std::atomic<bool>* cancel, std::vector<HeldFile>* hold,
                          const KnownDigests* known)
{
    VerifyResult result;
    if (publicKeyPem.empty())
        result = invalid("no signing key given");
    else
    {
        // Failures thrown by the helpers, and any other std::exception, become an invalid result
        // carrying their message.
        try
        {
            result = verify(bundlePath, publicKeyPem, cancel, hold, known);
        }
        catch (const std::exception& e)
        {
            result = invalid(e.what());
        }
    }
    // Only a bundle that verified hands out its files.
    if (!result.valid && hold != nullptr)
        for (auto& held : *hold)
            held.file.reset();
    return result;
}

VerifyResult verifyBundleWithMakerKey(const std::string& bundlePath,
                                      const std::atomic<bool>* cancel, std::vector<HeldFile>* hold)
{
    const std::string key = OstrelBuild::signingPublicKeyPem;
    if (key.empty())
    {
        // Held files are dropped here too, because verifyBundle, which would drop them, is not
        // reached.
        if (hold != nullptr)
            for (auto& held : *hold)
                held.file.reset();
        return invalid("no signing key is built in");
    }
    return verifyBundle(bundlePath, key, cancel, hold);
}

std::string buildManifest(const std::string& bundlePath)
{
    std::vector<Entry> entries;
    if (auto reason = scanSealable(bundlePath, entries); !reason.empty())
        fail(reason);
    auto manifest = serializeManifest(entries);
    // Signing uses the same limit verification uses, so a manifest signed here is never refused as
    // too large.
    if (manifest.size() > kMaxManifestBytes)
        fail("too many entries to sign");
    return manifest;
}

std::string signManifest(const std::string& manifest, const std::string& privateKeyPem)
{
    Pkey key = readPrivateKey(privateKeyPem);
    if (!key)
        fail("signing key unreadable: not an Ed25519 private key");

    ErrorQueueGuard guard;
    MdCtx ctx(EVP_MD_CTX_new());
    // An Ed25519 signature is exactly 64 bytes; any other length is treated as a failure.
    unsigned char signature[64];
    size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1 ||
        length != sizeof signature)
        fail("signing failed");
    return serializeSignature(fingerprintOf(key.get()), toHex(signature, length));
}

void signBundle(const std::string& bundlePath, const std::string& privateKeyPem)
{
    // The key first: a bad key should not cost a pass over a large bundle.
    if (!readPrivateKey(privateKeyPem))
        fail("signing key unreadable: not an Ed25519 private key");
    // The manifest is built once and those same bytes are signed and written, so the signature
    // covers exactly what is stored.
    const auto manifest = buildManifest(bundlePath);
    const auto signature = signManifest(manifest, privateKeyPem);
    if (auto error = Native::writeSignatureFiles(bundlePath, manifest, signature); !error.empty())
        fail(error);
}

KeyPair generateKeyPair()
{
    ErrorQueueGuard guard;
    // A fresh Ed25519 key from OpenSSL's default random source.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        fail("key generation failed");
    Bio privateBio(BIO_new(BIO_s_mem()));
    Bio publicBio(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the private key is written as unencrypted PEM, which readPrivateKey
    // can read back without a passphrase.
    if (!privateBio || !publicBio ||
        PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1)
        fail("key encoding failed");
    return KeyPair{bioText(privateBio.get()), bioText(publicBio.get())};
}

std::string publicKeyFromPrivate(const std::string& privateKeyPem)
{
    // Rejects the same keys signing would, so the derived public key always matches a usable
    // signing key.
    Pkey key = readPrivateKey(privateKeyPem);
    if (!key)
        fail("signing key unreadable: not an Ed25519 private key");
    ErrorQueueGuard guard;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1)
        fail("key encoding failed");
    return bioText(bio.get());
}

std::string keyFingerprint(const std::string& publicKeyPem)
{
    Pkey key = readPublicKey(publicKeyPem);
    if (!key)
        fail("signing key unreadable: not an Ed25519 public key");
    // The same fingerprint verify compares against the "key " line of a signature.
    return fingerprintOf(key.get());
}
} // namespace OstrelCore::CodeSignature
