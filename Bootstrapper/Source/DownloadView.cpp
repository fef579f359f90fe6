/*
 * Drives the installer window's single view: it builds the labels, the progress bar and a failure
 * panel that is held back until needed, starts the install flow, and turns the flow's reports into
 * status text, progress text and bar position. Work meant for the message thread later goes
 * through post, which queues a job holding a shared lifeline; the destructor clears the lifeline
 * first, so jobs still queued then do nothing. A failure hides the progress line and adds the
 * panel's cause sentence and buttons. Try again removes the panel, resets the lines and posts a
 * new startDownload on the same flow object. The accessibility observer is told after each visible
 * change.
 */
#include "DownloadView.h"

#include "Application.h"
#include "FailurePanel.h"
#include "WindowSystem.h"

#include <InstallerCore/CommonPaths.h>
#include <InstallerCore/Components/ProgressBar.h>
#include <InstallerCore/Core.h>
#include <InstallerCore/Drawables.h>
#include <InstallerCore/FailureMessage.h>
#include <InstallerCore/Localisation/Translations.h>
#include <InstallerCore/LogOpener.h>
#include <InstallerCore/LookAndFeel/Context.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/LookAndFeel/Label.h>
#include <Kestrova/CLog.h>
#include <Kestrova/ExceptionFormat.h>
#include <OstrelBuildSettings.h>
#include <OstrelCore/CommandLineArguments.h>

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>

namespace
{
std::unique_ptr<juce::Label> makeLabel(const juce::String& text, juce::Justification justification)
{
    // The text is translated here, once; texts set later are translated at each setText call
    // instead.
    auto label = std::make_unique<juce::Label>("new label", juce::translate(text));
    label->setFont(juce::Font(15.00f, juce::Font::plain).withTypefaceStyle("Regular"));
    label->setJustificationType(justification);
    label->setEditable(false, false, false);
    label->setColour(juce::TextEditor::textColourId, juce::Colours::black);
    label->setColour(juce::TextEditor::backgroundColourId, juce::Colour(0x00000000));
    return label;
}

// The megabytes (of 1,048,576 bytes) with one decimal, as the standard stream writes them.
std::string megabytes(juce::int64 bytes)
{
    // Example: 1,572,864 bytes gives 1,572,864 / 1024 / 1024 = 1.5, written "1.5".
    std::ostringstream text;
    text << std::fixed << std::setprecision(1)
         << static_cast<float>(bytes) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
    return text.str();
}

// Single precision throughout, and truncation rather than rounding: 99.9 % shows as 99.
float fraction(juce::int64 bytesDownloaded, juce::int64 totalLength)
{
    // Both callers check that totalLength is above zero first; a zero total would give infinity or
    // NaN here.
    return static_cast<float>(bytesDownloaded) / static_cast<float>(totalLength);
}

int wholePercentage(float fraction)
{
    // More bytes than announced give over 100, e.g. 1.2 gives 120.
    return static_cast<int>(fraction * 100.0f);
}

OnlineInstaller::Vars& vars()
{
    // Dereferenced without a check, so this needs the application and its vars to exist.
    return *OnlineInstaller::getApplication()->getVars();
}

using OnlineInstaller::Core::FailureCause;

} // namespace

DownloadView::DownloadView()
    : lifeline(std::make_shared<Lifeline>(Lifeline{this}))
{
    statusLabel =
        makeLabel(NEEDS_TRANS("Preparing installer..."), juce::Justification::centredLeft);
    addAndMakeVisible(statusLabel.get());
    statusLabel->setBounds(24, 108, 296, 32);

    progressLabel =
        makeLabel(NEEDS_TRANS("Downloaded 0% of ?? MB"), juce::Justification::centredRight);
    addAndMakeVisible(progressLabel.get());

    testLabel = makeLabel("TestEnv", juce::Justification::centredRight);
    testLabel->setColour(juce::Label::textColourId, juce::Colours::red);
    addAndMakeVisible(testLabel.get());

    // setSize calls resized, which places progressLabel and testLabel from the width, so both must
    // exist before this line; the failure panel does not exist yet, hence the null check in
    // resized.
    setSize(744, 172);

    auto* application = OnlineInstaller::getApplication();
    // Outside the test environment the marker is only detached, not destroyed, so resized and
    // getTestLabel can still use it.
    if (!application->getVars()->testEnvironment)
        removeChildComponent(testLabel.get());

    // Placed after setSize because its bounds use the height: top at 172 - 24 = 148.
    progressBar = std::make_unique<OnlineInstaller::Core::ProgressBar>(744, 24);
    progressBar->setBounds(0, getHeight() - progressBar->getHeight(), getWidth(),
                           progressBar->getHeight());
    progressBar->setStepCount(1);
    addAndMakeVisible(progressBar.get());

    lafContext = std::make_unique<OnlineInstaller::Core::Laf::Context>(
        *application->getFonts(), *application->getDrawables());
    using OnlineInstaller::Core::Laf::Fonts;
    namespace Laf = OnlineInstaller::Core::Laf;
    // A translation too long for its line is drawn smaller rather than cut.
    for (auto* label : {statusLabel.get(), progressLabel.get()})
        label->setLookAndFeel(lafContext->create<Laf::Label::Label>()
                                  ->fontName.set(Fonts::Name::Medium)
                                  ->shrinkToFit.set(true));

    // Made now, shown on failure: the cause starts right of the status line's "Failed...".
    const auto statusFont = statusLabel->getLookAndFeel().getLabelFont(*statusLabel);
    // Measured with the look just set, so the gap follows the translated word as drawn, and ceil
    // keeps a fractional width from touching. Example: status at x 24 and a 60.3-pixel word give
    // 24 + 61 + 12 = 97.
    const int causeLeft =
        statusLabel->getX() +
        static_cast<int>(std::ceil(statusFont.getStringWidthFloat(juce::translate("Failed...")))) +
        FailurePanel::causeGap;
    // Made but not added: presentFailure adds it, so isShowingFailure reads false until the first
    // failure.
    failurePanel = std::make_unique<FailurePanel>(*lafContext, statusLabel->getBounds(), causeLeft);
    failurePanel->setBounds(getLocalBounds());
    failurePanel->onTryAgain = [this]
    {
        tryAgain();
    };
    failurePanel->onShowLog = [this]
    {
        showLog();
    };
}

DownloadView::~DownloadView()
{
    // Cleared first, so a job still queued finds no view; closing keeps tryAgain and startDownload
    // from starting anything during teardown.
    lifeline->view = nullptr;
    closing = true;

    // A transfer under way is cancelled, an unpack or check stops; nothing is reported here
    // any more.
    flow.reset();

    // The panel and both labels use looks made by lafContext, so they are released before it.
    failurePanel.reset();
    statusLabel.reset();
    progressLabel.reset();
    testLabel.reset();
    lafContext.reset();
    progressBar.reset();
}

void DownloadView::paint(juce::Graphics& g)
{
    auto* logo = OnlineInstaller::getApplication()->getDrawables()->halviumOstrelLogo();
    if (logo == nullptr)
        return;
    logo->drawWithin(g, juce::Rectangle<float>(24.0f, 32.0f, 190.0f, 32.0f),
                     juce::RectanglePlacement::stretchToFit, 1.0f);
}

void DownloadView::resized()
{
    // Right-anchored; at the 744 width the progress label spans 400 to 720 and the test marker 546
    // to 720, both ending 24 from the edge.
    progressLabel->setBounds(getWidth() - 344, 108, 320, 32);
    testLabel->setBounds(getWidth() - 198, 16, 174, 24);
    // The constructor's setSize runs this before the panel is made.
    if (failurePanel != nullptr)
        failurePanel->setBounds(getLocalBounds());
}

void DownloadView::post(std::function<void(DownloadView&)> job)
{
    // The job captures the lifeline, not the view: if the view has been destroyed by the time the
    // job runs, view is null and the job is dropped.
    juce::MessageManager::callAsync(
        [life = lifeline, job = std::move(job)]
        {
            if (life->view != nullptr)
                job(*life->view);
        });
}

void DownloadView::showError(const FailureCause& cause)
{
    // Deferred even when already on the message thread, so a progress report queued earlier is
    // shown before the failure.
    post([cause](DownloadView& view) { view.presentFailure(cause); });
}

bool DownloadView::isShowingFailure() const
{
    // The panel counts as showing exactly while it is this view's child; tryAgain detaches it.
    return failurePanel->getParentComponent() == this;
}

void DownloadView::presentFailure(const FailureCause& cause)
{
    statusLabel->setText(juce::translate("Failed..."), juce::dontSendNotification);

    const auto sentence = OnlineInstaller::Core::failureMessage(cause);
    // The same sentence already on screen means a repeated report, so it is not logged again; a
    // different cause while showing is logged.
    const bool shownAlready =
        isShowingFailure() && failurePanel->getCauseLabel().getText() == sentence;
    // In English, like every record: support reads the log.
    if (!shownAlready)
        spdlog::error("shown to the user: {}", OnlineInstaller::Core::failureMessage(
                                                   cause, OnlineInstaller::Core::Wording::english)
                                                   .toStdString());

    // The cause takes the progress line's place; the bar keeps what it shows.
    progressLabel->setVisible(false);
    failurePanel->setCause(sentence);
    if (!isShowingFailure())
        addAndMakeVisible(failurePanel.get());
    // Takes the focus only while the window is focused; otherwise windowActivated does it later.
    failurePanel->focusDefaultButton();
    tellAccessibility();
    // Flags the window only when the user has switched away.
    askForAttention(true);
}

void DownloadView::askForAttention(bool wanted)
{
    // No peer before the window is on screen, so there is nothing to flag.
    auto* peer = getPeer();
    if (peer == nullptr)
        return;
    // A user looking at the window needs no call; one who has switched away does.
    if (wanted && peer->isFocused())
        return;
    OnlineInstaller::setUrgency(peer->getNativeHandle(), wanted);
}

void DownloadView::windowActivated()
{
    // The user is at the window now, so any flag raised by a failure is cleared.
    askForAttention(false);
    // Once the focus change that called this has settled.
    post(
        [](DownloadView& view)
        {
            if (view.isShowingFailure())
                view.failurePanel->focusDefaultButton();
        });
}

void DownloadView::tryAgain()
{
    // Once the window is closing nothing is restarted.
    if (closing)
        return;
    spdlog::debug("trying again");
    askForAttention(false);
    // Detaching is what makes isShowingFailure false; the panel stays owned for the next failure.
    removeChildComponent(failurePanel.get());
    statusLabel->setText(juce::translate("Preparing installer..."), juce::dontSendNotification);
    progressLabel->setText(juce::translate("Downloaded 0% of ?? MB"), juce::dontSendNotification);
    progressLabel->setVisible(true);
    progressBar->updateStepProgress(0.0f);
    tellAccessibility();
    // The placeholder is back, so the first report of the new run must replace it.
    lastPercentage = -1;
    // Started from a job of its own, after the window has shown the change.
    post([](DownloadView& view) { view.startDownload(); });
}

void DownloadView::showLog()
{
    const auto file = OnlineInstaller::Core::logFile();
    const auto opened = OnlineInstaller::Core::openLog(file);
    // openLog names either the path it opened or why it could not.
    if (!opened.opened.empty())
    {
        spdlog::debug("opened {}", opened.opened.string());
        return;
    }
    spdlog::error("cannot open the log: {}", opened.whyNot);
    // The panel stays up, and its cause line now says where the log lies in place of the failure
    // sentence.
    failurePanel->setCause(
        OnlineInstaller::Core::logNotOpenedMessage(file.string(), CLog::UserHomeFolder()));
    tellAccessibility();
}

void DownloadView::stopFlow()
{
    // Unlike the destructor, this keeps the flow object and only asks it to close; closing keeps
    // later starts from reusing it.
    closing = true;
    if (flow != nullptr)
        flow->close();
}

juce::String DownloadView::requestAddress(const juce::String& installerName)
{
    return juce::String("https://") + OstrelBuild::updateHost + "/InstallerDownload.ashx" +
           "?installer=" + installerName + "&platform=Mac64";
}

void DownloadView::startDownload()
{
    if (closing)
        return;
    try
    {
        // The cache folder is made again when something removed it since the last run.
        auto archive = OnlineInstaller::Core::CommonPaths::Installer::tempDir() /
                       "Halvium Ostrel Installer.zip";
        // The flow is made once and reused by every later start, so a retry keeps the first run's
        // settings; the archive path is computed each time but used only here.
        if (flow == nullptr)
        {
            OnlineInstaller::Core::InstallFlowSettings settings;
            settings.archive = std::move(archive);
            juce::String installerName = "HalviumOstrel";
            // Test runs fetch the test installer and pass --test on to the installer that is
            // launched.
            if (vars().testEnvironment)
            {
                installerName += "Test";
                settings.launchArguments.push_back(OstrelCore::CommandLineArg("--test"));
            }
            // toString(true) keeps the query parameters in the address.
            settings.address = juce::URL(requestAddress(installerName)).toString(true);
            flow = std::make_unique<OnlineInstaller::Core::InstallFlow>(std::move(settings), *this);
        }
        // A new run starts without the reconnecting status.
        reconnectingShown = false;
        flow->start();
    }
    catch (const std::exception& e)
    {
        // Any exception while building or starting the flow ends on the failure screen and does
        // not leave this method.
        spdlog::error("failed to start download: {}", e);
        showError(OnlineInstaller::Core::failureCauseOf(e));
    }
}

void DownloadView::progress(juce::URL::DownloadTask*, juce::int64 bytesDownloaded,
                            juce::int64 totalLength)
{
    // The task pointer is ignored; only the two byte counts travel with the job.
    post([bytesDownloaded, totalLength](DownloadView& view)
         { view.onProgress(bytesDownloaded, totalLength); });
}

juce::String DownloadView::progressText(juce::int64 bytesDownloaded, juce::int64 totalLength,
                                        OnlineInstaller::Core::Wording wording)
{
    // Words gives the translated phrasing for the window or the English one for log lines.
    const OnlineInstaller::Core::Words words(wording);
    const auto size = [&words](juce::int64 bytes)
    {
        return words.number(megabytes(bytes));
    };
    // Zero or negative means no length was announced.
    if (totalLength <= 0)
    {
        // No total announced: say how much has arrived, without a percentage.
        return words(NEEDS_TRANS("Downloaded <received>MB"))
            .replace("<received>", size(bytesDownloaded));
    }
    // Example in English: 2,621,440 of 5,242,880 bytes gives fraction 0.5, percent 50 and total
    // 5.0, so "Downloaded 50% of 5.0MB".
    return words(NEEDS_TRANS("Downloaded <percent>% of <total>MB"))
        .replace("<percent>", juce::String(wholePercentage(fraction(bytesDownloaded, totalLength))))
        .replace("<total>", size(totalLength));
}

void DownloadView::flowProgress(std::int64_t bytesDownloaded, std::int64_t totalLength)
{
    // Reports come with every block written; screen readers hear only what changed.
    if (onProgress(bytesDownloaded, totalLength))
        tellAccessibility();
}

void DownloadView::flowReconnecting()
{
    // Cleared again by the next progress report in onProgress and by startDownload.
    reconnectingShown = true;
    statusLabel->setText(juce::translate("Reconnecting..."), juce::dontSendNotification);
    tellAccessibility();
}

void DownloadView::flowFailed(const FailureCause& cause)
{
    showError(cause);
}

void DownloadView::flowLaunched()
{
    // Reached once the installer has been launched; the bootstrapper then asks to quit.
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

bool DownloadView::onProgress(juce::int64 bytesDownloaded, juce::int64 totalLength)
{
    bool changed = false;
    if (reconnectingShown)
    {
        // Bytes flow again.
        reconnectingShown = false;
        statusLabel->setText(juce::translate("Preparing installer..."), juce::dontSendNotification);
        changed = true;
    }
    // Read before updating, so movement of the bar alone still counts as a change.
    const auto percentShown = progressBar->getPercent();
    if (totalLength <= 0)
    {
        // Without a total there is no fraction to show; the text follows the megabytes.
        progressBar->updateStepProgress(0.0f);
        const auto text = progressText(bytesDownloaded, totalLength);
        // Compared as text: with one decimal the line changes only every 0.1 MB, about 104,858
        // bytes.
        if (text != progressLabel->getText())
        {
            spdlog::debug("{}", progressText(bytesDownloaded, totalLength,
                                             OnlineInstaller::Core::Wording::english)
                                    .toStdString());
            progressLabel->setText(text, juce::dontSendNotification);
            changed = true;
        }
        return changed || progressBar->getPercent() != percentShown;
    }

    const float done = fraction(bytesDownloaded, totalLength);
    progressBar->updateStepProgress(done);
    changed = changed || progressBar->getPercent() != percentShown;

    const int percentage = wholePercentage(done);
    // The label and the log change only when the whole percent moves, so a download logs at most
    // 101 lines from 0 to 100, however many reports arrive.
    if (percentage == lastPercentage)
        return changed;

    spdlog::debug(
        "{}", progressText(bytesDownloaded, totalLength, OnlineInstaller::Core::Wording::english)
                  .toStdString());
    progressLabel->setText(progressText(bytesDownloaded, totalLength), juce::dontSendNotification);
    lastPercentage = percentage;
    // True even when only the text moved and the bar did not.
    return true;
}
