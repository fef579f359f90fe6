#pragma once

#include <string>
#include <vector>

namespace OstrelCore
{
// One argument of a program to be started: its text unchanged, and beside it a split into
// a name (without a leading "--") and a value at the first space or "=".
class CommandLineArg
{
public:
    CommandLineArg(const std::string& text);
    CommandLineArg(const char* text);

    CommandLineArg(const CommandLineArg&) = default;
    CommandLineArg& operator=(const CommandLineArg&) = default;
    // Moving leaves the source's three texts empty.
    CommandLineArg(CommandLineArg&& other) noexcept;
    CommandLineArg& operator=(CommandLineArg&& other) noexcept;

    std::string argument;
    std::string name;
    std::string value;
};

// The ordered arguments of a program to be started.
class CommandLineArguments : public std::vector<CommandLineArg>
{
public:
    using std::vector<CommandLineArg>::vector;

    // The argument texts in order, separated by single spaces; nothing is quoted.
    std::string joinArguments() const;
};
} // namespace OstrelCore
