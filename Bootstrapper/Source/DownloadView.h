#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The window's one view. For now a placeholder that the download flow fills in.
class DownloadView : public juce::Component
{
public:
    DownloadView();
    ~DownloadView() override;

    void startDownload();
};
