// The download view in a test process: a fake application object hands out the variables,
// fonts and drawables, and jobs posted to the message thread are run by pumping the loop.

#include "FakeApplication.h"
#include "TestSupport.h"

#include <Application.h>
#include <DownloadView.h>

#include <InstallerCore/Components/ProgressBar.h>
#include <InstallerCore/Drawables.h>
#include <InstallerCore/LookAndFeel/Fonts.h>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <new>
#include <sstream>

namespace
{
using TestSupport::FakeApplication;

// Jobs the view posts to the message thread run only inside this loop, which runs for up to 50 ms.
// Tests that check posted work call it before they look.
void pump()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

class DownloadViewTest : public ::testing::Test
{
protected:
    int count(const std::string& text) const { return records.count(text); }

    FakeApplication application;
    // The spdlog pattern "[%l] %v" renders each record as its level in brackets followed by the
    // message. The expected strings below, such as "[debug] ...", are written in that form.
    TestSupport::LogCapture records{"[%l] %v", "Bootstrapper"};
};

TEST_F(DownloadViewTest, ChildrenAndLayout)
{
    // The test label keeps its bounds and text in both modes. It is a child of the view only in
    // the test environment, which gives 4 children against 3.
    for (const bool testMode : {false, true})
    {
        application.vars.testEnvironment = testMode;
        DownloadView view;
        EXPECT_EQ(view.getNumChildComponents(), testMode ? 4 : 3);
        EXPECT_EQ(view.getStatusLabel().getBounds(), juce::Rectangle<int>(24, 108, 296, 32));
        EXPECT_EQ(view.getProgressLabel().getBounds(), juce::Rectangle<int>(400, 108, 320, 32));
        EXPECT_EQ(view.getTestLabel().getBounds(), juce::Rectangle<int>(546, 16, 174, 24));
        // The bar spans the view's full default width of 744. The progress label and the marker
        // both end at 720, leaving a 24-pixel margin on the right.
        EXPECT_EQ(view.getProgressBar().getBounds(), juce::Rectangle<int>(0, 148, 744, 24));
        EXPECT_EQ(view.getStatusLabel().getText(), "Preparing installer...");
        EXPECT_EQ(view.getProgressLabel().getText(), "Downloaded 0% of ?? MB");
        EXPECT_EQ(view.getTestLabel().getText(), "TestEnv");
        EXPECT_EQ(view.getTestLabel().findColour(juce::Label::textColourId), juce::Colours::red);
        EXPECT_EQ(view.getTestLabel().getParentComponent() == &view, testMode);
        EXPECT_EQ(view.getStatusLabel().getJustificationType(), juce::Justification::centredLeft);
        EXPECT_EQ(view.getProgressLabel().getJustificationType(),
                  juce::Justification::centredRight);
    }
}

TEST_F(DownloadViewTest, ResizingMovesOnlyTheRightHandItems)
{
    DownloadView view;
    view.setSize(900, 172);
    // The right-hand items keep their 24-pixel margin at width 900. That gives 900 - 24 - 320 =
    // 556 for the progress label and 900 - 24 - 174 = 702 for the marker. The status label and the
    // bar stay at their default bounds.
    EXPECT_EQ(view.getProgressLabel().getBounds(), juce::Rectangle<int>(556, 108, 320, 32));
    EXPECT_EQ(view.getTestLabel().getBounds(), juce::Rectangle<int>(702, 16, 174, 24));
    EXPECT_EQ(view.getStatusLabel().getBounds(), juce::Rectangle<int>(24, 108, 296, 32));
    EXPECT_EQ(view.getProgressBar().getBounds(), juce::Rectangle<int>(0, 148, 744, 24));
}

TEST_F(DownloadViewTest, ShowErrorKeepsEverythingElse)
{
    DownloadView view;
    // 512 KiB of 1 MiB puts the bar at 50%.
    view.progress(nullptr, 512 * 1024, 1024 * 1024);
    pump();
    const auto progressText = view.getProgressLabel().getText();
    // Both calls come before the loop runs. Showing the error twice must not disturb the progress
    // text or the bar.
    view.showError();
    view.showError();
    EXPECT_EQ(view.getStatusLabel().getText(), "Preparing installer...")
        << "shown only once the job runs";
    pump();
    EXPECT_EQ(view.getStatusLabel().getText(), "Failed...");
    EXPECT_EQ(view.getProgressLabel().getText(), progressText);
    EXPECT_EQ(view.getProgressBar().getPercent(), 50u);
}

TEST_F(DownloadViewTest, JobsQueuedForAViewThatHasGoneDoNothing)
{
    // A second view is built in the very storage of the first, so a job that still held the
    // first view's address would act on the second one, visibly, instead of on freed memory.
    alignas(DownloadView) unsigned char storage[sizeof(DownloadView)];
    // The first view is destroyed while its progress and error jobs are still queued. The second
    // view is then built in the same bytes.
    auto* first = new (storage) DownloadView();
    first->progress(nullptr, 1, 2);
    first->showError();
    first->~DownloadView();

    auto* second = new (storage) DownloadView();
    pump();
    EXPECT_EQ(second->getStatusLabel().getText(), "Preparing installer...");
    EXPECT_EQ(second->getProgressBar().getPercent(), 0u);
    // The first view's progress report must not have been logged either.
    EXPECT_EQ(count("Downloaded 50%"), 0);

    // The same jobs posted by the living view do arrive.
    second->progress(nullptr, 1, 2);
    second->showError();
    pump();
    EXPECT_EQ(second->getStatusLabel().getText(), "Failed...");
    EXPECT_EQ(second->getProgressBar().getPercent(), 50u);
    second->~DownloadView();
}

struct ProgressCase
{
    juce::int64 downloaded;
    juce::int64 total;
    const char* text;
};

class ProgressTextCases : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(ProgressTextCases, PercentageAndMegabytes)
{
    EXPECT_EQ(DownloadView::progressText(GetParam().downloaded, GetParam().total), GetParam().text);
}

// Percentages are rounded down and megabytes shown to one decimal. For example, 61234567 of
// 123456789 bytes is 49.6%, shown as 49%, and 123456789 / 1048576 = 117.74, shown as 117.7MB.
// Likewise, 1000000 bytes is 0.95 MiB, shown as 1.0MB.
INSTANTIATE_TEST_SUITE_P(
    Values, ProgressTextCases,
    ::testing::Values(ProgressCase{0, 52428800, "Downloaded 0% of 50.0MB"},
                      ProgressCase{26214400, 52428800, "Downloaded 50% of 50.0MB"},
                      ProgressCase{61234567, 123456789, "Downloaded 49% of 117.7MB"},
                      ProgressCase{52428800, 52428800, "Downloaded 100% of 50.0MB"},
                      ProgressCase{0, 1073741824, "Downloaded 0% of 1024.0MB"},
                      ProgressCase{0, 1572864, "Downloaded 0% of 1.5MB"},
                      ProgressCase{0, 1000000, "Downloaded 0% of 1.0MB"},
                      // No total announced, or none at all: what has arrived, never a percentage.
                      ProgressCase{5 * 1048576, -1, "Downloaded 5.0MB"},
                      ProgressCase{0, -1, "Downloaded 0.0MB"},
                      ProgressCase{1572864, 0, "Downloaded 1.5MB"}));

TEST_F(DownloadViewTest, TextAndLogChangeOncePerWholePercentage)
{
    DownloadView view;
    const juce::int64 total = 100 * 1048576;
    // The last three reports are 50.1%, 50.3% and 50.9%, which all fall on 50%. So only the first
    // of them changes the text and writes a debug record.
    for (const juce::int64 downloaded :
         {0LL, total * 501 / 1000, total * 503 / 1000, total * 509 / 1000})
        view.progress(nullptr, downloaded, total);
    pump();
    EXPECT_EQ(view.getProgressLabel().getText(), "Downloaded 50% of 100.0MB");
    EXPECT_EQ(count("[debug] Downloaded 50% of 100.0MB"), 1);
    EXPECT_EQ(view.getProgressBar().getPercent(), 50u);

    // Each view remembers its own percentage: a second one shows its first report even
    // when it falls on the percentage the first view shows.
    DownloadView second;
    // total of total * 2 is 50%, and 200.0MB is the total.
    second.progress(nullptr, total, total * 2);
    pump();
    EXPECT_EQ(second.getProgressLabel().getText(), "Downloaded 50% of 200.0MB");
    EXPECT_EQ(second.getProgressBar().getPercent(), 50u);
}

TEST_F(DownloadViewTest, ShowsTheFlowsStatesInTheirOrder)
{
    DownloadView view;
    // Unlike progress, flowProgress shows its text without a pump.
    view.flowProgress(1048576, 4 * 1048576);
    EXPECT_EQ(view.getProgressLabel().getText(), "Downloaded 25% of 4.0MB");
    view.flowReconnecting();
    EXPECT_EQ(view.getStatusLabel().getText(), "Reconnecting...");
    view.flowProgress(2 * 1048576, 4 * 1048576);
    // A new progress report replaces "Reconnecting..." with the normal status.
    EXPECT_EQ(view.getStatusLabel().getText(), "Preparing installer...") << "bytes flow again";
    EXPECT_EQ(view.getProgressLabel().getText(), "Downloaded 50% of 4.0MB");

    // The failure is shown only after a pump, and it does not ask the application to quit.
    view.flowFailed({OnlineInstaller::Core::FailureKind::badSignature});
    pump();
    EXPECT_EQ(view.getStatusLabel().getText(), "Failed...");
    EXPECT_TRUE(view.isShowingFailure());
    EXPECT_EQ(application.quitRequests, 0);

    view.flowLaunched();
    EXPECT_EQ(application.quitRequests, 1) << "a started installer ends the program";
}

TEST_F(DownloadViewTest, UnknownOrZeroTotalKeepsTheBarAtZero)
{
    DownloadView view;
    // With no known total, the bar stays at 0 and only the byte count is shown.
    view.progress(nullptr, 3 * 1048576, -1);
    // 3 MiB plus 10 bytes still prints as 3.0MB, so this report writes no second record.
    view.progress(nullptr, 3 * 1048576 + 10, -1);
    // A zero total is treated like an unknown one, giving "Downloaded 0.0MB" rather than a
    // percentage.
    view.progress(nullptr, 0, 0);
    pump();
    EXPECT_EQ(view.getProgressBar().getPercent(), 0u);
    EXPECT_EQ(view.getProgressLabel().getText(), "Downloaded 0.0MB");
    EXPECT_EQ(count("[debug] Downloaded 3.0MB"), 1);
}

TEST(DownloadViewAddress, NameAndPlatformInTheQuery)
{
    // The name goes into the installer query parameter, and the platform is fixed as Mac64.
    EXPECT_TRUE(
        DownloadView::requestAddress("HalviumOstrelTest")
            .endsWith("/InstallerDownload.ashx?installer=HalviumOstrelTest&platform=Mac64"));
    EXPECT_TRUE(DownloadView::requestAddress("HalviumOstrel").startsWith("https://"));
}
} // namespace
