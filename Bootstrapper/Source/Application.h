#pragma once

namespace OnlineInstaller
{
namespace Core
{
class Drawables;
namespace Laf
{
class Fonts;
} // namespace Laf
} // namespace Core

// The run-time variables, written during start-up only.
struct Vars
{
    // -test or --test was given: the test installer, the red marker, --test passed on.
    bool testEnvironment = false;
};

// How components reach the objects the application owns for the whole run. The objects
// behind it are never deleted through it.
class Application
{
public:
    virtual Core::Drawables* getDrawables() = 0;
    virtual Core::Laf::Fonts* getFonts() = 0;
    virtual Vars* getVars() = 0;

protected:
    ~Application() = default;
};

// The running application seen through the interface; null when there is none. Message
// thread only.
Application* getApplication();

// True when one element is exactly "-test" or "--test" (whole argument, case-sensitive).
template <typename Strings>
bool containsTestSwitch(const Strings& arguments)
{
    bool found = false;
    for (const auto& argument : arguments)
        if (argument == "-test" || argument == "--test")
            found = true;
    return found;
}
} // namespace OnlineInstaller
