#pragma once

#include "ResourceDir.h"

#include <map>
#include <string>

namespace OstrelCore::Resources
{
// From group name to the function that returns that group's directory.
using PathLookupTable = std::map<std::string, const ResourceDir& (*)()>;
} // namespace OstrelCore::Resources
