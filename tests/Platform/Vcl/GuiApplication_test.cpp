// Qt's platform for a GUI program: an explicit choice stands, an X display
// means X11 windows, and without any display the program runs off screen
// and says so (Qt would abort without a platform it can open).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/GuiApplication.h"

using namespace Platform;

namespace {

// Sets or clears the display variables for one case and puts them back.
class TDisplayEnvironment {
public:
    TDisplayEnvironment() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            FSaved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~TDisplayEnvironment() {
        for (size_t i = 0; i < std::size(kNames); ++i)
            Set(kNames[i], FSaved[i]);
    }
    static void Set(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    static constexpr const char* kNames[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};

private:
    std::vector<std::optional<std::string>> FSaved;
};

} // namespace

TEST(PrepareQtPlatformTest, ChoosesThePlatformFromTheEnvironment) {
    struct TCase {
        const char* name;
        std::optional<std::string> platform, display, wayland;
        std::string chosen;
        bool noted;
    };
    const TCase cases[] = {
        {"explicit choice", "offscreen", ":0", std::nullopt, "offscreen", false},
        {"explicit xcb", "xcb", std::nullopt, std::nullopt, "xcb", false},
        {"X display", std::nullopt, ":5", std::nullopt, "xcb", false},
        {"XWayland", std::nullopt, ":1", "wayland-0", "xcb", false},
        {"empty choice, X display", "", ":2", std::nullopt, "xcb", false},
        {"Wayland only", std::nullopt, std::nullopt, "wayland-0", "offscreen", true},
        {"no display", std::nullopt, std::nullopt, std::nullopt, "offscreen", true},
        {"empty display", std::nullopt, "", std::nullopt, "offscreen", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TDisplayEnvironment saved;
        TDisplayEnvironment::Set("QT_QPA_PLATFORM", c.platform);
        TDisplayEnvironment::Set("DISPLAY", c.display);
        TDisplayEnvironment::Set("WAYLAND_DISPLAY", c.wayland);
        const std::string note = PrepareQtPlatform();
        const char* chosen = std::getenv("QT_QPA_PLATFORM");
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(std::string(chosen), c.chosen);
        EXPECT_EQ(!note.empty(), c.noted) << note;
    }
}

// Programs that embed windows of other processes need X11 windows: a Wayland
// session is refused unless X11 (XWayland) or no windows at all are asked for.
TEST(EmbeddingPlatformErrorTest, RefusesWaylandUnlessX11OrOffscreenIsAsked) {
    struct TCase {
        const char* name;
        std::optional<std::string> platform, display, wayland;
        bool refused;
    };
    const TCase cases[] = {
        {"Wayland session", std::nullopt, ":1", "wayland-0", true},
        {"Wayland only", std::nullopt, std::nullopt, "wayland-0", true},
        {"Wayland session, empty choice", "", ":1", "wayland-0", true},
        {"Wayland asked for", "wayland", ":1", std::nullopt, true},
        {"Wayland with EGL asked for", "wayland-egl", std::nullopt, "wayland-0", true},
        {"XWayland asked for", "xcb", ":1", "wayland-0", false},
        {"offscreen asked for", "offscreen", std::nullopt, "wayland-0", false},
        {"X session", std::nullopt, ":0", std::nullopt, false},
        {"no display", std::nullopt, std::nullopt, std::nullopt, false},
        {"empty Wayland display", std::nullopt, ":0", "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TDisplayEnvironment saved;
        TDisplayEnvironment::Set("QT_QPA_PLATFORM", c.platform);
        TDisplayEnvironment::Set("DISPLAY", c.display);
        TDisplayEnvironment::Set("WAYLAND_DISPLAY", c.wayland);
        const std::string error = EmbeddingPlatformError();
        EXPECT_EQ(!error.empty(), c.refused) << error;
        if (c.refused) {
            EXPECT_NE(error.find("QT_QPA_PLATFORM=xcb"), std::string::npos) << error;
        }
    }
}

// The refusal comes before Qt starts (which would otherwise open Wayland windows or abort).
TEST(EmbeddingPlatformErrorTest, TheGuiApplicationRaisesBeforeQtStarts) {
    TDisplayEnvironment saved;
    TDisplayEnvironment::Set("QT_QPA_PLATFORM", std::nullopt);
    TDisplayEnvironment::Set("DISPLAY", std::nullopt);
    TDisplayEnvironment::Set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_THROW(TGuiApplication("embedding", true), Exception);
}
