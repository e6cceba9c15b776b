// socket of the system's socket library ("ws2_32.dll") as the layer has it,
// so that the Flash game host's network switch can hook it (Hook.h). It
// makes a socket as the C library does. Code of the layer that includes
// this header and means the C library's call writes ::socket.
#pragma once

namespace Platform {

// The descriptor, or -1 with errno set.
int socket(int af, int type, int protocol);

} // namespace Platform
