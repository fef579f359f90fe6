#include "FailureMessage.h"

namespace OnlineInstaller::Core
{
namespace
{
constexpr std::int64_t mebibyte = 1024 * 1024;
constexpr std::int64_t gibibyte = 1024 * mebibyte;

std::int64_t divide(std::int64_t value, std::int64_t by, SizeRounding rounding)
{
    return rounding == SizeRounding::up ? (value + by - 1) / by : value / by;
}

juce::String diskSpaceMessage(const FailureCause& cause)
{
    const bool needed = cause.bytesNeeded >= 0;
    const bool free = cause.bytesFree >= 0;
    if (needed && free)
        return juce::translate("Not enough disk space: <needed> needed, <free> free.")
            .replace("<needed>", sizeText(cause.bytesNeeded, SizeRounding::up))
            .replace("<free>", sizeText(cause.bytesFree, SizeRounding::down));
    if (needed)
        return juce::translate("Not enough disk space: <needed> needed.")
            .replace("<needed>", sizeText(cause.bytesNeeded, SizeRounding::up));
    if (free)
        return juce::translate("Not enough disk space: only <free> free.")
            .replace("<free>", sizeText(cause.bytesFree, SizeRounding::down));
    return juce::translate("Not enough disk space for the installer.");
}
} // namespace

juce::String sizeText(std::int64_t bytes, SizeRounding rounding)
{
    if (bytes < 0)
        return {};
    const auto megabytes = divide(bytes, mebibyte, rounding);
    if (megabytes < 1024)
        return juce::String(megabytes) + " MB";
    const auto tenths = divide(bytes * 10, gibibyte, rounding);
    return juce::String(tenths / 10) + "." + juce::String(tenths % 10) + " GB";
}

juce::String failureMessage(const FailureCause& cause)
{
    switch (cause.kind)
    {
    case FailureKind::noConnection:
        return juce::translate(
            "No connection to the update server. Check your internet connection.");
    case FailureKind::interrupted:
        return juce::translate("The download kept breaking off. Check your internet connection.");
    case FailureKind::untrustedCertificate:
        return juce::translate("The server's certificate is not trusted. A network filter may be "
                               "intercepting secure connections.");
    case FailureKind::httpStatus:
        if (cause.httpStatus <= 0)
            return juce::translate("The update server answered with an error.");
        return juce::translate("The update server answered with error <status>.")
            .replace("<status>", juce::String(cause.httpStatus));
    case FailureKind::webPage:
        return juce::translate(
            "A web page arrived instead of the installer, perhaps a network's sign-in page.");
    case FailureKind::tooLarge:
        return juce::translate("The download was larger than expected and was stopped.");
    case FailureKind::diskSpace:
        return diskSpaceMessage(cause);
    case FailureKind::cacheNotWritable:
        return juce::translate("The installer cannot be saved: its download folder is not "
                               "writable.");
    case FailureKind::proxyLogin:
        return juce::translate("The proxy server asks for a login.");
    case FailureKind::damagedArchive:
        return juce::translate("The downloaded installer is damaged.");
    case FailureKind::unpackFolder:
        return juce::translate("The folder to unpack the installer into cannot be prepared.");
    case FailureKind::badSignature:
        return juce::translate("The installer's signature is not valid.");
    case FailureKind::installerTooOld:
        return juce::translate("The downloaded installer is too old to be used.");
    case FailureKind::launchFailed:
        return juce::translate("The installer could not be started.");
    case FailureKind::outOfMemory:
        return juce::translate("There was not enough memory. Close other programs and try again.");
    case FailureKind::other:
        break;
    }
    return juce::translate("Something unexpected went wrong; the log has the details.");
}

juce::String logNotOpenedMessage(const std::string& logFile, const std::string& homeFolder)
{
    const auto slash = logFile.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return juce::translate("The log could not be opened.");
    juce::String folder(logFile.substr(0, slash));
    const juce::String home(homeFolder);
    if (home.isNotEmpty() && folder.startsWith(home + "/"))
        folder = "~" + folder.substring(home.length());
    return juce::translate("The log could not be opened. It is in <folder>.")
        .replace("<folder>", folder);
}

FailureCause failureCauseOf(const std::exception& failure)
{
    if (const auto* known = dynamic_cast<const FlowError*>(&failure))
        return known->cause();
    return {};
}
} // namespace OnlineInstaller::Core
