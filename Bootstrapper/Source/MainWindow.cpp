#include "MainWindow.h"

#include "DownloadView.h"
#include "FailurePanel.h"
#include "MainComponent.h"
#include "WindowSystem.h"

#include <InstallerCore/LookAndFeel/ColorPalette.h>
#include <Kestrova/CException.h>
#include <Kestrova/Log.h>

namespace OnlineInstaller
{
MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name,
                           juce::Desktop::getInstance().getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                           true)
{
    // The framework places the window by its screen and has none without a display (it
    // would read through a null screen): refuse before the content starts anything.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("there is no screen to show the window on"),
            Kestrova::kErrorCode);
    setUsingNativeTitleBar(true);
    // Making the content visible starts the download, before the window itself is shown.
    setContentOwned(new MainComponent(), true);
    setResizable(false, false);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    if (auto* peer = getPeer())
        pinWindowSize(peer->getNativeHandle(), getWidth(), getHeight());
    // After the window is up: finding the bus may take a moment.
    juce::MessageManager::callAsync(
        [window = juce::Component::SafePointer<MainWindow>(this)]
        {
            if (window != nullptr)
                window->connectAccessibility();
        });
}

MainWindow::~MainWindow()
{
    if (auto* content = dynamic_cast<MainComponent*>(getContentComponent()))
        content->getDownloadView()->setAccessibilityObserver(nullptr);
    accessibility.reset();
}

void MainWindow::connectAccessibility()
{
    auto* content = dynamic_cast<MainComponent*>(getContentComponent());
    if (content == nullptr)
        return;
    auto* view = content->getDownloadView();
    Accessibility::Window window;
    window.applicationName = juce::JUCEApplicationBase::getInstance() != nullptr
                                 ? juce::JUCEApplicationBase::getInstance()->getApplicationName()
                                 : getName();
    window.title = getName();
    window.read = [view]
    {
        return view->accessibleState();
    };
    // The same as a click, so that nothing differs between the two.
    window.pressTryAgain = [view]
    {
        view->getFailurePanel().getTryAgainButton().triggerClick();
    };
    window.pressShowLog = [view]
    {
        view->getFailurePanel().getShowLogButton().triggerClick();
    };
    window.focus = [view](Accessibility::ViewState::Focus button)
    {
        auto& panel = view->getFailurePanel();
        if (button == Accessibility::ViewState::Focus::tryAgain)
            panel.getTryAgainButton().grabKeyboardFocus();
        else if (button == Accessibility::ViewState::Focus::showLog)
            panel.getShowLogButton().grabKeyboardFocus();
    };
    accessibility = Accessibility::connect(std::move(window));
    view->setAccessibilityObserver(accessibility.get());
}

void MainWindow::paint(juce::Graphics& g)
{
    g.fillAll(Core::Laf::ColorPalette::windowBackground);
}

void MainWindow::closeButtonPressed()
{
    // Stopped before the quit: a result already on its way must not start the installer.
    if (auto* content = dynamic_cast<MainComponent*>(getContentComponent()))
        content->getDownloadView()->stopFlow();
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

bool MainWindow::keyPressed(const juce::KeyPress& key)
{
    if (key.isKeyCode(juce::KeyPress::escapeKey))
    {
        closeButtonPressed();
        return true;
    }
    return juce::DocumentWindow::keyPressed(key);
}

void MainWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();
    if (accessibility != nullptr)
        accessibility->viewChanged();
    if (!isActiveWindow())
        return;
    if (auto* content = dynamic_cast<MainComponent*>(getContentComponent()))
        content->getDownloadView()->windowActivated();
}

void MainWindow::focusGained(FocusChangeType cause)
{
    juce::DocumentWindow::focusGained(cause);
    // The framework gives the window itself the focus when the system does; on the failure
    // screen it belongs to the default button.
    if (auto* content = dynamic_cast<MainComponent*>(getContentComponent()))
        content->getDownloadView()->windowActivated();
}
} // namespace OnlineInstaller
