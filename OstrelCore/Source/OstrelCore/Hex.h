#pragma once

#include <cstddef>
#include <string>

namespace OstrelCore::Hex
{
// Two lower-case digits a byte.
std::string lower(const unsigned char* data, std::size_t size);

// Appends byte as "%" and two upper-case digits.
void appendPercentEscaped(std::string& out, unsigned char byte);

// The value of one digit, -1 for anything else; upper-case digits count only when
// acceptUpper is true.
int digitValue(char c, bool acceptUpper);
} // namespace OstrelCore::Hex
