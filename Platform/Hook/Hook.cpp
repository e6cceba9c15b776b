#include "Platform/Hook/Hook.h"

#include <array>
#include <mutex>

#include "Platform/Base/Text.h"
#include "Platform/Hook/HookSlots.h"

namespace Platform {

namespace {

struct TSlot {
    HookSlots::THookable Function;
    void* Detour = nullptr; // set while a hook of the function exists
    bool Enabled = false;
};

struct TTable {
    std::mutex Lock;
    bool Initialized = false;
    std::array<TSlot, 2> Slots{TSlot{HookSlots::WaveOutWriteHookable()}, TSlot{HookSlots::SocketHookable()}};
};

TTable& Table() {
    static TTable table;
    return table;
}

TSlot* FindSlot(TTable& Table, void* Target) {
    if (!Target) return nullptr;
    for (TSlot& slot : Table.Slots)
        if (slot.Function.Entry == Target) return &slot;
    return nullptr;
}

void Route(TSlot& Slot, bool Enabled) {
    Slot.Enabled = Enabled;
    Slot.Function.Route(Enabled ? Slot.Detour : Slot.Function.System);
}

// Enables or disables one created hook, or with Target nullptr every one.
MH_STATUS Switch(void* Target, bool Enable) {
    TTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    if (!table.Initialized) return MH_ERROR_NOT_INITIALIZED;
    if (Target == MH_ALL_HOOKS) {
        for (TSlot& slot : table.Slots)
            if (slot.Detour && slot.Enabled != Enable) Route(slot, Enable);
        return MH_OK;
    }
    TSlot* slot = FindSlot(table, Target);
    if (!slot) return MH_ERROR_UNSUPPORTED_FUNCTION;
    if (!slot->Detour) return MH_ERROR_NOT_CREATED;
    if (slot->Enabled == Enable) return Enable ? MH_ERROR_ENABLED : MH_ERROR_DISABLED;
    Route(*slot, Enable);
    return MH_OK;
}

} // namespace

MH_STATUS MH_Initialize() {
    TTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    if (table.Initialized) return MH_ERROR_ALREADY_INITIALIZED;
    table.Initialized = true;
    return MH_OK;
}

MH_STATUS MH_Uninitialize() {
    TTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    if (!table.Initialized) return MH_ERROR_NOT_INITIALIZED;
    for (TSlot& slot : table.Slots) {
        if (slot.Enabled) Route(slot, false);
        slot.Detour = nullptr;
    }
    table.Initialized = false;
    return MH_OK;
}

MH_STATUS MH_CreateHook(void* Target, void* Detour, void** Original) {
    TTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    if (!table.Initialized) return MH_ERROR_NOT_INITIALIZED;
    TSlot* slot = FindSlot(table, Target);
    if (!slot) return MH_ERROR_UNSUPPORTED_FUNCTION;
    if (!Detour) return MH_ERROR_NOT_EXECUTABLE;
    if (slot->Detour) return MH_ERROR_ALREADY_CREATED;
    slot->Detour = Detour;
    if (Original) *Original = slot->Function.System;
    return MH_OK;
}

MH_STATUS MH_EnableHook(void* Target) {
    return Switch(Target, true);
}

MH_STATUS MH_DisableHook(void* Target) {
    return Switch(Target, false);
}

void* GetHookableFunction(const std::string& Module, const std::string& Name) {
    for (const TSlot& slot : Table().Slots)
        if (SameText(Module, slot.Function.Module) && Name == slot.Function.Name) return slot.Function.Entry;
    return nullptr;
}

const char* MH_StatusToString(MH_STATUS Status) {
    switch (Status) {
    case MH_OK:
        return "MH_OK";
    case MH_ERROR_ALREADY_INITIALIZED:
        return "MH_ERROR_ALREADY_INITIALIZED";
    case MH_ERROR_NOT_INITIALIZED:
        return "MH_ERROR_NOT_INITIALIZED";
    case MH_ERROR_ALREADY_CREATED:
        return "MH_ERROR_ALREADY_CREATED";
    case MH_ERROR_NOT_CREATED:
        return "MH_ERROR_NOT_CREATED";
    case MH_ERROR_ENABLED:
        return "MH_ERROR_ENABLED";
    case MH_ERROR_DISABLED:
        return "MH_ERROR_DISABLED";
    case MH_ERROR_NOT_EXECUTABLE:
        return "MH_ERROR_NOT_EXECUTABLE";
    case MH_ERROR_UNSUPPORTED_FUNCTION:
        return "MH_ERROR_UNSUPPORTED_FUNCTION";
    }
    return "MH_UNKNOWN";
}

} // namespace Platform
