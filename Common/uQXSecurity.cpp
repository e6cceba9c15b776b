#include "uQXSecurity.h"

#include <mutex>

#include "Platform/Win/Messages.h"

namespace {
TLowIntegritySecurityAttributes GAttributes{};
std::once_flag GBuilt;
} // namespace

bool InitLowIntegritySecurity() {
    std::call_once(GBuilt, [] { GAttributes = {LowIntegrityObjectMode, LowIntegrityFolderMode}; });
    return true;
}

const TLowIntegritySecurityAttributes* LowIntegritySecurityAttributes() {
    // Published once, and only when building succeeded.
    static const TLowIntegritySecurityAttributes* const published =
        InitLowIntegritySecurity() ? &GAttributes : nullptr;
    return published;
}

bool AllowWindowMessage(Platform::HWND Wnd, Platform::UINT Msg) {
    if (Wnd == 0 || Msg == 0) return false;
    return Platform::AllowWindowMessage(Wnd, Msg);
}
