#pragma once

#include <InstallerCore/Drawables.h>
#include <InstallerCore/LookAndFeel/Fonts.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <utility>
#include <vector>

namespace OnlineInstaller::Core::Laf
{
// Makes and owns the look-and-feels of one view. Its look-and-feels refer to it by
// address, so it must not move: hold it through a std::unique_ptr, and destroy every
// component using one of its look-and-feels (or give it another) before the context.
class Context
{
public:
    Context(Fonts& fonts, Drawables& drawables)
        : fonts(fonts)
        , drawables(drawables)
    {
    }

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Released last-made first: a later look-and-feel may rely on an earlier one.
    ~Context()
    {
        while (!lookAndFeels.empty())
            lookAndFeels.pop_back();
    }

    // A new T bound to this context; the pointer stays valid until the context goes.
    template <typename T, typename... Args>
    T* create(Args&&... args)
    {
        auto lookAndFeel = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T* result = lookAndFeel.get();
        lookAndFeels.push_back(std::move(lookAndFeel));
        return result;
    }

    Fonts& fonts;
    Drawables& drawables;
    std::vector<std::unique_ptr<juce::LookAndFeel>> lookAndFeels;
};
} // namespace OnlineInstaller::Core::Laf
