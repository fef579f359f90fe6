#pragma once

#include <InstallerCore/Localisation/Language.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/LookAndFeel/SystemFaces.h>

#include <memory>
#include <string>

namespace OnlineInstaller::Core::Laf
{
// The typeface table for a language the embedded faces cannot draw: each weight from the
// installed face the font settings pick for the language. Null, with the reason in whyNot,
// when no installed font covers the language or the one picked lacks a character of text
// (every text the window may show in it).
std::unique_ptr<Fonts> installedFontsFor(const Language& language, SystemFaces& faces,
                                         const juce::String& text, std::string& whyNot);
} // namespace OnlineInstaller::Core::Laf
