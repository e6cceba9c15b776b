// Which of the web engine's helper processes run the movies: the renderers.
// The client stops them to pause a Flash game's host and continues them on
// resume; the host's own process and its other helpers go on.
#pragma once

#include <sys/types.h>

namespace Platform {

// A renderer of the web engine: started with "--type=renderer" (or titled
// so), or forked from the engine's sandboxed zygote, whose children keep the
// zygote's arguments when the sandbox is off.
bool IsWebEngineRenderer(pid_t pid);

} // namespace Platform
