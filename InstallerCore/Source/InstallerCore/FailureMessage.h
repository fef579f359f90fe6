#pragma once

#include <InstallerCore/FailureCause.h>

#include <juce_core/juce_core.h>

#include <cstdint>
#include <exception>
#include <string>

namespace OnlineInstaller::Core
{
// The one short sentence the failure screen shows for a cause, translated. It says what
// went wrong in the user's words; the log keeps the technical text, and records the
// sentence in English (Wording::english), for support to read.
enum class Wording
{
    translated,
    english
};
juce::String failureMessage(const FailureCause& cause, Wording wording = Wording::translated);

// The sentence for a log that could not be opened: where it is kept, the home folder
// written as "~" (logFile may be empty when no log is known).
juce::String logNotOpenedMessage(const std::string& logFile, const std::string& homeFolder);

// The cause a caught exception carries: a FlowError knows it, anything else is "other".
FailureCause failureCauseOf(const std::exception& failure);

// A size in whole MB below 1 GB, else in GB with one decimal (1 MB = 1,048,576 bytes), in
// the window's language.
// Rounded up for what is needed and down for what is free, so that a shortfall never
// reads as enough.
enum class SizeRounding
{
    up,
    down
};
juce::String sizeText(std::int64_t bytes, SizeRounding rounding);

// The words of a sentence: the window's language, or English for the log.
class Words
{
public:
    explicit Words(Wording wording);
    juce::String operator()(const char* english) const;
    // A number written with a dot before its decimals, as the wording writes it.
    juce::String number(const std::string& dotted) const;
    // As sizeText.
    juce::String size(std::int64_t bytes, SizeRounding rounding) const;

private:
    Wording wording;
};
} // namespace OnlineInstaller::Core
