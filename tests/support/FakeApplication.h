#pragma once

// An application object for tests of the window's parts: it hands out the variables, fonts
// and drawables the way the real one does and counts quit requests instead of quitting.

#include <Application.h>

#include <InstallerCore/Drawables.h>
#include <InstallerCore/LookAndFeel/Fonts.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace TestSupport
{
class FakeApplication : public juce::JUCEApplication, public OnlineInstaller::Application
{
public:
    const juce::String getApplicationName() override { return "Halvium Ostrel tests"; }
    const juce::String getApplicationVersion() override { return "0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override { ++quitRequests; }

    OnlineInstaller::Core::Drawables* getDrawables() override { return &drawables; }
    OnlineInstaller::Core::Laf::Fonts* getFonts() override { return fonts.get(); }
    OnlineInstaller::Vars* getVars() override { return &vars; }

    OnlineInstaller::Vars vars;
    // Replaceable: a test of a language the embedded faces cannot draw brings its own.
    std::unique_ptr<OnlineInstaller::Core::Laf::Fonts> fonts =
        std::make_unique<OnlineInstaller::Core::Laf::Fonts>();
    OnlineInstaller::Core::Drawables drawables;
    int quitRequests = 0;
};
} // namespace TestSupport
