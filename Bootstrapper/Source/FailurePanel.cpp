#include "FailurePanel.h"

#include <InstallerCore/LookAndFeel/Button.h>
#include <InstallerCore/LookAndFeel/Context.h>
#include <InstallerCore/LookAndFeel/Label.h>
#include <InstallerCore/LookAndFeel/TextFit.h>

#include <algorithm>
#include <cmath>

namespace
{
namespace Laf = OnlineInstaller::Core::Laf;

std::unique_ptr<juce::TextButton> makeButton(Laf::Context& context, const juce::String& text,
                                             bool primary)
{
    auto button = std::make_unique<juce::TextButton>(juce::translate(text));
    auto* look = context.create<Laf::Button::Button>()->primary.set(primary);
    button->setLookAndFeel(look);
    button->setSize(std::max(96, look->idealWidth(button->getButtonText())),
                    FailurePanel::buttonHeight);
    button->setWantsKeyboardFocus(true);
    return button;
}
} // namespace

FailurePanel::FailurePanel(Laf::Context& context, juce::Rectangle<int> statusRowToUse,
                           int causeLeftToUse)
    : statusRow(statusRowToUse)
    , causeLeft(causeLeftToUse)
{
    setInterceptsMouseClicks(false, true);

    causeLabel = std::make_unique<juce::Label>("failure cause");
    causeLabel->setJustificationType(juce::Justification::topLeft);
    causeLabel->setEditable(false, false, false);
    causeLook = context.create<Laf::Label::Label>()
                    ->fontName.set(Laf::Fonts::Name::Medium)
                    ->singleLine.set(false);
    causeLabel->setLookAndFeel(causeLook);
    addAndMakeVisible(causeLabel.get());

    showLogButton = makeButton(context, NEEDS_TRANS("Show log"), false);
    tryAgainButton = makeButton(context, NEEDS_TRANS("Try again"), true);
    addAndMakeVisible(showLogButton.get());
    addAndMakeVisible(tryAgainButton.get());
    // The default first: a window that gets the focus hands it to "Try again".
    tryAgainButton->setExplicitFocusOrder(1);
    showLogButton->setExplicitFocusOrder(2);
    showLogButton->onClick = [this]
    {
        if (onShowLog)
            onShowLog();
    };
    tryAgainButton->onClick = [this]
    {
        if (onTryAgain)
            onTryAgain();
    };
}

FailurePanel::~FailurePanel()
{
    if (keySource != nullptr)
        keySource->removeKeyListener(this);
    causeLabel.reset();
    tryAgainButton.reset();
    showLogButton.reset();
}

void FailurePanel::setCause(const juce::String& sentence)
{
    causeLabel->setText(sentence, juce::dontSendNotification);
    placeCause();
}

void FailurePanel::placeCause()
{
    const int width = std::max(0, getWidth() - rightMargin - causeLeft);
    // A sentence with more lines than fit between the buttons and the bar is drawn smaller,
    // a pixel at a time, from the full size.
    causeLook->fontHeight.set(fullCauseHeight);
    const auto fit = OnlineInstaller::Core::Laf::fitText(
        causeLabel->getLookAndFeel().getLabelFont(*causeLabel), causeLabel->getText(),
        static_cast<float>(width), static_cast<float>(lowestCauseBottom - highestCauseTop - 1));
    causeLook->fontHeight.set(fit.fontHeight);
    const auto font = causeLabel->getLookAndFeel().getLabelFont(*causeLabel);
    const float lineHeight = font.getHeight();
    const int lines = fit.lines;

    // The look puts the first baseline one line height below the label's top; centre the
    // lines' ink (from the first line's top to the last one's descent) on the status row,
    // so that one line shares its baseline with the status text.
    const float block = lineHeight * static_cast<float>(lines);
    float top = static_cast<float>(statusRow.getCentreY()) - font.getDescent() - block / 2.0f;
    const int height = static_cast<int>(std::ceil(block + font.getDescent())) + 1;
    top = std::max(std::min(top, static_cast<float>(lowestCauseBottom - height)),
                   static_cast<float>(highestCauseTop));
    causeLabel->setBounds(causeLeft, juce::roundToInt(top), width, height);
}

void FailurePanel::resized()
{
    int right = getWidth() - rightMargin;
    tryAgainButton->setTopLeftPosition(right - tryAgainButton->getWidth(), buttonTop);
    right = tryAgainButton->getX() - buttonGap;
    showLogButton->setTopLeftPosition(right - showLogButton->getWidth(), buttonTop);
    placeCause();
}

void FailurePanel::focusDefaultButton()
{
    if (tryAgainButton->hasKeyboardFocus(false) || showLogButton->hasKeyboardFocus(false))
        return;
    auto* peer = getPeer();
    if (peer == nullptr || !peer->isFocused() || !isShowing())
        return;
    tryAgainButton->grabKeyboardFocus();
}

bool FailurePanel::handleKey(const juce::KeyPress& key)
{
    if (!isVisible() || getParentComponent() == nullptr)
        return false;
    if (key.isKeyCode(juce::KeyPress::returnKey))
    {
        if (showLogButton->hasKeyboardFocus(false))
            showLogButton->triggerClick();
        else
            tryAgainButton->triggerClick();
        return true;
    }
    if (key.isKeyCode(juce::KeyPress::tabKey))
    {
        // Two buttons: either direction goes to the other one.
        auto* next =
            tryAgainButton->hasKeyboardFocus(false) ? showLogButton.get() : tryAgainButton.get();
        if (!tryAgainButton->hasKeyboardFocus(false) && !showLogButton->hasKeyboardFocus(false))
            next = key.getModifiers().isShiftDown() ? showLogButton.get() : tryAgainButton.get();
        next->grabKeyboardFocus();
        return true;
    }
    return false;
}

bool FailurePanel::keyPressed(const juce::KeyPress& key, juce::Component*)
{
    return handleKey(key);
}

void FailurePanel::listenToWindowKeys()
{
    // Keys reach the window when no button has the focus; listen there, so that Enter and
    // Tab work before the user has clicked anything.
    auto* top = isVisible() && getParentComponent() != nullptr ? getTopLevelComponent() : nullptr;
    if (top == keySource.getComponent())
        return;
    if (keySource != nullptr)
        keySource->removeKeyListener(this);
    keySource = top;
    if (top != nullptr)
        top->addKeyListener(this);
}

void FailurePanel::parentHierarchyChanged()
{
    listenToWindowKeys();
}

void FailurePanel::visibilityChanged()
{
    listenToWindowKeys();
}
