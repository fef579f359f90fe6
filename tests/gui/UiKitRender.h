#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace UiKitTest
{
// A transparent ARGB image of the component's size with the component painted into it.
inline juce::Image render(juce::Component& component)
{
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

// A transparent image of the given size painted by draw.
inline juce::Image render(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    draw(g);
    return image;
}

// Pixels are read through one BitmapData per image: getPixelAt makes one for every pixel,
// which the many screens the GUI tests draw (and the sanitizer builds) feel.
inline bool samePixels(const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return false;
    const juce::Image::BitmapData first(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData second(b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (first.getPixelColour(x, y).getARGB() != second.getPixelColour(x, y).getARGB())
                return false;
    return true;
}

// Bounds of the pixels whose alpha exceeds threshold and that pass keep; empty if none.
inline juce::Rectangle<int> inkBounds(const juce::Image& image, int threshold = 64,
                                      const std::function<bool(juce::Colour)>& keep = {})
{
    int left = image.getWidth(), top = image.getHeight(), right = -1, bottom = -1;
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto pixel = data.getPixelColour(x, y);
            if (pixel.getAlpha() <= threshold || (keep && !keep(pixel)))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    if (right < 0)
        return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

inline int maxAlpha(const juce::Image& image)
{
    int result = 0;
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            result = std::max(result, static_cast<int>(data.getPixelColour(x, y).getAlpha()));
    return result;
}
} // namespace UiKitTest
