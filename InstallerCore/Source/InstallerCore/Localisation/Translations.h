#pragma once

#include <InstallerCore/Localisation/Language.h>

#include <juce_core/juce_core.h>

#include <string>

namespace OnlineInstaller::Core
{
// The translation compiled in for a language, in the format juce::LocalisedStrings reads;
// empty for English and for a language without one.
juce::String translationFile(const Language& language);

// Every text the language's translation holds, and the digits and separator its numbers are
// written with: what a font must draw for the window to show this language.
juce::String textsToDraw(const Language& language);

// Makes this the window's language: juce::translate answers in it from now on, and numbers
// are written with its decimal separator. English removes every translation.
void useLanguage(const Language& language);
const Language& currentLanguage();

// A number written with one "." before its decimals, with the current language's separator
// in its place.
juce::String withDecimalSeparator(const std::string& number);
} // namespace OnlineInstaller::Core
