#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace OnlineInstaller::Core
{
// The bytes an unprivileged user may still write on the file system that holds path;
// nothing when that cannot be found out.
std::optional<std::int64_t> freeBytes(const std::string& path);
} // namespace OnlineInstaller::Core
