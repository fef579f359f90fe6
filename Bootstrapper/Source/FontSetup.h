#pragma once

#include <InstallerCore/Localisation/Language.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/LookAndFeel/SystemFaces.h>

#include <memory>

namespace OnlineInstaller
{
// The window's language and the typeface table for the run. Every text of the window is
// drawn with the table's faces, so the framework's default sans-serif becomes its Regular
// face too. The embedded Inter faces draw every language but Japanese, Chinese and Korean,
// which take an installed font; without one the window stays in English.
std::unique_ptr<Core::Laf::Fonts> makeFonts(const Core::Language& wanted,
                                            Core::Laf::SystemFaces* installed = nullptr);
} // namespace OnlineInstaller
