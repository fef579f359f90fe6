/*
 * Splits one argument text into a name and a value at its first space or '=', dropping a leading
 * "--" from the name; joinArguments rejoins the original texts.
 */
#include "OstrelCore/CommandLineArguments.h"

namespace OstrelCore
{
CommandLineArg::CommandLineArg(const std::string& text)
    : argument(text)
{
    // "--size=10" gives name "size" and value "10"; "a=b c" splits at '=', giving value "b c";
    // "--flag" has an empty value.
    const auto separator = text.find_first_of(" =");
    if (separator != std::string::npos)
    {
        name = text.substr(0, separator);
        value = text.substr(separator + 1);
    }
    else
    {
        name = text;
    }
    // Only an exact "--" prefix is removed, so "-x" keeps its dash.
    if (name.compare(0, 2, "--") == 0)
        name.erase(0, 2);
}

// A null pointer is parsed as an empty text.
CommandLineArg::CommandLineArg(const char* text)
    : CommandLineArg(std::string(text != nullptr ? text : ""))
{
}

CommandLineArg::CommandLineArg(CommandLineArg&& other) noexcept
    : argument(std::move(other.argument))
    , name(std::move(other.name))
    , value(std::move(other.value))
{
    // The moved-from argument is cleared explicitly, so it is left empty.
    other.argument.clear();
    other.name.clear();
    other.value.clear();
}

CommandLineArg& CommandLineArg::operator=(CommandLineArg&& other) noexcept
{
    if (this != &other)
    {
        argument = std::move(other.argument);
        name = std::move(other.name);
        value = std::move(other.value);
        other.argument.clear();
        other.name.clear();
        other.value.clear();
    }
    return *this;
}

std::string CommandLineArguments::joinArguments() const
{
    std::string joined;
    for (const auto& arg : *this)
    {
        if (!joined.empty())
            joined += ' ';
        // The original text is used, "--" and separator included, joined by single spaces.
        joined += arg.argument;
    }
    return joined;
}
} // namespace OstrelCore
