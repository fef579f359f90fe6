#pragma once

#include <Kestrova/CException.h>

#include <cstdint>
#include <string>
#include <utility>

namespace OnlineInstaller::Core
{
// Why the way from download to launch ended, as far as the user can act on it. The log
// keeps the full technical text; this is what the failure screen puts into words.
enum class FailureKind
{
    other,                // anything not named below
    noConnection,         // refused, name not found, timed out: after the last retry
    interrupted,          // the transfer kept breaking off, after the last retry
    untrustedCertificate, // not trusted, or not for this host
    httpStatus,           // the server answered with an error status (see httpStatus)
    webPage,              // a web page arrived instead of the archive (a sign-in page, say)
    tooLarge,             // the body is larger than it announced, or than the limit
    diskSpace,            // not enough room in the cache folder (see bytesNeeded, bytesFree)
    cacheNotWritable,     // the cache folder cannot be written
    proxyLogin,           // the proxy answered 407: it asks for a login
    damagedArchive,       // the archive does not unpack
    unpackFolder,         // the unpack folder cannot be cleaned or made private
    badSignature,         // the installer's seal or signer does not verify
    installerTooOld,      // a verified installer older than the build's floor
    launchFailed,         // the installer could not be started
    outOfMemory,          // the program ran out of memory on the way
};

struct FailureCause
{
    FailureKind kind = FailureKind::other;
    int httpStatus = 0;
    std::int64_t bytesNeeded = -1;
    std::int64_t bytesFree = -1;
};

// A failure of the flow that knows its cause. Its text is what the error record shows, as
// for any other exception of this system.
class FlowError : public Kestrova::CException
{
public:
    FlowError(std::string message, FailureCause causeOfFailure)
        : Kestrova::CException(std::move(message), Kestrova::kErrorCode)
        , failureCause(causeOfFailure)
    {
    }

    const FailureCause& cause() const noexcept { return failureCause; }

private:
    FailureCause failureCause;
};
} // namespace OnlineInstaller::Core
