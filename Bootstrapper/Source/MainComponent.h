#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class DownloadView;

namespace OnlineInstaller
{
// The window's content: owns the download view and starts it when it becomes visible.
class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;

    void visibilityChanged() override;
    void resized() override;

    DownloadView* getDownloadView() const { return downloadView.get(); }

private:
    std::unique_ptr<DownloadView> downloadView;
};
} // namespace OnlineInstaller
