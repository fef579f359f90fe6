/*
 * Hex text helpers: lower-case digests, percent escapes and single-digit parsing.
 */
#include "OstrelCore/Hex.h"

namespace OstrelCore::Hex
{
std::string lower(const unsigned char* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        // The high nibble comes first, so byte 0xA5 becomes "a5" and an input of size n gives 2n
        // characters.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

void appendPercentEscaped(std::string& out, unsigned char byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

int digitValue(char c, bool acceptUpper)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // With acceptUpper false, 'F' falls through to -1, just like a non-digit such as 'g'.
    if (acceptUpper && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace OstrelCore::Hex
