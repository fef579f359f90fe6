#pragma once

#include <InstallerCore/LookAndFeel/Fonts.h>

#include <memory>

namespace OnlineInstaller
{
// The typeface table for the run. Every text of the window is drawn with the embedded
// faces, so the framework's default sans-serif becomes the embedded Regular face too.
std::unique_ptr<Core::Laf::Fonts> makeFonts();
} // namespace OnlineInstaller
