#pragma once

#include <exception>
#include <string>

namespace Kestrova
{
// The exception type for the system's own failures. Every throw site stores code 3;
// catch sites read only what().
class CException : public std::exception
{
public:
    CException(std::string message, int code)
        : message(std::move(message))
        , code(code)
    {
    }
    ~CException() override = default;

    const char* what() const noexcept override { return message.c_str(); }
    int getCode() const noexcept { return code; }

private:
    std::string message;
    int code;
};

// The code every failure of this system carries.
inline constexpr int kErrorCode = 3;
} // namespace Kestrova
