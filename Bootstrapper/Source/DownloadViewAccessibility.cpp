// The download view as assistive technologies read it.

#include "DownloadView.h"
#include "FailurePanel.h"

#include <InstallerCore/Components/ProgressBar.h>

using OnlineInstaller::Accessibility::ViewState;

// Built anew on each call from the children as they stand; the progress text is left unset while
// the cause has taken its place.
ViewState DownloadView::accessibleState() const
{
    ViewState state;
    state.status = statusLabel->getText();
    if (progressLabel->isVisible())
        state.progress = progressLabel->getText();
    state.percent = static_cast<int>(progressBar->getPercent());
    state.failed = isShowingFailure();
    // Read even while the panel is detached, so it may still hold the last sentence; failed tells
    // whether it shows.
    state.cause = failurePanel->getCauseLabel().getText();
    const auto& tryAgainButton = failurePanel->getTryAgainButton();
    const auto& showLogButton = failurePanel->getShowLogButton();
    state.tryAgainName = tryAgainButton.getButtonText();
    state.showLogName = showLogButton.getButtonText();
    // Button focus is reported only while the failure screen is up.
    if (state.failed && tryAgainButton.hasKeyboardFocus(false))
        state.focus = ViewState::Focus::tryAgain;
    else if (state.failed && showLogButton.hasKeyboardFocus(false))
        state.focus = ViewState::Focus::showLog;

    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto place = [&displays](const juce::Component& component)
    {
        // Logical to physical pixels: on a 2x display the 744-wide view reports 1488.
        return displays.logicalToPhysical(component.getScreenBounds());
    };
    state.bounds = {place(*this),
                    place(*statusLabel),
                    place(*progressLabel),
                    place(*progressBar),
                    place(failurePanel->getCauseLabel()),
                    place(tryAgainButton),
                    place(showLogButton)};
    return state;
}

void DownloadView::setAccessibilityObserver(OnlineInstaller::Accessibility::Observer* observer)
{
    accessibility = observer;
    // A new observer is told at once, so it reads the current state without waiting for a change.
    tellAccessibility();
}

void DownloadView::tellAccessibility()
{
    if (accessibility != nullptr)
        accessibility->viewChanged();
}
