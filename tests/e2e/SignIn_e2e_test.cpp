// The sign-in road: the user signs in through the login dialog with typed
// keys and sees the name in the main window, signs out with the client's
// sign-out command, and then takes the favourites window's upload road
// without a sign-in: the question and the login dialog come up in front of
// the favourites window and take the clicks, and once the dialog is closed
// the client answers the mouse.
#include "e2e/E2eSession.h"

#include <set>

namespace {

e2e::TSession& gSession = e2e::Session();

using e2e::TImage;
using e2e::TRect;

constexpr const char* kMainTitle = "Lodra游戏盒";
constexpr const char* kFavouritesTitle = "收藏管理";
constexpr const char* kUploadPromptTitle = "请选择上传更新的方式";
constexpr const char* kQuestionTitle = "提示";
// A demo account of the simulator's login page; a short name, so that the
// label's text is much narrower than "[未登录用户]".
constexpr const char* kUserName = "ab";
constexpr const char* kPassword = "Pass-42";

// Places in the main window (670 x 520): the sign-in label, the option
// button (its menu's first entry is the sign-in or sign-out command), the
// logo button (its menu's "我的收藏" opens a sub-menu with "管理收藏夹"), the
// fixed tab "我的游戏" and the game centre page's band.
constexpr TRect kLoginLabelBand{380, 4, 170, 22};
constexpr TRect kLoginLabel{490, 6, 40, 16};
constexpr TRect kOptionButton{554, 2, 24, 24};
constexpr TRect kLogoButton{8, 2, 96, 24};
constexpr TRect kMyGamesTab{8, 34, 86, 25};
constexpr TRect kCentreBand{20, 80, 620, 45};
constexpr uint32_t kCentreBandColour = 0x2e7bcf;
// In the menus (from their top-left corner): the first entry, and the
// logo menu's "我的收藏" (third line, under a separator).
constexpr int kMenuFirstY = 12, kLogoFavouritesY = 39, kMenuTextX = 50;
// In the favourites window: "上传到服务器"; its close button from the right edge.
constexpr TRect kUploadButton{107, 64, 100, 24};
constexpr int kCloseFromRight = 17, kCloseY = 13;
// In the upload prompt: "确定".
constexpr TRect kPromptOk{88, 114, 75, 24};

// The login dialog (385 x 250): a title band of the skin's colour above its
// page, a border of the skin's colour; the page's two fields and the dialog's
// close button, from its top-left corner.
constexpr int kDialogW = 385, kDialogH = 250;
constexpr uint32_t kTitleColour = 0x1e6fd9, kBorderColour = 0xc3ccd6, kPageColour = 0xffffff;
constexpr TRect kNameField{9, 35, 179, 21};
constexpr TRect kPasswordField{193, 35, 179, 21};
constexpr TRect kDialogClose{360, 5, 16, 16};

TRect At(const TRect& Window, const TRect& Part) { return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H}; }
bool Near(uint32_t A, uint32_t B) { return e2e::ChannelDistance(A, B) <= 6; }

// Where the login dialog shows within Area of the screen (its title band,
// its border's right and bottom edges and its white page), or nothing.
std::optional<TRect> FindLoginDialog(const TImage& Shot, const TRect& Area) {
    for (int y = std::max(Area.Y, 0); y + kDialogH <= std::min(Area.Bottom(), Shot.Height); ++y)
        for (int x = std::max(Area.X, 0); x + kDialogW <= std::min(Area.Right(), Shot.Width); ++x) {
            if (!Near(Shot.At(x + 100, y + 5), kTitleColour) || !Near(Shot.At(x + 50, y + 26), kTitleColour) ||
                !Near(Shot.At(x + 50, y + 27), kPageColour) || !Near(Shot.At(x + 383, y + 100), kPageColour) ||
                !Near(Shot.At(x + 384, y + 100), kBorderColour) || !Near(Shot.At(x + 50, y + 248), kPageColour) ||
                !Near(Shot.At(x + 50, y + 249), kBorderColour))
                continue;
            const TRect dialog{x, y, kDialogW, kDialogH};
            if (Shot.Crop({x + 30, y + 3, 300, 20}).Share(kTitleColour, 6) < 0.8) continue;
            if (Shot.Crop({x + 2, y + 80, kDialogW - 4, 160}).Share(kPageColour, 4) < 0.95) continue;
            // The page has loaded: its fields' frames are drawn.
            if (Shot.Crop(At(dialog, kNameField)).Share(kPageColour, 4) > 0.95) continue;
            return dialog;
        }
    return std::nullopt;
}

// The horizontal extent of the label's text within the title band: from the
// first to the last pixel that stands out from the band's commonest colour.
std::pair<int, int> TextExtent(const TImage& Band) {
    std::vector<uint32_t> sorted = Band.Pixels;
    std::sort(sorted.begin(), sorted.end());
    uint32_t background = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    int first = Band.Width, last = -1;
    for (int y = 0; y < Band.Height; ++y)
        for (int x = 0; x < Band.Width; ++x)
            if (e2e::ChannelDistance(Band.At(x, y), background) > 80) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

// The dark pixels of a field: its typed text (and its frame).
size_t DarkPixels(const TImage& Field) {
    size_t n = 0;
    for (uint32_t p : Field.Pixels)
        if (e2e::Luminance(p) < 100) ++n;
    return n;
}

class TRoad {
public:
    TRoad(e2e::TScreen& Screen, pid_t Pid) : screen_(Screen), pid_(Pid) {}

    // A window of the client shown outside the screen (one shown before it
    // was placed), seen while the road waited; "" when none.
    const std::string& Misplaced() const { return misplaced_; }

    // Waits for Cond, looking at the client's windows meanwhile.
    bool Wait(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = e2e::kDeadline) {
        return e2e::WaitFor(
            [&] {
                Watch();
                return Cond();
            },
            Limit);
    }
    // A shown window of the client titled Title, and transient for Parent
    // when one is given: other windows may bear the same title (the
    // advertising pop-up's "提示" comes when it is due).
    std::optional<e2e::TWindow> WindowTitled(const std::string& Title, xcb_window_t Parent = 0) {
        std::optional<e2e::TWindow> found;
        Wait([&] {
            for (e2e::TWindow& w : screen_.ShownWindows(pid_))
                if (w.Title == Title && (!Parent || w.TransientFor == Parent)) found = w;
            return found.has_value();
        });
        return found;
    }
    // A window of the client that none of Known is (a menu that just popped up).
    std::optional<e2e::TWindow> NewWindow(const std::set<xcb_window_t>& Known) {
        std::optional<e2e::TWindow> found;
        Wait([&] {
            for (e2e::TWindow& w : screen_.ShownWindows(pid_))
                if (!Known.count(w.Id)) found = w;
            return found.has_value();
        });
        return found;
    }
    std::set<xcb_window_t> Shown() {
        std::set<xcb_window_t> ids;
        for (const e2e::TWindow& w : screen_.ShownWindows(pid_))
            ids.insert(w.Id);
        return ids;
    }
    bool Gone(xcb_window_t Id) {
        return Wait([&] {
            const auto now = screen_.Now(Id);
            return !now || !now->Viewable;
        });
    }
    // Clicks the entry at EntryY of the menu that Button's click pops up at
    // Place; the menu's window.
    std::optional<e2e::TWindow> MenuEntry(const TRect& Place, const TRect& Button, int EntryY) {
        const std::set<xcb_window_t> known = Shown();
        screen_.Click(At(Place, Button).CentreX(), At(Place, Button).CentreY());
        const auto menu = NewWindow(known);
        if (menu) screen_.Click(menu->Place.X + kMenuTextX, menu->Place.Y + EntryY);
        return menu;
    }
    // The shown window of the client that is transient for Parent (a sub-menu).
    std::optional<e2e::TWindow> ChildOf(xcb_window_t Parent) {
        std::optional<e2e::TWindow> found;
        Wait([&] {
            for (e2e::TWindow& w : screen_.ShownWindows(pid_))
                if (w.TransientFor == Parent) found = w;
            return found.has_value();
        });
        return found;
    }

private:
    void Watch() {
        for (const e2e::TWindow& w : screen_.ShownWindows(pid_)) {
            // The advertising pop-up, due ten seconds after the start, loads
            // its page parked wholly outside the screen's top-left corner
            // before it slides in: placed there, not misplaced.
            if (w.Place.Right() < 0 && w.Place.Bottom() < 0) continue;
            if ((w.Place.X < 0 || w.Place.Y < 0) && misplaced_.empty())
                misplaced_ = "\"" + w.Title + "\" at " + e2e::ToText(w.Place);
        }
    }
    e2e::TScreen& screen_;
    pid_t pid_;
    std::string misplaced_;
};

TEST(SignInRoad, SignInWithTypedKeysSignOutAndTheFavouritesUploadAsksInFrontOfItsWindow) {
    e2e::TScreen screen;
    ASSERT_TRUE(screen.Ok());
    e2e::TClient client = gSession.StartClient();
    ASSERT_GT(client.Pid(), 0);
    TRoad road(screen, client.Pid());
    const auto main = road.WindowTitled(kMainTitle);
    ASSERT_TRUE(main) << "no main window shown";
    const TRect place = main->Place;
    TImage shot;

    // Not signed in: "[未登录用户]", once the page frames have come (the
    // hidden sign-in check signs nobody in).
    ASSERT_TRUE(road.Wait([&] {
        shot = screen.Shot();
        return shot.Crop(At(place, kCentreBand)).Share(kCentreBandColour, 14) > 0.6;
    })) << "the main window never showed the game centre: " << e2e::SaveShot(shot, "start");
    const TImage signedOut = screen.Shot(At(place, kLoginLabelBand));
    // Plain names, not a structured binding: the lambdas below capture them.
    const std::pair<int, int> outExtent = TextExtent(signedOut);
    const int outFirst = outExtent.first, outLast = outExtent.second;
    ASSERT_GT(outLast - outFirst, 40) << "no sign-in label: " << e2e::SaveShot(signedOut, "label");

    // The label opens the login dialog, inside the main window.
    screen.Click(At(place, kLoginLabel).CentreX(), At(place, kLoginLabel).CentreY());
    std::optional<TRect> dialog;
    ASSERT_TRUE(road.Wait([&] { return (dialog = FindLoginDialog(shot = screen.Shot(), place)).has_value(); }))
        << "no login dialog in the main window: " << e2e::SaveShot(shot, "login");

    // Typed keys, each field clicked first; Return sends the form.
    screen.Click(At(*dialog, kNameField).CentreX(), At(*dialog, kNameField).CentreY());
    screen.Type(kUserName);
    screen.Click(At(*dialog, kPasswordField).CentreX(), At(*dialog, kPasswordField).CentreY());
    screen.Type(kPassword);
    screen.Press({e2e::TScreen::kReturn});

    // The dialog closes and the label shows the name: a much shorter text,
    // its right edge where it was.
    EXPECT_TRUE(road.Wait([&] { return !FindLoginDialog(shot = screen.Shot(), place); }))
        << "the login dialog stayed: " << e2e::SaveShot(shot, "signing-in");
    TImage label;
    std::pair<int, int> in;
    EXPECT_TRUE(road.Wait([&] {
        label = screen.Shot(At(place, kLoginLabelBand));
        in = TextExtent(label);
        return in.second - in.first > 8 && in.second - in.first < (outLast - outFirst) / 2;
    })) << "the label does not show the short name \"" << kUserName << "\": " << e2e::SaveShot(label, "signed-in");
    EXPECT_LE(std::abs(in.second - outLast), 3) << e2e::SaveShot(label, "signed-in-place");

    // The client's sign-out command (the option menu's first entry once signed in).
    ASSERT_TRUE(road.MenuEntry(place, kOptionButton, kMenuFirstY)) << "no option menu";
    EXPECT_TRUE(road.Wait([&] {
        label = screen.Shot(At(place, kLoginLabelBand));
        return e2e::Compare(label, signedOut, 16, 0.01).Match;
    })) << "the label does not show \"[未登录用户]\" again: " << e2e::SaveShot(label, "signed-out");

    // The favourites window: the logo menu's "我的收藏", then "管理收藏夹".
    const auto logoMenu = road.MenuEntry(place, kLogoButton, kLogoFavouritesY);
    ASSERT_TRUE(logoMenu) << "no logo menu";
    {
        const auto sub = road.ChildOf(logoMenu->Id);
        ASSERT_TRUE(sub) << "no sub-menu of \"我的收藏\"";
        screen.Click(sub->Place.X + kMenuTextX, sub->Place.Y + kMenuFirstY);
    }
    const auto favourites = road.WindowTitled(kFavouritesTitle);
    ASSERT_TRUE(favourites) << "no favourites window";

    // "上传到服务器": the prompt of the way, its "确定", then the sign-in
    // question in front of the favourites window.
    screen.Click(At(favourites->Place, kUploadButton).CentreX(), At(favourites->Place, kUploadButton).CentreY());
    const auto prompt = road.WindowTitled(kUploadPromptTitle);
    ASSERT_TRUE(prompt) << "no upload prompt";
    screen.Click(At(prompt->Place, kPromptOk).CentreX(), At(prompt->Place, kPromptOk).CentreY());
    const auto question = road.WindowTitled(kQuestionTitle, favourites->Id);
    ASSERT_TRUE(question) << "no sign-in question of the favourites window";
    EXPECT_GT(question->Stack, screen.Now(favourites->Id)->Stack) << "the question is under the favourites window";
    // Its default button, OK.
    screen.Click(question->Place.X + 10, question->Place.Y + 10);
    screen.Press({e2e::TScreen::kReturn});
    EXPECT_TRUE(road.Gone(question->Id)) << "the question stayed";

    // The login dialog inside the favourites window, in front of everything there.
    ASSERT_TRUE(road.Wait([&] {
        return (dialog = FindLoginDialog(shot = screen.Shot(), favourites->Place)).has_value();
    })) << "no login dialog in front of the favourites window: " << e2e::SaveShot(shot, "upload-login");
    // It takes the clicks: a click into its field, and the typed text shows there.
    const size_t dark = DarkPixels(screen.Shot(At(*dialog, kNameField)));
    screen.Click(At(*dialog, kNameField).CentreX(), At(*dialog, kNameField).CentreY());
    screen.Type("xyz");
    EXPECT_TRUE(road.Wait([&] { return DarkPixels(shot = screen.Shot(At(*dialog, kNameField))) > dark + 20; }))
        << "the dialog's field did not take the click and the keys: " << e2e::SaveShot(shot, "field");

    // Closed with its close button.
    screen.Click(At(*dialog, kDialogClose).CentreX(), At(*dialog, kDialogClose).CentreY());
    EXPECT_TRUE(road.Wait([&] { return !FindLoginDialog(shot = screen.Shot(), favourites->Place); }))
        << "the login dialog stayed: " << e2e::SaveShot(shot, "upload-login-closed");

    // The client answers the mouse: the favourites window closes with its
    // button, and the main window's tab "我的游戏" leaves the game centre.
    screen.Click(favourites->Place.Right() - kCloseFromRight, favourites->Place.Y + kCloseY);
    EXPECT_TRUE(road.Gone(favourites->Id)) << "the favourites window did not take its close button";
    screen.Click(At(place, kMyGamesTab).CentreX(), At(place, kMyGamesTab).CentreY());
    EXPECT_TRUE(road.Wait([&] {
        shot = screen.Shot();
        return shot.Crop(At(place, kCentreBand)).Share(kCentreBandColour, 14) < 0.1;
    })) << "the main window does not answer a click on its tab: " << e2e::SaveShot(shot, "tab");

    EXPECT_EQ(road.Misplaced(), "") << "a window was shown before it was placed";
    EXPECT_TRUE(client.Alive());
    EXPECT_EQ(gSession.StopCleanly(client), "");
}

} // namespace
