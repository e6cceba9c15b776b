// The API-hook library of the player programs, which switch their sound and
// their network with it: MH_Initialize once per process before any hook,
// MH_CreateHook(target, detour, out original), MH_EnableHook(target), and
// MH_Uninitialize at the end.
//
// Nothing is patched in memory. The functions that can be hooked are the
// layer's own stand-ins for the system's (waveOutWrite of "winmm.dll",
// socket of "ws2_32.dll", found with GetHookableFunction), and each of them
// calls through a dispatch slot of this table: the layer's implementation
// while no hook is enabled, the detour while one is. The original a hook
// hands out is that implementation, so a detour that calls it carries on as
// if nothing were hooked. Switching is atomic; a call already running
// finishes where it started. Thread-safe.
#pragma once

#include <string>

namespace Platform {

enum MH_STATUS {
    MH_OK = 0,
    MH_ERROR_ALREADY_INITIALIZED,
    MH_ERROR_NOT_INITIALIZED,
    MH_ERROR_ALREADY_CREATED,
    MH_ERROR_NOT_CREATED,
    MH_ERROR_ENABLED,
    MH_ERROR_DISABLED,
    // The detour is no function.
    MH_ERROR_NOT_EXECUTABLE,
    // The target is no hookable function of the layer.
    MH_ERROR_UNSUPPORTED_FUNCTION,
};

// For MH_EnableHook and MH_DisableHook: every hook created.
inline void* const MH_ALL_HOOKS = nullptr;

MH_STATUS MH_Initialize();
// Disables and forgets every hook; the library may be initialised again.
MH_STATUS MH_Uninitialize();
// Prepares a hook of Target (a hookable function) that sends its calls to
// Detour once enabled; *Original (when given) receives the function that
// does what Target does unhooked.
MH_STATUS MH_CreateHook(void* Target, void* Detour, void** Original);
MH_STATUS MH_EnableHook(void* Target);
MH_STATUS MH_DisableHook(void* Target);

// The layer's function that stands for the system function Name of Module
// (module names without regard to case), as GetProcAddress would find it;
// nullptr for one the layer does not have.
void* GetHookableFunction(const std::string& Module, const std::string& Name);

// A readable text for a status, for the log.
const char* MH_StatusToString(MH_STATUS Status);

} // namespace Platform
