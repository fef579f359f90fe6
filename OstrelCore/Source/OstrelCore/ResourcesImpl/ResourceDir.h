#pragma once

#include "Resource.h"

#include <map>
#include <string>
#include <vector>

namespace OstrelCore::Resources
{
// The directory of one group of embedded files. It only links the group's list and its
// file-name map, which both outlive it.
class ResourceDir
{
public:
    ResourceDir(const std::vector<Resource*>& resources,
                const std::map<std::string, Resource*>& byFileName)
        : resources(resources)
        , byFileName(byFileName)
    {
    }

    // Null when the group has no file of that name.
    const Resource* find(const std::string& fileName) const
    {
        const auto it = byFileName.find(fileName);
        return it == byFileName.end() ? nullptr : it->second;
    }

    const std::vector<Resource*>& resources;
    const std::map<std::string, Resource*>& byFileName;
};
} // namespace OstrelCore::Resources
