/*
 * Fills the component with one download view sized to it and starts that view's download once the
 * component is visible; resizing stretches every child to the full bounds.
 */
#include "MainComponent.h"

#include "DownloadView.h"

namespace OnlineInstaller
{
MainComponent::MainComponent()
{
    setSize(744, 172);
    downloadView = std::make_unique<DownloadView>();
    downloadView->setBounds(0, 0, getWidth(), getHeight());
    addAndMakeVisible(downloadView.get());
}

MainComponent::~MainComponent()
{
    downloadView.reset();
}

void MainComponent::visibilityChanged()
{
    // Runs on every change to visible, so startDownload is called again after a hide and show.
    if (isVisible())
        downloadView->startDownload();
}

void MainComponent::resized()
{
    for (auto* child : getChildren())
        child->setBounds(getLocalBounds());
}
} // namespace OnlineInstaller
