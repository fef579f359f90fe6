#pragma once

#include <OstrelCore/ResourcesImpl/ResourceDir.h>

#include <cstddef>
#include <string>

// Files compiled into the program (generated at build time from resources/). Each array
// holds the file's bytes followed by one NUL; its Size constant counts that NUL too.
namespace InstallerCore::Resources
{
namespace Fonts
{
namespace Inter_Light_300_ttf
{
extern const unsigned char bytes[];
extern const std::size_t bytesSize;
} // namespace Inter_Light_300_ttf
namespace Inter_Medium_500_ttf
{
extern const unsigned char bytes[];
extern const std::size_t bytesSize;
} // namespace Inter_Medium_500_ttf
namespace Inter_Regular_400_ttf
{
extern const unsigned char bytes[];
extern const std::size_t bytesSize;
} // namespace Inter_Regular_400_ttf
namespace Inter_SemiBold_600_ttf
{
extern const unsigned char bytes[];
extern const std::size_t bytesSize;
} // namespace Inter_SemiBold_600_ttf

// The four Inter faces: records in the order light, medium, regular, semibold (by id).
extern std::vector<OstrelCore::Resources::Resource*> var_1;
extern std::map<std::string, OstrelCore::Resources::Resource*> var_2;
extern OstrelCore::Resources::ResourceDir var_3;

const OstrelCore::Resources::ResourceDir& get();
} // namespace Fonts

// The directory of the named group ("Fonts"), or null when there is no such group.
const OstrelCore::Resources::ResourceDir* findGroup(const std::string& groupName);
} // namespace InstallerCore::Resources
