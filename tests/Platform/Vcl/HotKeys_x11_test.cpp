// System-wide hot keys on the test's own X server: keys typed through XTest
// (as another program would see them) post WM_HOTKEY to the registering
// window, also with Caps Lock on; other keys do not; a combination another
// program holds, or this one holds already, cannot be registered; after
// UnregisterHotKey the key is free again for others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "Platform/Vcl/HotKeys.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"
#include "support/XTestKeys.h"
#include "support/XvfbDisplay.h"

using namespace Platform;
using testsupport::X11LoopUntil;

namespace {

const auto* const gX11 = ::testing::AddGlobalTestEnvironment(new testsupport::TX11Environment("hotkeys"));

constexpr uint32_t kControlL = 0xFFE3, kAltL = 0xFFE9, kCapsLock = 0xFFE5;

// Another client of the display: it types keys through XTest and may grab keys itself.
class TOtherClient {
public:
    TOtherClient() : c_(xcb_connect(nullptr, nullptr)) {}
    ~TOtherClient() { xcb_disconnect(c_); }
    bool Ok() const { return !xcb_connection_has_error(c_); }
    xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

    // Presses the keys in order and releases them in reverse order.
    void Type(std::initializer_list<uint32_t> syms) { testsupport::TypeKeys(c_, syms); }

    bool Grab(uint32_t sym, uint16_t mask) {
        xcb_generic_error_t* e = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 0, Root(), mask, testsupport::KeycodeOf(c_, sym), XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC));
        std::free(e);
        return e == nullptr;
    }

private:
    xcb_connection_t* c_;
};

class HotKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(other.Ok());
        window = AllocateHWnd([this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == WM_HOTKEY) hotKeys.emplace_back(static_cast<int>(w), l);
            return 0;
        });
    }
    void TearDown() override {
        for (int id : {1, 2, 3})
            UnregisterHotKey(window, id);
        DeallocateHWnd(window);
    }
    // Waits for the next WM_HOTKEY; its id and lParam.
    std::pair<int, LPARAM> Next() {
        const size_t seen = taken;
        if (!X11LoopUntil([&] { return hotKeys.size() > seen; })) return {0, 0};
        return hotKeys[taken++];
    }

    TOtherClient other;
    HWND window = 0;
    std::vector<std::pair<int, LPARAM>> hotKeys;
    size_t taken = 0;
};

} // namespace

TEST_F(HotKeyTest, ARegisteredKeyPostsWmHotKeyAndOthersDoNot) {
    ASSERT_TRUE(RegisterHotKey(window, 1, MOD_CONTROL | MOD_ALT, 'K'));
    ASSERT_TRUE(RegisterHotKey(window, 2, MOD_SHIFT, VK_F1 + 4));
    const LPARAM ctrlAltK = ('K' << 16) | (MOD_CONTROL | MOD_ALT);

    other.Type({kControlL, kAltL, 'k'});
    EXPECT_EQ(Next(), std::make_pair(1, ctrlAltK));

    // The key alone, or with other modifiers, is no hot key: the next one
    // that arrives is the one typed after them.
    other.Type({'k'});
    other.Type({kControlL, 'k'});
    other.Type({0xFFE1, 0xFFC2}); // Shift+F5
    EXPECT_EQ(Next(), std::make_pair(2, LPARAM{((VK_F1 + 4) << 16) | MOD_SHIFT}));

    // Caps Lock on does not stop it.
    other.Type({kCapsLock});
    other.Type({kControlL, kAltL, 'k'});
    EXPECT_EQ(Next(), std::make_pair(1, ctrlAltK));
    other.Type({kCapsLock});
    EXPECT_EQ(hotKeys.size(), taken);
}

TEST_F(HotKeyTest, ATakenCombinationIsRefusedAndAReleasedOneIsFree) {
    ASSERT_TRUE(other.Grab('j', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    EXPECT_FALSE(RegisterHotKey(window, 1, MOD_CONTROL | MOD_ALT, 'J')) << "another program holds it";

    ASSERT_TRUE(RegisterHotKey(window, 1, MOD_CONTROL | MOD_ALT, 'K'));
    EXPECT_FALSE(RegisterHotKey(window, 2, MOD_CONTROL | MOD_ALT, 'K')) << "this program holds it";
    EXPECT_FALSE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));

    EXPECT_TRUE(UnregisterHotKey(window, 1));
    EXPECT_FALSE(UnregisterHotKey(window, 1));
    EXPECT_TRUE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "the key is free again";

    // Keys that have no place on the keyboard, and windows not of this process.
    EXPECT_FALSE(RegisterHotKey(window, 3, MOD_ALT, 0xE8));
    EXPECT_FALSE(RegisterHotKey(0, 3, MOD_ALT, 'L'));
    EXPECT_FALSE(RegisterHotKey(0x7FFFFFF0, 3, MOD_ALT, 'L'));
}
