// The application object, its start-up and shut-down, and the entry point.

#include "Application.h"
#include "FontSetup.h"
#include "InstanceLock.h"
#include "MainWindow.h"
#include "SelfCopy.h"
#include "TerminationSignals.h"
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Built before main: no prefix, no sub-folder, grade 5, week-old logs pruned.
CLog g_Log(nullptr, nullptr, 5, true);

namespace OnlineInstaller
{
class BootstrapperApplication : public juce::JUCEApplication, public Application
{
public:
    BootstrapperApplication()
        : haveDisplay(prepareWindowSystem())
    {
    }

    ~BootstrapperApplication() override
    {
        releaseMembers();
        releaseWindowSystem();
    }

    const juce::String getApplicationName() override { return "Halvium Ostrel"; }
    const juce::String getApplicationVersion() override { return OstrelBuild::versionShort; }
    // The framework's own check is a lock file in /var/tmp that every user shares, so one
    // user's copy (or a stray file) could stop everyone else's. The per-user lock taken at
    // the start of initialise does that job instead.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        // A second copy of this user's program ends at once and quietly, as it always has.
        if (takeInstanceLock() == InstanceLock::Outcome::heldByAnotherCopy)
        {
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        if (!TerminationSignals::quitApplicationOnSignal())
            signalsError = std::strerror(errno);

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
            // On disk at once: even a run that is killed says which version it was.
            spdlog::default_logger()->flush();
            logStartupNotes();

            // Without a display there is nothing to show: say so, and touch nothing else.
            if (!haveDisplay)
            {
                const char* variable = std::getenv("DISPLAY");
                const auto why = noDisplayMessage(displayName(variable),
                                                  variable != nullptr && *variable != '\0');
                std::fprintf(stderr, "Halvium Ostrel: %s\n", why.c_str());
                spdlog::error("{}", why);
                spdlog::default_logger()->flush();
                failStartup();
                return;
            }

            vars = std::make_unique<Vars>();
            fonts =
                makeFonts(Core::chooseLanguage([](const char* name) { return std::getenv(name); }));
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

    void shutdown() override
    {
        releaseMembers();
        TerminationSignals::stopWatching();
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    }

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
            const auto executable = Core::currentExecutablePath();
            const auto source = bundleOfExecutable(executable);
            if (!source)
            {
                spdlog::info("bootstrapper not copied to kestrova folder: {} is not the program "
                             "of an application bundle",
                             executable.string());
                return;
            }
            const auto target =
                OstrelCore::CommonPaths::HalviumOstrel::baseDir() / "Halvium Ostrel.app";
            copyBundleIfNewer(*source, target);
        }
        catch (const std::exception& e)
        {
            spdlog::error("failed to copy boostrapper to kestrova folder; {}", e);
        }
    }

private:
    InstanceLock::Outcome takeInstanceLock()
    {
        std::string why;
        std::string folder;
        try
        {
            folder = instanceLockFolder(std::getenv("XDG_RUNTIME_DIR"),
                                        OstrelCore::CommonPaths::tempDir().string(), why);
        }
        catch (const std::exception& e)
        {
            why = e.what();
        }
        // Without a lock the program still runs: better two windows than none.
        if (folder.empty())
        {
            lockError = why;
            return InstanceLock::Outcome::unavailable;
        }
        const auto outcome = instanceLock.acquire(instanceLockFile(folder));
        lockError = instanceLock.error();
        return outcome;
    }

    // What happened before there was a log to write it to.
    void logStartupNotes()
    {
        if (!lockError.empty())
            spdlog::info("running without the single-instance lock: {}", lockError);
        if (!signalsError.empty())
            spdlog::info("termination signals are not handled: {}", signalsError);
        if (const auto& linked = g_Log.GetLinkedLogFolder(); !linked.string().empty())
            spdlog::info("old logs not removed: {} is a symbolic link", linked.string());
    }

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

    const bool haveDisplay;
    std::unique_ptr<Vars> vars;
    std::unique_ptr<Core::Laf::Fonts> fonts;
    std::unique_ptr<Core::Drawables> drawables;
    std::unique_ptr<MainWindow> mainWindow;
    InstanceLock instanceLock;
    std::string lockError;
    std::string signalsError;
};
} // namespace OnlineInstaller

START_JUCE_APPLICATION(OnlineInstaller::BootstrapperApplication)
