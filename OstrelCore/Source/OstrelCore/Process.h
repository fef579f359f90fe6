#pragma once

#include <Kestrova/Filesystem.h>
#include <OstrelCore/CommandLineArguments.h>

#include <cstdint>
#include <optional>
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

// A program opened (and checked) before its start.
struct OpenedProgram
{
    int fd = -1;      // the program file; -1: nothing was there to open
    std::string path; // the name the program is started under
    // The digest its check found (lowercase hex SHA-256). When given, the file is read once
    // more right before the start and must still have it.
    std::string sha256;
};

struct ProcessLaunchInfo
{
    Kestrova::Filesystem::path path;
    CommandLineArguments arguments;
    std::uint32_t flags = 0;
    // When set, the ordinary launch starts this descriptor's file and never looks path up
    // again, so that what runs is what was checked; with fd -1 it fails as for a missing
    // bundle. The caller keeps the descriptor open for the call.
    std::optional<OpenedProgram> opened;
};

// Starts info.path by the route its flags choose; with no route bit set nothing is started.
// Returns false only when the route failed with a std::exception, which is logged.
[[nodiscard]] bool runProcess(const ProcessLaunchInfo& info);

// Opens an application (a ".app" bundle or a program) detached, with the arguments; returns
// once it has started. Throws Kestrova::CException on failure.
void launchProcess(const Kestrova::Filesystem::path& path, const CommandLineArguments& arguments);

// As launchProcess, for a program opened beforehand (see ProcessLaunchInfo::opened).
void launchOpenedProcess(const OpenedProgram& program, const CommandLineArguments& arguments);

// Has "/usr/bin/open" open the application with administrator rights; the user is asked on
// every call. The Linux platform refuses it (nothing would tie what runs as root to the
// verified program): it throws "increased privelege launch error" and starts nothing. Returns once
// the tool has started. Throws Kestrova::CException on failure.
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
