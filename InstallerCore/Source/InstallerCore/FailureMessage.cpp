/*
 * Turns a FailureCause into the one sentence the failure screen shows, either translated or in the
 * English source text, chosen by a Wording held in Words. Words carries that choice through every
 * piece of text, including byte sizes and their decimal separator, so a message never mixes
 * languages. failureCauseOf recovers the cause from any caught exception, and logNotOpenedMessage
 * words the case where the log cannot be shown.
 */
#include "FailureMessage.h"

#include <InstallerCore/Localisation/Translations.h>

namespace OnlineInstaller::Core
{
namespace
{
constexpr std::int64_t mebibyte = 1024 * 1024;
constexpr std::int64_t gibibyte = 1024 * mebibyte;

// Callers pass non-negative values. Rounding up of 1,572,864 bytes (1.5 MiB) by mebibyte gives
// (1572864 + 1048575) / 1048576 = 2, while rounding down gives 1.
std::int64_t divide(std::int64_t value, std::int64_t by, SizeRounding rounding)
{
    return rounding == SizeRounding::up ? (value + by - 1) / by : value / by;
}

// A byte count below zero means unknown, so each known figure picks one of four sentences. Needed
// rounds up and free rounds down, so neither figure shows the gap smaller than it is.
juce::String diskSpaceMessage(const FailureCause& cause, const Words& words)
{
    const bool needed = cause.bytesNeeded >= 0;
    const bool free = cause.bytesFree >= 0;
    if (needed && free)
        return words(NEEDS_TRANS("Not enough disk space: <needed> needed, <free> free."))
            .replace("<needed>", words.size(cause.bytesNeeded, SizeRounding::up))
            .replace("<free>", words.size(cause.bytesFree, SizeRounding::down));
    if (needed)
        return words(NEEDS_TRANS("Not enough disk space: <needed> needed."))
            .replace("<needed>", words.size(cause.bytesNeeded, SizeRounding::up));
    if (free)
        return words(NEEDS_TRANS("Not enough disk space: only <free> free."))
            .replace("<free>", words.size(cause.bytesFree, SizeRounding::down));
    return words(NEEDS_TRANS("Not enough disk space for the installer."));
}
} // namespace

Words::Words(Wording wordingToUse)
    : wording(wordingToUse)
{
}

// Only the translated wording goes through juce::translate; the English wording returns the
// literal unchanged.
juce::String Words::operator()(const char* english) const
{
    return wording == Wording::translated ? juce::translate(english) : juce::String(english);
}

juce::String Words::number(const std::string& dotted) const
{
    return wording == Wording::translated ? withDecimalSeparator(dotted) : juce::String(dotted);
}

// Negative counts give empty text. Below 1024 MB the size is whole megabytes, above it gigabytes
// with one decimal: 1,610,612,736 bytes gives 1536 MB, so tenths = 16106127360 / 1073741824 = 15,
// shown as "1.5 GB".
juce::String Words::size(std::int64_t bytes, SizeRounding rounding) const
{
    if (bytes < 0)
        return {};
    const auto megabytes = divide(bytes, mebibyte, rounding);
    if (megabytes < 1024)
        return (*this)(NEEDS_TRANS("<size> MB")).replace("<size>", juce::String(megabytes));
    const auto tenths = divide(bytes * 10, gibibyte, rounding);
    // The dotted figure goes through number so the translated wording gets withDecimalSeparator
    // applied.
    return (*this)(NEEDS_TRANS("<size> GB"))
        .replace("<size>", number(std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)));
}

juce::String sizeText(std::int64_t bytes, SizeRounding rounding)
{
    return Words(Wording::translated).size(bytes, rounding);
}

// FailureKind::other, and any value outside the named cases, falls out of the switch to the
// generic sentence that points to the log.
juce::String failureMessage(const FailureCause& cause, Wording wording)
{
    const Words words(wording);
    switch (cause.kind)
    {
    case FailureKind::noConnection:
        return words(
            NEEDS_TRANS("No connection to the update server. Check your internet connection."));
    case FailureKind::interrupted:
        return words(
            NEEDS_TRANS("The download kept breaking off. Check your internet connection."));
    case FailureKind::untrustedCertificate:
        return words(NEEDS_TRANS("The server's certificate is not trusted. A network filter may "
                                 "be intercepting secure connections."));
    case FailureKind::httpStatus:
        // A status of zero or less means no code was recorded, so the sentence names none.
        if (cause.httpStatus <= 0)
            return words(NEEDS_TRANS("The update server answered with an error."));
        return words(NEEDS_TRANS("The update server answered with error <status>."))
            .replace("<status>", juce::String(cause.httpStatus));
    case FailureKind::webPage:
        return words(NEEDS_TRANS(
            "A web page arrived instead of the installer, perhaps a network's sign-in page."));
    case FailureKind::tooLarge:
        return words(NEEDS_TRANS("The download was larger than expected and was stopped."));
    case FailureKind::diskSpace:
        return diskSpaceMessage(cause, words);
    case FailureKind::cacheNotWritable:
        return words(NEEDS_TRANS("The installer cannot be saved: its download folder is not "
                                 "writable."));
    case FailureKind::proxyLogin:
        return words(NEEDS_TRANS("The proxy server asks for a login."));
    case FailureKind::damagedArchive:
        return words(NEEDS_TRANS("The downloaded installer is damaged."));
    case FailureKind::unpackFolder:
        return words(NEEDS_TRANS("The folder to unpack the installer into cannot be prepared."));
    case FailureKind::badSignature:
        return words(NEEDS_TRANS("The installer's signature is not valid."));
    case FailureKind::installerTooOld:
        return words(NEEDS_TRANS("The downloaded installer is too old to be used."));
    case FailureKind::launchFailed:
        return words(NEEDS_TRANS("The installer could not be started."));
    case FailureKind::outOfMemory:
        return words(
            NEEDS_TRANS("There was not enough memory. Close other programs and try again."));
    case FailureKind::other:
        break;
    }
    return words(NEEDS_TRANS("Something unexpected went wrong; the log has the details."));
}

// Always translated. The folder is the part before the last slash; with no slash, or only a
// leading one, no folder is named. A folder under homeFolder is shortened, e.g.
// "/home/user/.cache/app/install.log" with home "/home/user" gives "~/.cache/app". Appending "/"
// to home keeps "/home/user2" from matching.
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

// Exceptions other than FlowError give a default cause of kind other, which gets the generic
// message.
FailureCause failureCauseOf(const std::exception& failure)
{
    if (const auto* known = dynamic_cast<const FlowError*>(&failure))
        return known->cause();
    return {};
}
} // namespace OnlineInstaller::Core
