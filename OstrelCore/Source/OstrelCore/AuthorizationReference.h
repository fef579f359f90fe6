#pragma once

#include <OstrelCore/ProcessPlatform.h>

namespace OstrelCore
{
// Administrator rights for one tool, obtained on construction (the user may be asked) and
// released on destruction.
class AuthorizationReference
{
public:
    // Throws Kestrova::CException when the authorization cannot be made or the rights are
    // refused.
    explicit AuthorizationReference(const char* toolPath);
    ~AuthorizationReference();
    AuthorizationReference(const AuthorizationReference&) = delete;
    AuthorizationReference& operator=(const AuthorizationReference&) = delete;

    static AuthorizationReference forOpen();

    AuthorizationHandle authorization = nullptr;
    // Not owned; points at a literal.
    const char* toolPath = nullptr;
};
} // namespace OstrelCore
