// The shared ground of the e2e tests: the shipped programs of the build,
// started from a program folder of their own, against the maker's simulator,
// on an X server of their own, driven as a user drives them.
//
// TSession (one per test program, registered by the first call of Session())
// starts, once for the whole program:
//  - a private mount namespace whose /dev/shm is an empty memory file system
//    of its own: the shipped programs keep their per-user objects (window
//    table, shared window block, mutexes, message sockets) there, so every
//    program of the test, and nothing else, meets them;
//  - the user's folders (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
//    XDG_RUNTIME_DIR) under a temporary folder, with no desktop named
//    (XDG_CURRENT_DESKTOP unset), in the test program's own environment, so
//    that everything it starts (the client, xdg-open) uses them;
//  - Xvfb (-displayfd), DISPLAY pointed at it;
//  - the simulator on loopback, on a copy of its demo data that tests may
//    change before the start (OnSimulatorData);
//  - a program folder made from the shipped programs of the build.
// StartClient starts the real client there with the environment run.sh gives
// it; TClient::Stop ends it the orderly way and checks that it ended cleanly.
// TScreen is the test's own connection to the display: the top-level windows
// of the programs and their places, input through XTest, pictures of the
// root window, and comparisons that a blank, black or wrong frame cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QImage>

#include "Platform/Win/Processes.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/XTestKeys.h"
#include "support/XvfbDisplay.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A generous deadline for what a user waits for (a window, a page, a game).
constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(60);

// Looks at Cond every 20 ms until it holds or Limit passes; the last result.
inline bool WaitFor(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    const auto deadline = Clock::now() + Limit;
    while (!Cond()) {
        if (Clock::now() >= deadline) return false;
        poll(nullptr, 0, 20);
    }
    return true;
}

// --- Pictures ----------------------------------------------------------------------

struct TRect {
    int X = 0, Y = 0, W = 0, H = 0;
    int Right() const { return X + W; }
    int Bottom() const { return Y + H; }
    int CentreX() const { return X + W / 2; }
    int CentreY() const { return Y + H / 2; }
    bool Contains(int PX, int PY) const { return PX >= X && PY >= Y && PX < Right() && PY < Bottom(); }
    bool Empty() const { return W <= 0 || H <= 0; }
};

inline std::string ToText(const TRect& R) {
    return std::to_string(R.W) + "x" + std::to_string(R.H) + "+" + std::to_string(R.X) + "+" + std::to_string(R.Y);
}

inline int Red(uint32_t P) { return static_cast<int>((P >> 16) & 0xFF); }
inline int Green(uint32_t P) { return static_cast<int>((P >> 8) & 0xFF); }
inline int Blue(uint32_t P) { return static_cast<int>(P & 0xFF); }
inline int Luminance(uint32_t P) { return (299 * Red(P) + 587 * Green(P) + 114 * Blue(P)) / 1000; }
// The largest difference of one colour channel.
inline int ChannelDistance(uint32_t A, uint32_t B) {
    return std::max({std::abs(Red(A) - Red(B)), std::abs(Green(A) - Green(B)), std::abs(Blue(A) - Blue(B))});
}

// A picture, 0x00RRGGBB a pixel, rows top down.
struct TImage {
    int Width = 0, Height = 0;
    std::vector<uint32_t> Pixels;

    bool Empty() const { return Width <= 0 || Height <= 0; }
    uint32_t At(int X, int Y) const { return Pixels[static_cast<size_t>(Y) * static_cast<size_t>(Width) + X]; }

    // The part within R (clipped to the picture).
    TImage Crop(const TRect& R) const {
        TImage out;
        const int x0 = std::clamp(R.X, 0, Width), y0 = std::clamp(R.Y, 0, Height);
        const int x1 = std::clamp(R.Right(), 0, Width), y1 = std::clamp(R.Bottom(), 0, Height);
        out.Width = x1 - x0;
        out.Height = y1 - y0;
        if (out.Empty()) return TImage{};
        out.Pixels.reserve(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                out.Pixels.push_back(At(x, y));
        return out;
    }

    // How many different colours it has, counted up to Limit.
    size_t DistinctColours(size_t Limit = 4096) const {
        std::set<uint32_t> seen;
        for (uint32_t p : Pixels) {
            seen.insert(p);
            if (seen.size() >= Limit) break;
        }
        return seen.size();
    }
    // The share of pixels within Tolerance of Colour.
    double Share(uint32_t Colour, int Tolerance = 8) const {
        if (Pixels.empty()) return 0;
        size_t n = 0;
        for (uint32_t p : Pixels)
            if (ChannelDistance(p, Colour) <= Tolerance) ++n;
        return static_cast<double>(n) / static_cast<double>(Pixels.size());
    }
    // The share of the commonest colour: 1 for a blank (or black) frame.
    double PlainShare() const {
        if (Pixels.empty()) return 1;
        std::vector<uint32_t> sorted = Pixels;
        std::sort(sorted.begin(), sorted.end());
        size_t best = 0;
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i;
            while (j < sorted.size() && sorted[j] == sorted[i])
                ++j;
            best = std::max(best, j - i);
            i = j;
        }
        return static_cast<double>(best) / static_cast<double>(sorted.size());
    }

    bool SavePng(const fs::path& File) const {
        if (Empty()) return false;
        QImage image(Width, Height, QImage::Format_RGB32);
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x)
                image.setPixel(x, y, 0xFF000000u | At(x, y));
        std::error_code ec;
        fs::create_directories(File.parent_path(), ec);
        return image.save(QString::fromStdString(File.string()), "PNG");
    }
    // A picture file (PNG, JPEG, ...); empty when it cannot be read.
    static TImage Load(const fs::path& File) {
        QImage image;
        TImage out;
        if (!image.load(QString::fromStdString(File.string()))) return out;
        image = image.convertToFormat(QImage::Format_RGB32);
        out.Width = image.width();
        out.Height = image.height();
        out.Pixels.reserve(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height));
        for (int y = 0; y < out.Height; ++y)
            for (int x = 0; x < out.Width; ++x)
                out.Pixels.push_back(image.pixel(x, y) & 0xFFFFFFu);
        return out;
    }
    // Scaled smoothly to W x H (as a program shows a picture at another size).
    TImage Scaled(int W, int H) const {
        QImage image(Width, Height, QImage::Format_RGB32);
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x)
                image.setPixel(x, y, 0xFF000000u | At(x, y));
        const QImage s = image.scaled(W, H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        TImage out;
        out.Width = W;
        out.Height = H;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                out.Pixels.push_back(s.pixel(x, y) & 0xFFFFFFu);
        return out;
    }
};

// How a picture compares with what it should show.
struct TComparison {
    bool Match = false;
    double Mismatch = 1;  // share of pixels farther than the tolerance
    std::string Why;      // what failed, for the test's message
};

// Got against Want (same size): a pixel matches within Tolerance on every
// channel; at most MaxMismatch of them may differ. A plain Want (one colour
// on nearly all of it) is refused, so that a check cannot be passed by a
// blank or black frame; so is a plain Got.
inline TComparison Compare(const TImage& Got, const TImage& Want, int Tolerance = 24, double MaxMismatch = 0.05) {
    TComparison c;
    if (Got.Empty() || Got.Width != Want.Width || Got.Height != Want.Height) {
        c.Why = "size " + std::to_string(Got.Width) + "x" + std::to_string(Got.Height) + ", wanted " +
                std::to_string(Want.Width) + "x" + std::to_string(Want.Height);
        return c;
    }
    if (Want.PlainShare() > 0.9 || Want.DistinctColours(8) < 8) {
        c.Why = "the wanted picture is too plain to tell a right frame from a blank one";
        return c;
    }
    if (Got.PlainShare() > 0.9) {
        c.Why = "the picture is plain (blank or black)";
        return c;
    }
    size_t bad = 0;
    for (size_t i = 0; i < Got.Pixels.size(); ++i)
        if (ChannelDistance(Got.Pixels[i], Want.Pixels[i]) > Tolerance) ++bad;
    c.Mismatch = static_cast<double>(bad) / static_cast<double>(Got.Pixels.size());
    c.Match = c.Mismatch <= MaxMismatch;
    if (!c.Match) c.Why = "differs in " + std::to_string(static_cast<int>(c.Mismatch * 1000) / 10.0) + "% of the pixels";
    return c;
}

// Where Needle shows within Area of Haystack (the top-left corner of the
// best place, by Compare's rule), or nothing.
inline std::optional<std::pair<int, int>> Find(const TImage& Haystack, const TImage& Needle, TRect Area,
                                               int Tolerance = 32, double MaxMismatch = 0.1) {
    if (Needle.Empty() || Needle.PlainShare() > 0.9) return std::nullopt;
    Area.X = std::max(Area.X, 0);
    Area.Y = std::max(Area.Y, 0);
    const int maxX = std::min(Area.Right(), Haystack.Width) - Needle.Width;
    const int maxY = std::min(Area.Bottom(), Haystack.Height) - Needle.Height;
    const size_t allowed = static_cast<size_t>(MaxMismatch * Needle.Width * Needle.Height);
    // A first look at a grid of 5 x 5 of its pixels turns most places down at once.
    std::vector<std::pair<int, int>> grid;
    for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 5; ++gx)
            grid.emplace_back((2 * gx + 1) * Needle.Width / 10, (2 * gy + 1) * Needle.Height / 10);
    const size_t gridAllowed = static_cast<size_t>(MaxMismatch * 25) + 3;
    for (int y = Area.Y; y <= maxY; ++y)
        for (int x = Area.X; x <= maxX; ++x) {
            size_t bad = 0;
            for (const auto& [gx, gy] : grid)
                if (ChannelDistance(Haystack.At(x + gx, y + gy), Needle.At(gx, gy)) > Tolerance) ++bad;
            if (bad > gridAllowed) continue;
            bad = 0;
            for (int ny = 0; ny < Needle.Height && bad <= allowed; ++ny)
                for (int nx = 0; nx < Needle.Width && bad <= allowed; ++nx)
                    if (ChannelDistance(Haystack.At(x + nx, y + ny), Needle.At(nx, ny)) > Tolerance) ++bad;
            if (bad <= allowed) return std::pair{x, y};
        }
    return std::nullopt;
}

// Where a game's icon shows in Area of the screen, at whatever size its tile
// gives it (20 to 64 pixels), compared on its inner part (a tile may draw
// its edge over the border pixels). Side, when given, keeps the size found
// for the next look: with one found, only that size is tried.
inline std::optional<TRect> FindIcon(const TImage& Screen, const TImage& Icon, const TRect& Area,
                                     int* Side = nullptr) {
    const int from = Side && *Side > 0 ? *Side : 20, to = Side && *Side > 0 ? *Side : 64;
    for (int side = from; side <= to; ++side) {
        const TImage core = Icon.Scaled(side, side).Crop({2, 2, side - 4, side - 4});
        if (const auto at = Find(Screen, core, Area, 40, 0.08)) {
            if (Side) *Side = side;
            return TRect{at->first - 2, at->second - 2, side, side};
        }
    }
    return std::nullopt;
}

// The folder the failure pictures go to: "e2e-shots" in the test's working folder.
inline fs::path ShotFolder() { return fs::current_path() / "e2e-shots"; }

// Writes Image as <test>_<Name>.png in ShotFolder(); the file, for the message.
inline std::string SaveShot(const TImage& Image, const std::string& Name) {
    std::string test = "e2e";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    const fs::path file = ShotFolder() / (test + "_" + Name + ".png");
    return Image.SavePng(file) ? file.string() : std::string("(no picture written)");
}

// --- The display -------------------------------------------------------------------

// A top-level window as the X server has it.
struct TWindow {
    xcb_window_t Id = 0;
    pid_t Pid = 0;           // _NET_WM_PID, 0 when not set
    std::string Title;       // _NET_WM_NAME, else WM_NAME
    std::string Class;       // the class part of WM_CLASS
    TRect Place;             // on the screen (root coordinates)
    bool Viewable = false;
    int Stack = 0;           // place in the stacking order: higher is in front
    xcb_window_t TransientFor = 0;
};

class TScreen {
public:
    TScreen() : c_(xcb_connect(nullptr, nullptr)) {
        if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~TScreen() { xcb_disconnect(c_); }
    TScreen(const TScreen&) = delete;
    TScreen& operator=(const TScreen&) = delete;

    bool Ok() const { return !xcb_connection_has_error(c_) && root_ != 0; }
    xcb_connection_t* Connection() const { return c_; }

    // The root window's children (the top-level windows: no window manager
    // runs), back to front.
    std::vector<TWindow> TopLevels() {
        std::vector<TWindow> out;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
        if (!tree) return out;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n; ++i) {
            TWindow w;
            w.Id = kids[i];
            w.Stack = i;
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w.Id), nullptr));
            w.Viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w.Id), nullptr));
            if (g) w.Place = {g->x, g->y, g->width, g->height};
            const std::string pid = Property(w.Id, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            if (pid.size() >= 4) w.Pid = static_cast<pid_t>(*reinterpret_cast<const uint32_t*>(pid.data()));
            w.Title = Property(w.Id, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"));
            if (w.Title.empty()) w.Title = Property(w.Id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            const std::string cls = Property(w.Id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
            if (const size_t zero = cls.find('\0'); zero != std::string::npos)
                w.Class = std::string(cls.c_str() + zero + 1);
            const std::string transient = Property(w.Id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
            if (transient.size() >= 4) w.TransientFor = *reinterpret_cast<const xcb_window_t*>(transient.data());
            out.push_back(std::move(w));
        }
        return out;
    }

    // The shown top-level windows of process Pid (0: of any), back to front.
    std::vector<TWindow> ShownWindows(pid_t Pid = 0) {
        std::vector<TWindow> out;
        for (TWindow& w : TopLevels())
            if (w.Viewable && (Pid == 0 || w.Pid == Pid) && !w.Place.Empty()) out.push_back(std::move(w));
        return out;
    }
    // The front-most shown window of Pid that Match takes, waited for;
    // nothing past the deadline.
    std::optional<TWindow> WaitForShown(pid_t Pid, const std::function<bool(const TWindow&)>& Match,
                                        std::chrono::milliseconds Limit = kDeadline) {
        std::optional<TWindow> found;
        WaitFor(
            [&] {
                for (TWindow& w : ShownWindows(Pid))
                    if (Match(w)) found = w;
                return found.has_value();
            },
            Limit);
        return found;
    }
    // The shown window of Pid whose title is Title.
    std::optional<TWindow> WaitForWindow(pid_t Pid, const std::string& Title,
                                         std::chrono::milliseconds Limit = kDeadline) {
        return WaitForShown(
            Pid, [&](const TWindow& w) { return w.Title == Title; }, Limit);
    }
    // The shown window of Pid titled Title whose middle lies on Over: a
    // question over its window. The client's advertising pop-up bears the
    // same title as its questions and comes when it is due, parked outside
    // the screen while it loads and then in the screen's corner.
    std::optional<TWindow> WaitForWindowOver(pid_t Pid, const std::string& Title, const TWindow& Over,
                                             std::chrono::milliseconds Limit = kDeadline) {
        return WaitForShown(
            Pid,
            [&](const TWindow& w) {
                return w.Title == Title && Over.Place.Contains(w.Place.CentreX(), w.Place.CentreY());
            },
            Limit);
    }
    // The shown windows inside Parent, depth first, each with its place on
    // the screen (native child windows: page views, embedded dialogs).
    std::vector<TWindow> Descendants(xcb_window_t Parent) {
        std::vector<TWindow> out;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, Parent), nullptr));
        if (!tree) return out;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n; ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr));
            if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, kids[i]), nullptr));
            Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
                c_, xcb_translate_coordinates(c_, kids[i], root_, 0, 0), nullptr));
            if (!g || !t) continue;
            TWindow w;
            w.Id = kids[i];
            w.Viewable = true;
            w.Stack = i;
            w.Place = {t->dst_x, t->dst_y, g->width, g->height};
            w.Title = Property(w.Id, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"));
            out.push_back(w);
            for (TWindow& d : Descendants(w.Id))
                out.push_back(std::move(d));
        }
        return out;
    }

    // The window as it is now (place, stacking, shown); nothing when it is gone.
    std::optional<TWindow> Now(xcb_window_t Id) {
        for (TWindow& w : TopLevels())
            if (w.Id == Id) return w;
        return std::nullopt;
    }

    // A picture of the whole screen, read from the root window.
    TImage Shot() {
        TImage out;
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
        if (!g) return out;
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, g->width, g->height, ~0u), nullptr));
        if (!image) return out;
        const size_t count = static_cast<size_t>(g->width) * static_cast<size_t>(g->height);
        if (static_cast<size_t>(xcb_get_image_data_length(image.get())) < count * 4) return out;
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
        out.Width = g->width;
        out.Height = g->height;
        out.Pixels.assign(data, data + count);
        for (uint32_t& p : out.Pixels)
            p &= 0xFFFFFFu;
        return out;
    }
    TImage Shot(const TRect& R) { return Shot().Crop(R); }

    // --- Input through XTest, as the user gives it ---
    void MoveTo(int X, int Y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(X),
                            static_cast<int16_t>(Y), 0);
        Sync();
    }
    void Click(int X, int Y, uint8_t Button = 1) {
        MoveTo(X, Y);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, Button, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, Button, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
        Sync();
    }
    void DoubleClick(int X, int Y) {
        Click(X, Y);
        Click(X, Y);
    }
    // Presses the keys (keysyms) in order and releases them in reverse order.
    void Press(std::initializer_list<uint32_t> Syms) { testsupport::TypeKeys(c_, Syms); }
    // Types printable ASCII text key by key (capitals and the shifted signs with Shift).
    void Type(const std::string& Text) {
        static const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
        static const std::string plain = "`1234567890-=[]\\;',./";
        for (const char ch : Text) {
            const auto c = static_cast<unsigned char>(ch);
            if (std::isupper(c)) {
                Press({kShift, static_cast<uint32_t>(std::tolower(c))});
            } else if (const size_t i = shifted.find(ch); i != std::string::npos) {
                Press({kShift, static_cast<uint32_t>(static_cast<unsigned char>(plain[i]))});
            } else {
                Press({static_cast<uint32_t>(c)});
            }
        }
    }

    static constexpr uint32_t kShift = 0xFFE1, kReturn = 0xFF0D, kEscape = 0xFF1B, kTab = 0xFF09,
                              kBackSpace = 0xFF08, kControl = 0xFFE3, kAlt = 0xFFE9;

private:
    template <typename T> struct TFree {
        void operator()(T* P) const { std::free(P); }
    };
    template <typename T> using Reply = std::unique_ptr<T, TFree<T>>;

    void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_atom_t Atom(const char* Name) {
        Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(Name)), Name), nullptr));
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
    std::string Property(xcb_window_t W, xcb_atom_t Name, xcb_atom_t Type) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, W, Name, Type, 0, 1024), nullptr));
        if (!r) return {};
        const int n = xcb_get_property_value_length(r.get());
        const auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
        return n > 0 ? std::string(v, static_cast<size_t>(n)) : std::string();
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

// --- The client --------------------------------------------------------------------

class TClient {
public:
    TClient() = default;
    explicit TClient(pid_t Pid) : pid_(Pid) {}
    pid_t Pid() const { return pid_; }
    bool Alive() const { return pid_ > 0 && Platform::IsProcessAlive(pid_); }

    // Its exit code once it has ended within Limit (128 + the signal that
    // ended it), -1 past the deadline.
    int WaitEnd(std::chrono::milliseconds Limit = kDeadline) {
        int code = -1;
        if (pid_ > 0 && !Platform::WaitForProcess(pid_, static_cast<uint32_t>(Limit.count()), &code)) return -1;
        return code;
    }
    // SIGTERM (the orderly exit) and its exit code; 0 is a clean end.
    int Stop(std::chrono::milliseconds Limit = kDeadline) {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        return WaitEnd(Limit);
    }

private:
    pid_t pid_ = 0;
};

// --- The session -------------------------------------------------------------------

class TSession : public ::testing::Environment {
public:
    // A step that changes the simulator's data folder (a copy of its demo
    // data) before the simulator starts; to be called before RUN_ALL_TESTS,
    // e.g. from a namespace-scope initialiser of the test file.
    void OnSimulatorData(std::function<void(const fs::path&)> Step) { dataSteps_.push_back(std::move(Step)); }
    // More options of the simulator, likewise before the start.
    void AddSimulatorArgs(const std::vector<std::string>& Args) {
        simArgs_.insert(simArgs_.end(), Args.begin(), Args.end());
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(fs::path(LODRA_BIN_DIR) / "Lodra"))
            << "the shipped programs are missing: build the targets Lodra and lodra_programs";
        std::string error;
        ASSERT_TRUE(PrivateObjectRoot(error)) << error;

        std::string dir = "/tmp/lodra-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        root_ = dir;
        UserFolders();

        const std::string display = xvfb_.Start(error);
        ASSERT_FALSE(display.empty()) << error;
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);

        ProgramFolder();

        simData_ = root_ / "sim-data";
        fs::copy(lodratest::TMakerSim::DemoDir(), simData_, fs::copy_options::recursive);
        for (const auto& step : dataSteps_)
            step(simData_);
        lodratest::TMakerSimOptions options;
        options.DataDir = simData_.string();
        options.ProtocolServers = true;
        options.ExtraArgs = {"--udp-hash", "127.0.0.1:0", "--login", "127.0.0.1:0", "--nat-probe",
                             "--udp-relay", "127.0.0.1:0"};
        options.ExtraArgs.insert(options.ExtraArgs.end(), simArgs_.begin(), simArgs_.end());
        sim_ = std::make_unique<lodratest::TMakerSim>(options);
        ASSERT_TRUE(sim_->Running()) << "the maker's simulator did not start";

        // What run.sh gives the client: every endpoint on the simulator.
        const std::string base = sim_->BaseUrl();
        for (const char* name : {"LODRA_API_HOST", "LODRA_WEB_HOST", "LODRA_LOG_HOST", "LODRA_INSTALL_HOST"})
            setenv(name, base.c_str(), 1);
        setenv("LODRA_TRUSTED_HOSTS", ("127.0.0.1:" + std::to_string(sim_->HttpPort())).c_str(), 1);
        setenv("LODRA_ACK_SERVER", sim_->AckServers().front().Text().c_str(), 1);
    }

    void TearDown() override {
        job_.TerminateAll(2000);
        sim_.reset();
        xvfb_.Stop();
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // Starts the shipped client of the program folder with Args; 0 when it cannot start.
    TClient StartClient(const std::vector<std::string>& Args = {}) { return TClient(Start(Program(), Args)); }
    // Starts any program (the client's programs, xdg-open, ...) in the
    // session's environment, ended with the session; its pid, 0 when it cannot start.
    pid_t Start(const fs::path& File, const std::vector<std::string>& Args = {}) {
        std::vector<std::string> argv{File.string()};
        argv.insert(argv.end(), Args.begin(), Args.end());
        Platform::TProcessOptions options;
        options.endWithParent = true;
        Platform::TProcessInfo info;
        if (!Platform::CreateProcess(argv, options, info)) return 0;
        Platform::CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        return info.pid;
    }

    const fs::path& Root() const { return root_; }
    const fs::path& ProgramDir() const { return programs_; }
    fs::path Program(const std::string& Name = "Lodra") const { return programs_ / Name; }
    fs::path Home() const { return root_ / "home"; }
    fs::path DataHome() const { return root_ / "data"; }
    fs::path ConfigHome() const { return root_ / "config"; }
    const fs::path& SimulatorData() const { return simData_; }
    lodratest::TMakerSim& Simulator() { return *sim_; }
    // The fault records the programs of the folder wrote (a clean run writes none).
    std::vector<fs::path> FaultRecords() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(programs_ / "CrashRecords", ec))
            out.push_back(entry.path());
        return out;
    }
    // Ends the client the orderly way; "" when it ended cleanly (exit code 0,
    // no fault record), else what went wrong.
    std::string StopCleanly(TClient& Client) {
        const int code = Client.Stop();
        std::string what;
        if (code != 0) what = "the client's exit code is " + std::to_string(code) + " (128 + n: signal n)";
        for (const fs::path& record : FaultRecords())
            what += (what.empty() ? "" : "; ") + std::string("fault record ") + record.filename().string();
        return what;
    }

    // The real fixtures' folder from LODRA_SHARED_FIXTURES (test.sh sets it
    // when the folder is there); empty, with one line said, when it is not.
    static fs::path SharedFixtures(const std::string& ForWhat) {
        const char* dir = std::getenv("LODRA_SHARED_FIXTURES");
        if (dir && *dir && fs::is_directory(dir)) return dir;
        std::printf("e2e: the real fixtures were not found (LODRA_SHARED_FIXTURES): %s\n", ForWhat.c_str());
        return {};
    }

private:
    // A mount namespace of the test program's own with an empty /dev/shm, the
    // place of the shipped programs' per-user objects. As another user than
    // root, a user namespace first (the same ids mapped).
    static bool PrivateObjectRoot(std::string& Error) {
        if (unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                Error = std::string("no mount namespace of our own: ") + std::strerror(errno);
                return false;
            }
            testsupport::WriteAll("/proc/self/setgroups", "deny");
            testsupport::WriteAll("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
            testsupport::WriteAll("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("lodra-e2e", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            Error = std::string("no /dev/shm of our own: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    void UserFolders() {
        for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                                        {"XDG_RUNTIME_DIR", "runtime"}}) {
            fs::create_directories(root_ / sub);
            fs::permissions(root_ / sub, fs::perms::owner_all, fs::perm_options::replace);
            setenv(name, (root_ / sub).c_str(), 1);
        }
        // No desktop: xdg-open takes its generic way (mimeapps.list, the
        // applications folder of XDG_DATA_HOME).
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "KDE_FULL_SESSION", "XDG_SESSION_DESKTOP", "BROWSER", "DBUS_SESSION_BUS_ADDRESS"})
            unsetenv(name);
        setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        setenv("XDG_CONFIG_DIRS", "/etc/xdg", 1);
    }

    // The shipped programs of the build (and their folders: skin, images,
    // the Flash player's files), linked into a fresh folder. Only what the
    // build puts there: the build's folder is also a program folder that
    // runs by hand leave their data in (the database, the options, crash
    // records, games), and a fresh folder holds none of it.
    void ProgramFolder() {
        programs_ = root_ / "prog";
        fs::create_directories(programs_);
        const fs::path bin = LODRA_BIN_DIR;
        const auto shipped = [](const fs::directory_entry& Entry) {
            const std::string name = Entry.path().filename().string();
            if (Entry.is_directory()) return name == "SkinRes" || name == "Images" || name == "Flash";
            if (!Entry.is_regular_file() || name.find("_test") != std::string::npos) return false;
            const bool executable = (Entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            return executable || Entry.path().extension() == ".so" || Entry.path().extension() == ".map";
        };
        // The big files (programs, the player's files) as links; the rest,
        // which a program might change in place, as copies.
        const auto place = [&](const fs::path& From, const fs::path& To) {
            if (fs::file_size(From) > 1024 * 1024)
                testsupport::LinkOrCopy(From, To);
            else
                fs::copy_file(From, To);
        };
        for (const auto& top : fs::directory_iterator(bin)) {
            if (!shipped(top)) continue;
            const fs::path to = programs_ / top.path().filename();
            if (!top.is_directory()) {
                place(top.path(), to);
                continue;
            }
            fs::create_directories(to);
            for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
                const fs::path inner = to / fs::relative(entry.path(), top.path());
                if (entry.is_directory())
                    fs::create_directories(inner);
                else
                    place(entry.path(), inner);
            }
        }
    }

    fs::path root_, programs_, simData_;
    std::vector<std::function<void(const fs::path&)>> dataSteps_;
    std::vector<std::string> simArgs_;
    testsupport::TXvfbDisplay xvfb_;
    std::unique_ptr<lodratest::TMakerSim> sim_;
    Platform::TJob job_;
};

// The session of the test program, registered with gtest on the first call.
inline TSession& Session() {
    static TSession* const session = static_cast<TSession*>(::testing::AddGlobalTestEnvironment(new TSession));
    return *session;
}

} // namespace e2e
