#pragma once

#include <utility>

namespace OnlineInstaller::Core::Laf
{
// A style property of a look-and-feel. set() returns the look-and-feel that holds it, so a
// caller can chain settings and hand the result straight to setLookAndFeel:
//     label.setLookAndFeel(context.create<Label::Label>()->fontName.set(Fonts::Name::Medium));
template <typename T, typename Owner>
struct Property
{
    Owner* set(T newValue)
    {
        value = std::move(newValue);
        return owner;
    }

    Owner* owner = nullptr;
    T value;
};
} // namespace OnlineInstaller::Core::Laf
