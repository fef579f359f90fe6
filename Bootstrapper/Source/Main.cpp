// The application object, its start-up and shut-down, and the entry point.

#include "Application.h"
#include "FontSetup.h"
#include "MainWindow.h"
#include "SelfCopy.h"
#include "WindowSystem.h"

#include <InstallerCore/Core.h>
#include <InstallerCore/Drawables.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/Utilities.h>
#include <Kestrova/CLog.h>
#include <Kestrova/ExceptionFormat.h>
#include <OstrelBuildSettings.h>
#include <OstrelCore/CommonPaths.h>

#include <juce_gui_basics/juce_gui_basics.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>

// Built before main: no prefix, no sub-folder, grade 5, week-old logs pruned.
CLog g_Log(nullptr, nullptr, 5, true);

namespace OnlineInstaller
{
class BootstrapperApplication : public juce::JUCEApplication, public Application
{
public:
    BootstrapperApplication() { prepareWindowSystem(); }

    ~BootstrapperApplication() override
    {
        releaseMembers();
        releaseWindowSystem();
    }

    const juce::String getApplicationName() override { return "Halvium Ostrel"; }
    const juce::String getApplicationVersion() override { return OstrelBuild::versionShort; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise(const juce::String&) override
    {
        // Without logging there is nowhere to record anything: say why on standard error
        // and end without a window.
        try
        {
            Core::setupLogging(g_Log, "Bootstrapper");
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "Halvium Ostrel: cannot set up logging: %s\n", e.what());
            failStartup();
            return;
        }

        try
        {
            SPDLOG_INFO("Version: {}", OstrelBuild::version);

            vars = std::make_unique<Vars>();
            fonts = makeFonts();
            drawables = std::make_unique<Core::Drawables>();

            if (containsTestSwitch(getCommandLineParameterArray()))
                vars->testEnvironment = true;

            copyBootstrapperToKestrova();

            mainWindow = std::make_unique<MainWindow>("Halvium Ostrel");
        }
        catch (const std::exception& e)
        {
            spdlog::error("application startup failure");
            spdlog::error("{}", e);
            failStartup();
        }
    }

    void shutdown() override { releaseMembers(); }

    void anotherInstanceStarted(const juce::String&) override {}

    void systemRequestedQuit() override { quit(); }

    Core::Drawables* getDrawables() override { return drawables.get(); }
    Core::Laf::Fonts* getFonts() override { return fonts.get(); }
    Vars* getVars() override { return vars.get(); }

    // Keeps a copy of this bundle, no older than the running one, in the product's folder.
    // Never stops start-up: a failure is logged and ignored.
    void copyBootstrapperToKestrova()
    {
        try
        {
            const auto source = Core::currentBundlePath();
            const auto target =
                OstrelCore::CommonPaths::HalviumOstrel::baseDir() / "Halvium Ostrel.app";
            copyBundleIfNewer(source, target);
        }
        catch (const std::exception& e)
        {
            spdlog::error("failed to copy boostrapper to kestrova folder; {}", e);
        }
    }

private:
    void releaseMembers()
    {
        mainWindow.reset();
        drawables.reset();
        fonts.reset();
        vars.reset();
    }

    // Start-up could not complete: no window, the message loop ends, and the process exits
    // with a failure status for whoever started it.
    void failStartup()
    {
        mainWindow.reset();
        setApplicationReturnValue(1);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    std::unique_ptr<Vars> vars;
    std::unique_ptr<Core::Laf::Fonts> fonts;
    std::unique_ptr<Core::Drawables> drawables;
    std::unique_ptr<MainWindow> mainWindow;
};
} // namespace OnlineInstaller

START_JUCE_APPLICATION(OnlineInstaller::BootstrapperApplication)
