#include "Platform/Hook/WinSock.h"

#include <atomic>
#include <sys/socket.h>

#include "Platform/Hook/HookSlots.h"

namespace Platform {

namespace {

using TSocketFn = int (*)(int, int, int);

int SystemSocket(int af, int type, int protocol) {
    return ::socket(af, type, protocol);
}

std::atomic<TSocketFn> gSocketDispatch{&SystemSocket};

} // namespace

int socket(int af, int type, int protocol) {
    return gSocketDispatch.load(std::memory_order_acquire)(af, type, protocol);
}

HookSlots::THookable HookSlots::SocketHookable() {
    return {"ws2_32.dll", "socket", reinterpret_cast<void*>(&Platform::socket),
            reinterpret_cast<void*>(&SystemSocket), [](void* Fn) {
                gSocketDispatch.store(reinterpret_cast<TSocketFn>(Fn), std::memory_order_release);
            }};
}

} // namespace Platform
