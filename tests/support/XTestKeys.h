// Keys typed on an X display through XTest, as another program (or the
// user) types them: the X server hands them to whoever has the focus or
// has grabbed them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace testsupport {

// The key code that gives Sym unshifted on the display's keyboard; 0 when none does.
inline xcb_keycode_t KeycodeOf(xcb_connection_t* C, uint32_t Sym) {
    const xcb_setup_t* setup = xcb_get_setup(C);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(
            C, xcb_get_keyboard_mapping(C, setup->min_keycode, static_cast<uint8_t>(count)), nullptr),
        &std::free);
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int k = 0; k < count; ++k)
        if (syms[k * map->keysyms_per_keycode] == Sym) return static_cast<xcb_keycode_t>(setup->min_keycode + k);
    return 0;
}

// Presses the keys in order and releases them in reverse order; back once
// the server has taken them.
inline void TypeKeys(xcb_connection_t* C, std::initializer_list<uint32_t> Syms) {
    std::vector<xcb_keycode_t> keys;
    for (uint32_t s : Syms)
        keys.push_back(KeycodeOf(C, s));
    for (xcb_keycode_t k : keys)
        xcb_test_fake_input(C, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        xcb_test_fake_input(C, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    // A round trip, so that the keys are in before the caller goes on.
    std::free(xcb_get_input_focus_reply(C, xcb_get_input_focus(C), nullptr));
}

} // namespace testsupport
