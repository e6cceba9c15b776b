// Inside the hook library only: what each hookable function of the layer
// hands the table, so that the table can point its dispatch slot at a
// detour and back.
#pragma once

namespace Platform::HookSlots {

struct THookable {
    const char* Module; // lower case, as "winmm.dll"
    const char* Name;   // as "waveOutWrite"
    void* Entry;        // the function callers call
    void* System;       // what it does while nothing is hooked
    // Points the entry's dispatch at Fn (Entry's type).
    void (*Route)(void* Fn);
};

THookable WaveOutWriteHookable();
THookable SocketHookable();

} // namespace Platform::HookSlots
