#pragma once

// Any std::exception passed to a log record is written as "Caught exception: " followed by
// its what() text. Include this wherever an exception is logged.

#include <fmt/format.h>

#include <exception>
#include <type_traits>

template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<std::exception, T>>>
{
    template <typename ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}')
            throw fmt::format_error("an exception argument takes no format options");
        return it;
    }

    template <typename FormatContext>
    auto format(const std::exception& e, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), "Caught exception: {}", e.what());
    }
};
