#pragma once

#include <juce_graphics/juce_graphics.h>

// The installer's named colours. base_ is a neutral ramp whose number grows with the
// lightness; orange_60 is the one accent.
namespace OnlineInstaller::Core::Laf::ColorPalette
{
inline const juce::Colour base_00{0xFF000000};
inline const juce::Colour base_10{0xFF1E1F20};
inline const juce::Colour base_25{0xFF3E4042};
inline const juce::Colour base_40{0xFF636669};
inline const juce::Colour base_60{0xFF96999C};
inline const juce::Colour base_85{0xFFD8D8DA};
inline const juce::Colour base_95{0xFFF3F3F3};
inline const juce::Colour base_100{0xFFFFFFFF};
inline const juce::Colour orange_60{0xFFFF8F4C};

inline const juce::Colour windowBackground = base_100;
} // namespace OnlineInstaller::Core::Laf::ColorPalette
