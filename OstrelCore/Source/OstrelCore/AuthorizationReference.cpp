#include "OstrelCore/AuthorizationReference.h"

#include <Kestrova/CException.h>
#include <Kestrova/Log.h>

namespace OstrelCore
{
namespace
{
constexpr const char* adminRight = "system.privilege.admin";
// Interaction allowed (1), extend rights (2), pre-authorize (16): the platform may show
// its administrator dialog now rather than when the tool runs.
constexpr std::uint32_t copyRightsFlags = 1 | 2 | 16;
constexpr std::uint32_t destroyRightsFlag = 8;
} // namespace

AuthorizationReference::AuthorizationReference(const char* toolPath)
    : toolPath(toolPath)
{
    auto& platform = Process::platform();
    const std::int32_t created = platform.createAuthorization(authorization);
    if (created != AuthorizationStatus::success)
    {
        authorization = nullptr;
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("failed to create auth ref %d", int(created)),
            Kestrova::kErrorCode);
    }

    const std::int32_t copied =
        platform.copyRights(authorization, adminRight, toolPath, copyRightsFlags);
    if (copied != AuthorizationStatus::success)
    {
        // The destructor does not run for a constructor that throws.
        platform.freeAuthorization(authorization, destroyRightsFlag);
        authorization = nullptr;
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("failed to copy auth ref %d", int(copied)),
            Kestrova::kErrorCode);
    }
}

AuthorizationReference::~AuthorizationReference()
{
    if (authorization != nullptr)
        Process::platform().freeAuthorization(authorization, destroyRightsFlag);
}

AuthorizationReference AuthorizationReference::forOpen()
{
    return AuthorizationReference("/usr/bin/open");
}
} // namespace OstrelCore
