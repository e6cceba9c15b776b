#include "Platform/Vcl/HotKeys.h"

#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>

#include "Platform/Base/Thread.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/X11Events.h"
#include "Platform/Win/Messages.h"

namespace Platform {

namespace {

constexpr UINT kModifierMask = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN;
constexpr uint16_t kX11Modifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// Caps Lock and Num Lock (Mod2 on every usual keyboard map) must not stop a
// hot key, so each combination is grabbed with them too.
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                      XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

struct THotKey {
    HWND window;
    int id;
    UINT modifiers;
    UINT vk;
    xcb_keycode_t keycode;
    uint16_t mask;
};

// The X key symbol of a virtual key: letters, digits, function keys, the
// number block, the editing and moving keys and the punctuation keys of a
// US keyboard; 0 for the rest.
uint32_t KeySymOfVirtualKey(UINT vk) {
    if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
    if (vk >= '0' && vk <= '9') return vk;
    if (vk >= VK_F1 && vk < VK_F1 + 24) return 0xFFBE + (vk - VK_F1);
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return 0xFFB0 + (vk - VK_NUMPAD0);
    struct TPair {
        UINT vk;
        uint32_t sym;
    };
    static constexpr TPair kPairs[] = {
        {VK_BACK, 0xFF08},    {VK_TAB, 0xFF09},      {VK_RETURN, 0xFF0D},   {VK_PAUSE, 0xFF13},
        {VK_ESCAPE, 0xFF1B},  {VK_SPACE, 0x0020},    {VK_PRIOR, 0xFF55},    {VK_NEXT, 0xFF56},
        {VK_END, 0xFF57},     {VK_HOME, 0xFF50},     {VK_LEFT, 0xFF51},     {VK_UP, 0xFF52},
        {VK_RIGHT, 0xFF53},   {VK_DOWN, 0xFF54},     {VK_SNAPSHOT, 0xFF61}, {VK_INSERT, 0xFF63},
        {VK_DELETE, 0xFFFF},  {VK_MULTIPLY, 0xFFAA}, {VK_ADD, 0xFFAB},      {VK_SUBTRACT, 0xFFAD},
        {VK_DECIMAL, 0xFFAE}, {VK_DIVIDE, 0xFFAF},   {VK_APPS, 0xFF67},     {0xBA, ';'},
        {0xBB, '='},          {0xBC, ','},           {0xBD, '-'},           {0xBE, '.'},
        {0xBF, '/'},          {0xC0, '`'},           {0xDB, '['},           {0xDC, '\\'},
        {0xDD, ']'},          {0xDE, '\''},
    };
    for (const TPair& p : kPairs)
        if (p.vk == vk) return p.sym;
    return 0;
}

// The key that gives the symbol, unshifted first; 0 when no key gives it.
xcb_keycode_t KeycodeOfKeySym(xcb_connection_t* c, uint32_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr),
        &std::free);
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
    for (int column = 0; column < per; ++column)
        for (int k = 0; k < count && k * per + column < total; ++k)
            if (syms[k * per + column] == sym) return static_cast<xcb_keycode_t>(first + k);
    return 0;
}

uint16_t X11MaskOf(UINT modifiers) {
    uint16_t mask = 0;
    if (modifiers & MOD_SHIFT) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & MOD_CONTROL) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & MOD_ALT) mask |= XCB_MOD_MASK_1;
    if (modifiers & MOD_WIN) mask |= XCB_MOD_MASK_4;
    return mask;
}

void Ungrab(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t key, uint16_t mask, size_t variants) {
    for (size_t i = 0; i < variants; ++i)
        xcb_ungrab_key(c, key, root, static_cast<uint16_t>(mask | kLockVariants[i]));
}

class THotKeys {
public:
    static THotKeys& Instance() {
        static THotKeys keys;
        return keys;
    }

    bool Register(HWND h, int id, UINT modifiers, UINT vk) {
        xcb_connection_t* c = X11Connection();
        const xcb_window_t root = X11RootWindow();
        if (!c || root == XCB_WINDOW_NONE) return false;
        pid_t owner = 0;
        if (!IsWindow(h) || GetWindowThreadProcessId(h, &owner) == 0 || owner != getpid()) return false;
        modifiers &= kModifierMask;
        const uint32_t sym = KeySymOfVirtualKey(vk);
        const xcb_keycode_t key = sym ? KeycodeOfKeySym(c, sym) : 0;
        if (!key) return false;
        const uint16_t mask = X11MaskOf(modifiers);
        for (const THotKey& k : FKeys)
            if (k.keycode == key && k.mask == mask) return false; // ours already
        if (!EnsureHandler()) return false;
        for (size_t i = 0; i < std::size(kLockVariants); ++i) {
            xcb_void_cookie_t cookie =
                xcb_grab_key_checked(c, 0, root, static_cast<uint16_t>(mask | kLockVariants[i]), key,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // BadAccess: another client holds the combination; any other
            // error refuses it as well.
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                std::free(error);
                Ungrab(c, root, key, mask, i);
                xcb_flush(c);
                return false;
            }
        }
        FKeys.push_back({h, id, modifiers, vk, key, mask});
        return true;
    }

    bool Unregister(HWND h, int id) {
        xcb_connection_t* c = X11Connection();
        const xcb_window_t root = X11RootWindow();
        bool found = false;
        for (auto it = FKeys.begin(); it != FKeys.end();) {
            if (it->window != h || it->id != id) {
                ++it;
                continue;
            }
            if (c && root != XCB_WINDOW_NONE)
                Ungrab(c, root, it->keycode, it->mask, std::size(kLockVariants));
            it = FKeys.erase(it);
            found = true;
        }
        // A round trip, not just a flush: once this returns the server has
        // taken the ungrabs, so another program may take the key at once.
        if (found && c) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return found;
    }

private:
    bool EnsureHandler() {
        if (FHandler) return true;
        FHandler = AddX11EventHandler([this](const xcb_generic_event_t& e) { return OnEvent(e); });
        if (!FHandler) return false;
        // The grabs and the filter end with the Qt application.
        qAddPostRoutine([] {
            Instance().FKeys.clear();
            Instance().FHandler = 0;
        });
        return true;
    }

    bool OnEvent(const xcb_generic_event_t& e) {
        const uint8_t type = e.response_type & 0x7F;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(e);
        const uint16_t mask = key.state & kX11Modifiers;
        for (const THotKey& k : FKeys) {
            if (k.keycode != key.detail || k.mask != mask) continue;
            if (type == XCB_KEY_PRESS)
                PostMessage(k.window, WM_HOTKEY, static_cast<WPARAM>(k.id),
                            static_cast<LPARAM>((k.vk & 0xFFFF) << 16 | (k.modifiers & 0xFFFF)));
            return true;
        }
        return false;
    }

    std::vector<THotKey> FKeys;
    int FHandler = 0;
};

} // namespace

bool RegisterHotKey(HWND h, int id, UINT modifiers, UINT vk) {
    if (!IsMainThread()) return false;
    return THotKeys::Instance().Register(h, id, modifiers, vk);
}

bool UnregisterHotKey(HWND h, int id) {
    if (!IsMainThread()) return false;
    return THotKeys::Instance().Unregister(h, id);
}

} // namespace Platform
