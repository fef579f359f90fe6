// The failure screen of the download view: in every language, every cause's sentence fits
// beside the status line without clipping or touching the logo, the "TestEnv" marker, the
// buttons or the bar, and the status and progress lines fit their places; the buttons and
// their keys; Try again puts the view back to its first state.

#include "FakeApplication.h"
#include "TestSupport.h"
#include "UiKitRender.h"

#include <DownloadView.h>
#include <FailurePanel.h>
#include <WindowSystem.h>

#include <InstallerCore/Components/ProgressBar.h>
#include <InstallerCore/FailureMessage.h>
#include <InstallerCore/Localisation/Language.h>
#include <InstallerCore/Localisation/Translations.h>
#include <InstallerCore/LookAndFeel/ColorPalette.h>
#include <InstallerCore/LookAndFeel/LanguageFonts.h>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace
{
using OnlineInstaller::Core::FailureCause;
using OnlineInstaller::Core::FailureKind;
using OnlineInstaller::Core::failureMessage;
using OnlineInstaller::Core::Language;
using TestSupport::FakeApplication;

// One mebibyte, the unit that progressText divides by when it shows MB.
constexpr std::int64_t MiB = 1024 * 1024;

// As the application does before the framework meets the display: the protocol names a
// window on a bare display needs.
const bool windowSystemPrepared = OnlineInstaller::prepareWindowSystem();
// The box that the tests below treat as the logo's. Every sentence and button is checked against
// it.
const juce::Rectangle<int> logoArea(24, 32, 190, 32);

void pump()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

// Until the failure screen is up: the many screens drawn below need no more.
void pumpUntilShown(DownloadView& view)
{
    // The loop takes at most 2000 passes of up to a millisecond each. It stops as soon as the
    // panel is up, so a screen that never appears ends the wait instead of hanging the test.
    for (int i = 0; i < 2000 && !view.isShowingFailure(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
}

// What a label's look draws, on a canvas larger than the label: anything that would be cut
// off by the label's edges shows up outside its box. In the label's coordinates.
juce::Rectangle<int> inkOf(juce::Label& label)
{
    // Ink can spill up to 200 pixels past each edge of the label and still be caught.
    constexpr int margin = 200;
    // The true argument clears the image to transparent, so only what drawLabel paints counts as
    // ink.
    juce::Image canvas(juce::Image::ARGB, label.getWidth() + 2 * margin,
                       label.getHeight() + 2 * margin, true, juce::SoftwareImageType());
    {
        juce::Graphics g(canvas);
        // Shifting the origin puts the label's own (0, 0) at (margin, margin) on the canvas.
        g.setOrigin(margin, margin);
        label.getLookAndFeel().drawLabel(g, label);
    }
    // Subtracting the margin brings the ink back to the label's coordinates, so it can be compared
    // with getLocalBounds directly.
    return UiKitTest::inkBounds(canvas, 0).translated(-margin, -margin);
}

juce::Rectangle<int> inkInView(juce::Label& label)
{
    // Adding the label's position moves the ink from the label's coordinates into the view's.
    return inkOf(label) + label.getPosition();
}

class FailureScreen : public ::testing::Test
{
protected:
    // In the test environment the "TestEnv" marker is a child of the view, so every layout check
    // below also has to clear it.
    void SetUp() override { application.vars.testEnvironment = true; }

    FakeApplication application;
    TestSupport::LogCapture records{"[%l] %v", "Bootstrapper"};
};

// English and every translation.
std::vector<const Language*> everyLanguage()
{
    // English comes first, followed by each translated language in the order translatedLanguages
    // gives them.
    std::vector<const Language*> languages{&OnlineInstaller::Core::english()};
    for (const auto& language : OnlineInstaller::Core::translatedLanguages())
        languages.push_back(&language);
    return languages;
}

std::string nameOf(const Language& language)
{
    // These names serve both as the parameterised test-name prefix and as the key of the typeface
    // cache.
    return language.isEnglish() ? "en" : std::string(language.code);
}

// The window in one language: its translations, and the installed faces where the embedded
// ones lack the script (made once per language: they are costly).
class FailureScreenIn : public FailureScreen
{
protected:
    void useLanguage(const Language& language)
    {
        if (language.needsSystemFont())
        {
            // The cache is static, so it survives from one test to the next. Each language's
            // installed faces are built at most once per process.
            static std::map<std::string, std::map<Fonts::Name, juce::Typeface::Ptr>> made;
            auto& faces = made[nameOf(language)];
            // An empty entry means this language's faces have not been built yet.
            if (faces.empty())
            {
                auto installed = OnlineInstaller::Core::Laf::makeSystemFaces();
                std::string whyNot;
                const auto fonts = OnlineInstaller::Core::Laf::installedFontsFor(
                    language, *installed, OnlineInstaller::Core::textsToDraw(language), whyNot);
                // whyNot carries installedFontsFor's reason into the failure message.
                ASSERT_NE(fonts, nullptr)
                    << whyNot << " (scripts/setup.sh installs fonts-noto-cjk)";
                for (const auto& [name, typeface] : fonts->typefaces)
                    faces.emplace(name, typeface);
            }
            // The fake application hands these fonts to the view built after this call.
            application.fonts = std::make_unique<Fonts>(faces);
        }
        OnlineInstaller::Core::useLanguage(language);
    }
    void TearDown() override
    {
        // The language is reset after every test, so later tests in the process see the English
        // texts that they compare against.
        OnlineInstaller::Core::useLanguage(OnlineInstaller::Core::english());
    }

    using Fonts = OnlineInstaller::Core::Laf::Fonts;
};

// This is the extra case number, one past outOfMemory. sentence turns it into Show log's own
// message instead of a FailureCause.
constexpr int logNotOpened = static_cast<int>(FailureKind::outOfMemory) + 1;

// Every kind, with the longest numbers each can carry, and (one past the last kind) what
// Show log says when it cannot open anything; in the language in use.
juce::String sentence(int which)
{
    // A long path and home directory make this message as long as the test can make it.
    if (which == logNotOpened)
        return OnlineInstaller::Core::logNotOpenedMessage(
            "/home/a-rather-long-user-name/Library/Application Support/Kestrova/Logs/HVOS "
            "Online Installer/Installer_2026.12.17.log",
            "/home/a-rather-long-user-name");
    // Every kind gets the same status and byte counts, whether or not its sentence uses them.
    FailureCause cause{static_cast<FailureKind>(which)};
    cause.httpStatus = 599;
    cause.bytesNeeded = 1023 * MiB - 1;
    cause.bytesFree = 1022 * MiB;
    return failureMessage(cause);
}

using SentenceCase = std::tuple<const Language*, int>;

class SentenceFits : public FailureScreenIn, public ::testing::WithParamInterface<SentenceCase>
{
};

TEST_P(SentenceFits, UnclippedAndClearOfEverythingElse)
{
    useLanguage(*std::get<0>(GetParam()));
    const auto text = sentence(std::get<1>(GetParam()));
    DownloadView view;
    // The failure screen must be up before setCause is called, because the panel and its cause
    // label are checked only once it is showing.
    view.showError();
    pumpUntilShown(view);
    auto& panel = view.getFailurePanel();
    // The sentence under test replaces whatever cause showError put in.
    panel.setCause(text);
    auto& cause = panel.getCauseLabel();
    ASSERT_EQ(cause.getText(), text);

    const auto ink = inkOf(cause);
    ASSERT_FALSE(ink.isEmpty());
    // Ink inside the label's own box means nothing the label draws would be cut off at its edges.
    EXPECT_TRUE(cause.getLocalBounds().contains(ink))
        << "clipped: ink " << ink.toString() << " in " << cause.getLocalBounds().toString();

    const auto inView = ink + cause.getPosition();
    EXPECT_TRUE(view.getLocalBounds().contains(inView)) << inView.toString();
    // The status line is checked by its drawn ink rather than its box, so the sentence only has to
    // clear the visible "Failed..." text.
    for (const auto& [what, area] : {std::pair<const char*, juce::Rectangle<int>>{"logo", logoArea},
                                     {"TestEnv", view.getTestLabel().getBounds()},
                                     {"bar", view.getProgressBar().getBounds()},
                                     {"Failed...", inkInView(view.getStatusLabel())},
                                     {"Try again", panel.getTryAgainButton().getBounds()},
                                     {"Show log", panel.getShowLogButton().getBounds()}})
        EXPECT_FALSE(inView.intersects(area))
            << what << " " << area.toString() << " and " << inView.toString();
}

// Range excludes its end, so the + 1 makes logNotOpened the last case. The cases start at
// FailureKind::other.
INSTANTIATE_TEST_SUITE_P(Causes, SentenceFits,
                         ::testing::Combine(::testing::ValuesIn(everyLanguage()),
                                            ::testing::Range(static_cast<int>(FailureKind::other),
                                                             logNotOpened + 1)),
                         [](const ::testing::TestParamInfo<SentenceCase>& info)
                         {
                             // Names come out like "en_kind3" or "en_logNotOpened", one per
                             // language and case.
                             const int which = std::get<1>(info.param);
                             return nameOf(*std::get<0>(info.param)) + "_" +
                                    (which == logNotOpened ? std::string("logNotOpened")
                                                           : "kind" + std::to_string(which));
                         });

class WindowTextsFit : public FailureScreenIn, public ::testing::WithParamInterface<const Language*>
{
};

// The status line's texts, the progress line's longest ones and the buttons: each inside
// its own place, nothing cut, and clear of the logo, the marker and each other.
TEST_P(WindowTextsFit, InTheirPlaces)
{
    useLanguage(*GetParam());
    DownloadView view;
    auto& status = view.getStatusLabel();
    auto& progress = view.getProgressLabel();
    const auto statusBox = status.getBounds();
    const auto progressBox = progress.getBounds();

    for (const char* text : {"Preparing installer...", "Reconnecting...", "Failed..."})
    {
        // Each status text is measured in the language in use, one after another in the same
        // label.
        status.setText(juce::translate(text), juce::dontSendNotification);
        const auto ink = inkInView(status);
        ASSERT_FALSE(ink.isEmpty()) << text;
        EXPECT_TRUE(statusBox.contains(ink)) << text << ": " << ink.toString();
    }
    // 4096 MiB less a tenth of a MiB prints as 4095.9MB.
    const juce::int64 largest = 4096 * MiB - MiB / 10;
    for (const auto& text :
         {juce::translate("Downloaded 0% of ?? MB"), DownloadView::progressText(largest, largest),
          DownloadView::progressText(largest - 1, -1)})
    {
        progress.setText(text, juce::dontSendNotification);
        const auto ink = inkInView(progress);
        ASSERT_FALSE(ink.isEmpty()) << text;
        EXPECT_TRUE(progressBox.contains(ink)) << text << ": " << ink.toString();
    }

    view.showError();
    pumpUntilShown(view);
    auto& panel = view.getFailurePanel();
    // The buttons are checked against the status text's ink and the fixed areas. Their text is
    // checked against nothing here.
    for (auto* button : {&panel.getTryAgainButton(), &panel.getShowLogButton()})
        for (const auto& area : {logoArea, view.getTestLabel().getBounds(), inkInView(status),
                                 view.getProgressBar().getBounds()})
            EXPECT_FALSE(button->getBounds().intersects(area))
                << button->getButtonText() << " and " << area.toString();
    // Show log sits to the left of Try again, with a gap between them.
    EXPECT_LT(panel.getShowLogButton().getRight(), panel.getTryAgainButton().getX());
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowTextsFit, ::testing::ValuesIn(everyLanguage()),
                         [](const ::testing::TestParamInfo<const Language*>& info)
                         { return nameOf(*info.param); });

TEST_F(FailureScreen, ASentenceTooLongForThreeLinesIsDrawnSmallerNotCut)
{
    DownloadView view;
    view.showError();
    pumpUntilShown(view);
    auto& panel = view.getFailurePanel();
    auto& cause = panel.getCauseLabel();
    juce::String sentence;
    for (int i = 0; i < 9; ++i)
        sentence << "The update server answered with an error. ";
    // Nine copies of one sentence, with the trailing space trimmed, are more than three lines at
    // the full size.
    panel.setCause(sentence.trim());

    // A too-long sentence is drawn below the full 16-point height instead of being cut.
    EXPECT_LT(cause.getLookAndFeel().getLabelFont(cause).getHeight(), 16.0f);
    const auto ink = inkInView(cause);
    EXPECT_TRUE(cause.getBounds().contains(ink)) << ink.toString();
    for (const auto& area :
         {panel.getTryAgainButton().getBounds(), panel.getShowLogButton().getBounds(),
          view.getProgressBar().getBounds()})
        EXPECT_FALSE(ink.intersects(area)) << area.toString() << " and " << ink.toString();

    // A short one afterwards is back at the full size.
    panel.setCause("Broken.");
    // The font size is chosen again for each sentence, so a short one returns to 16.
    EXPECT_EQ(cause.getLookAndFeel().getLabelFont(cause).getHeight(), 16.0f);
}

TEST_F(FailureScreen, OneLineSharesTheStatusLinesBaseline)
{
    DownloadView view;
    view.showError({FailureKind::damagedArchive});
    pump();
    // The bottom of the ink of letters without descenders is the baseline.
    auto& cause = view.getFailurePanel().getCauseLabel();
    const auto status = inkInView(view.getStatusLabel());
    cause.setText("Broken", juce::dontSendNotification);
    const auto causeInk = inkInView(cause);
    // Within one pixel at both bottom and top, the two lines share a baseline and a cap height.
    // The cause also starts to the right of the status text.
    EXPECT_NEAR(causeInk.getBottom(), status.getBottom(), 1);
    EXPECT_NEAR(causeInk.getY(), status.getY(), 1);
    EXPECT_GT(causeInk.getX(), status.getRight());
}

TEST_F(FailureScreen, FailedWithCauseAndButtonsInPlaceOfTheProgressLine)
{
    DownloadView view;
    // 3 MiB of 10 MiB puts the bar at 30%, which the failure screen must keep.
    view.progress(nullptr, 3 * MiB, 10 * MiB);
    pump();
    EXPECT_FALSE(view.isShowingFailure());
    view.showError({FailureKind::httpStatus, 404});
    EXPECT_FALSE(view.isShowingFailure()) << "shown once the job runs";
    pump();

    EXPECT_TRUE(view.isShowingFailure());
    EXPECT_EQ(view.getStatusLabel().getText(), "Failed...");
    EXPECT_FALSE(view.getProgressLabel().isVisible());
    EXPECT_EQ(view.getProgressBar().getPercent(), 30u) << "the bar keeps what it showed";
    auto& panel = view.getFailurePanel();
    EXPECT_EQ(panel.getCauseLabel().getText(), "The update server answered with error 404.");
    EXPECT_EQ(panel.getTryAgainButton().getButtonText(), "Try again");
    EXPECT_EQ(panel.getShowLogButton().getButtonText(), "Show log");
    EXPECT_TRUE(panel.getTryAgainButton().isVisible());
    EXPECT_TRUE(panel.getShowLogButton().isVisible());
    EXPECT_LT(panel.getShowLogButton().getRight(), panel.getTryAgainButton().getX());
    // With the default width of 744, this is 720, the same right edge the progress label had.
    EXPECT_EQ(panel.getTryAgainButton().getRight(), view.getWidth() - 24)
        << "right-aligned with the progress line";
    for (auto* button : {&panel.getTryAgainButton(), &panel.getShowLogButton()})
        for (const auto& area :
             {logoArea, view.getTestLabel().getBounds(), view.getProgressBar().getBounds(),
              view.getStatusLabel().getBounds()})
            EXPECT_FALSE(button->getBounds().intersects(area)) << area.toString();

    // The record says what the user saw; a second report of the same failure does not
    // repeat it.
    view.showError({FailureKind::httpStatus, 404});
    pump();
    // Two identical reports leave exactly one such record.
    EXPECT_EQ(records.count("[error] shown to the user: "), 1);
    EXPECT_EQ(records.count("[error] shown to the user: The update server answered with error "
                            "404."),
              1);
}

TEST_F(FailureScreen, TryAgainGoesBackToPreparing)
{
    // The view is held by pointer so it can be destroyed before the loop runs again.
    auto view = std::make_unique<DownloadView>();
    // The bar is at 100% before the failure, so the 0 after Try again shows a real reset.
    view->progress(nullptr, 10 * MiB, 10 * MiB);
    view->showError({FailureKind::badSignature});
    pump();
    ASSERT_TRUE(view->isShowingFailure());

    view->tryAgain();
    EXPECT_FALSE(view->isShowingFailure());
    EXPECT_EQ(view->getStatusLabel().getText(), "Preparing installer...");
    EXPECT_TRUE(view->getProgressLabel().isVisible());
    EXPECT_EQ(view->getProgressLabel().getText(), "Downloaded 0% of ?? MB");
    EXPECT_EQ(view->getProgressBar().getPercent(), 0u);
    // The failure panel is no longer a child once Try again has run.
    EXPECT_EQ(view->getNumChildComponents(), 4) << "labels, marker and bar only";
    // The new download starts from a posted job; the view goes first, so it never runs here.
    view.reset();
    pump();
}

TEST_F(FailureScreen, ShowLogWithNothingToOpenSaysSoInTheCauseLine)
{
    // No logging was set up in this process, so no log file is known.
    DownloadView view;
    view.showError({FailureKind::noConnection});
    pump();
    // With no log file to open, Show log writes its message into the cause line and logs an error.
    view.showLog();
    EXPECT_EQ(view.getFailurePanel().getCauseLabel().getText(), "The log could not be opened.");
    EXPECT_EQ(records.count("[error] cannot open the log: "), 1) << records.text();
}

TEST_F(FailureScreen, ClosingStopsTheFlowAndTryAgainDoesNothingThen)
{
    DownloadView view;
    view.showError();
    pump();
    // After stopFlow, Try again neither hides the failure nor resets the status.
    view.stopFlow();
    view.tryAgain();
    EXPECT_TRUE(view.isShowingFailure());
    EXPECT_EQ(view.getStatusLabel().getText(), "Failed...");
}

// The panel on a window of its own, with its buttons counted instead of wired to a view.
class PanelKeys : public FailureScreen
{
protected:
    void SetUp() override
    {
        FailureScreen::SetUp();
        view = std::make_unique<DownloadView>();
        view->showError();
        pump();
        panel = &view->getFailurePanel();
        // These counters replace the view's own handlers, so a press only counts and never starts
        // a new download.
        panel->onTryAgain = [this]
        {
            ++tries;
        };
        panel->onShowLog = [this]
        {
            ++logs;
        };
    }

    std::unique_ptr<DownloadView> view;
    FailurePanel* panel = nullptr;
    int tries = 0;
    int logs = 0;
};

TEST_F(PanelKeys, EnterPressesTheFocusedButtonOrElseTryAgain)
{
    // With no button focused, Enter presses Try again. The counts are checked after a pump.
    const juce::KeyPress enter(juce::KeyPress::returnKey);
    EXPECT_TRUE(panel->handleKey(enter));
    pump();
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(logs, 0);

    EXPECT_FALSE(panel->handleKey(juce::KeyPress(juce::KeyPress::escapeKey)))
        << "Escape is the window's";
    EXPECT_FALSE(panel->handleKey(juce::KeyPress('a')));

    // Once hidden, the panel leaves the keys alone.
    view->removeChildComponent(panel);
    EXPECT_FALSE(panel->handleKey(enter));
}

TEST_F(PanelKeys, TabMovesTheVisibleFocusBetweenTheButtons)
{
    // Focus needs a window on the display.
    view->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar |
                       juce::ComponentPeer::windowHasTitleBar |
                       juce::ComponentPeer::windowHasDropShadow);
    view->setVisible(true);
    view->toFront(true);
    // The loop waits up to 20 pumps for the window to receive focus from the display.
    for (int i = 0; i < 20 && !(view->getPeer() != nullptr && view->getPeer()->isFocused()); ++i)
        pump();
    if (view->getPeer() == nullptr || !view->getPeer()->isFocused())
        GTEST_SKIP() << "the display gives this window no focus";

    auto& tryAgain = panel->getTryAgainButton();
    auto& showLog = panel->getShowLogButton();
    panel->focusDefaultButton();
    EXPECT_TRUE(tryAgain.hasKeyboardFocus(false));

    // The button is rendered, and any pixel in this colour range counts as a drawn focus ring.
    const auto ring = [](juce::Component& button)
    {
        const auto image = UiKitTest::render(button);
        return !UiKitTest::inkBounds(image, 200,
                                     [](juce::Colour c) {
                                         return c.getRed() > 200 && c.getGreen() > 100 &&
                                                c.getGreen() < 180 && c.getBlue() < 110;
                                     })
                    .isEmpty();
    };
    EXPECT_TRUE(ring(tryAgain));
    EXPECT_FALSE(ring(showLog));

    // Tab moves focus to Show log and the ring with it. Enter then presses Show log, not Try
    // again.
    EXPECT_TRUE(panel->handleKey(juce::KeyPress(juce::KeyPress::tabKey)));
    EXPECT_TRUE(showLog.hasKeyboardFocus(false));
    EXPECT_TRUE(ring(showLog));
    EXPECT_FALSE(ring(tryAgain));

    EXPECT_TRUE(panel->handleKey(juce::KeyPress(juce::KeyPress::returnKey)));
    pump();
    EXPECT_EQ(logs, 1);
    EXPECT_EQ(tries, 0);

    // Shift-Tab moves focus back to Try again.
    EXPECT_TRUE(panel->handleKey(
        juce::KeyPress(juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_TRUE(tryAgain.hasKeyboardFocus(false));
    // The window is taken off the display so it does not outlive the test.
    view->removeFromDesktop();
}
} // namespace
