/*
 * Returns the running JUCE application through its Application interface, or null when none runs
 * or it lacks that interface.
 */
#include "Application.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace OnlineInstaller
{
Application* getApplication()
{
    return dynamic_cast<Application*>(juce::JUCEApplicationBase::getInstance());
}
} // namespace OnlineInstaller
