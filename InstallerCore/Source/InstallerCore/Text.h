#pragma once

#include <algorithm>
#include <cctype>
#include <string>

// Small text helpers for what arrives from outside: header values, proxy settings.
namespace OnlineInstaller::Core::Text
{
// The text without leading and trailing blanks, tabs and line ends.
inline std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// ASCII lower case; header names and host names compare without regard to case.
inline std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace OnlineInstaller::Core::Text
