/*
 * Keeps four compiled-in font records in static storage, indexes them both as a list and as a map
 * keyed by file name, and wraps both indexes in one ResourceDir that Fonts::get returns. findGroup
 * resolves a group name through a lookup table whose one entry maps "Fonts" to Fonts::get.
 * Everything here is a namespace-scope static initialised in order of definition, so fontRecords,
 * var_1, var_2 and var_3 must stay in this order.
 */
#include "Resources.h"

#include <OstrelCore/ResourcesImpl/PathLookupTable.h>

namespace InstallerCore::Resources
{
namespace
{
using OstrelCore::Resources::Resource;

// Built during static initialisation and only read afterwards.
const OstrelCore::Resources::PathLookupTable PathLookupTable{{"Fonts", &Fonts::get}};

// The records live for the whole run, in static storage.
Resource fontRecords[] = {
    {"inter_light_300", "Inter-Light_300.ttf", "ttf", Fonts::Inter_Light_300_ttf::bytes,
     Fonts::Inter_Light_300_ttf::bytesSize},
    {"inter_medium_500", "Inter-Medium_500.ttf", "ttf", Fonts::Inter_Medium_500_ttf::bytes,
     Fonts::Inter_Medium_500_ttf::bytesSize},
    {"inter_regular_400", "Inter-Regular_400.ttf", "ttf", Fonts::Inter_Regular_400_ttf::bytes,
     Fonts::Inter_Regular_400_ttf::bytesSize},
    {"inter_semibold_600", "Inter-SemiBold_600.ttf", "ttf", Fonts::Inter_SemiBold_600_ttf::bytes,
     Fonts::Inter_SemiBold_600_ttf::bytesSize},
};
} // namespace

namespace Fonts
{
std::vector<Resource*> var_1{&fontRecords[0], &fontRecords[1], &fontRecords[2], &fontRecords[3]};

// Built by an immediately invoked lambda from var_1, which is defined above and so is already
// filled. If two records shared a file name, emplace would keep the first one.
std::map<std::string, Resource*> var_2 = []
{
    std::map<std::string, Resource*> byFileName;
    for (auto* record : var_1)
        byFileName.emplace(std::string(record->fileName), record);
    return byFileName;
}();

OstrelCore::Resources::ResourceDir var_3{var_1, var_2};

const OstrelCore::Resources::ResourceDir& get()
{
    return var_3;
}
} // namespace Fonts

const OstrelCore::Resources::ResourceDir* findGroup(const std::string& groupName)
{
    const auto it = PathLookupTable.find(groupName);
    // The table stores a getter rather than a directory, so the address taken is that of the
    // static var_3, not of a temporary.
    return it == PathLookupTable.end() ? nullptr : &it->second();
}
} // namespace InstallerCore::Resources
