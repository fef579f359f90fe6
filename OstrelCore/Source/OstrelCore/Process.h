#pragma once

#include <Kestrova/Filesystem.h>
#include <OstrelCore/CommandLineArguments.h>

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelCore::Process
{
// Route bits of ProcessLaunchInfo::flags, tested in this order; the first one set decides.
namespace LaunchFlags
{
inline constexpr std::uint32_t ordinary = 1;
inline constexpr std::uint32_t increasedPrivileges = 2;
inline constexpr std::uint32_t ordinaryAlternate = 4;
} // namespace LaunchFlags

struct ProcessLaunchInfo
{
    Kestrova::Filesystem::path path;
    CommandLineArguments arguments;
    std::uint32_t flags = 0;
};

// Starts info.path by the route its flags choose; with no route bit set nothing is started.
// Returns false only when the route failed with a std::exception, which is logged.
[[nodiscard]] bool runProcess(const ProcessLaunchInfo& info);

// Opens an application (a ".app" bundle or a program) detached, with the arguments; returns
// once it has started. Throws Kestrova::CException on failure.
void launchProcess(const Kestrova::Filesystem::path& path, const CommandLineArguments& arguments);

// Has "/usr/bin/open" open the application with administrator rights; the user is asked on
// every call. Returns once the tool has started. Throws Kestrova::CException on failure.
void launchProcessWithIncreasedPriveleges(const Kestrova::Filesystem::path& path,
                                          const CommandLineArguments& arguments);

// A null-terminated vector of private copies of texts, for the C calls that want char**.
class DupArguments
{
public:
    explicit DupArguments(const std::vector<std::string>& texts);
    ~DupArguments();
    DupArguments(const DupArguments&) = delete;
    DupArguments& operator=(const DupArguments&) = delete;

    char* const* data() const { return arguments.data(); }

    std::vector<char*> arguments;
};
} // namespace OstrelCore::Process
