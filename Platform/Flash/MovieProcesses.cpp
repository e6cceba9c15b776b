#include "Platform/Flash/MovieProcesses.h"

#include "Platform/Win/Processes.h"

namespace Platform {

namespace {

constexpr const char* kRendererArgument = "--type=renderer";
constexpr const char* kZygoteArgument = "--type=zygote";
// The zygote without a sandbox starts the engine's utility processes, not renderers.
constexpr const char* kUnsandboxedZygoteArgument = "--no-zygote-sandbox";

} // namespace

bool IsWebEngineRenderer(pid_t pid) {
    if (ProcessHasArgument(pid, kRendererArgument)) return true;
    if (!ProcessHasArgument(pid, kZygoteArgument)) return false;
    const pid_t parent = ProcessParentId(pid);
    return parent > 0 && ProcessHasArgument(parent, kZygoteArgument) &&
           !ProcessHasArgument(parent, kUnsandboxedZygoteArgument);
}

} // namespace Platform
