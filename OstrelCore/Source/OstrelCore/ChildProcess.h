#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace OstrelCore
{
// waitpid for one child, without options, asked again when a signal interrupts it. Returns
// what waitpid returns.
inline pid_t waitForChild(pid_t pid, int* status)
{
    pid_t rc;
    do
        rc = ::waitpid(pid, status, 0);
    while (rc < 0 && errno == EINTR);
    return rc;
}
} // namespace OstrelCore
