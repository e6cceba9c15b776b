// The first road of a user: the shipped client starts against the maker's
// simulator and its skinned main window shows the catalogue's games, on the
// game centre page (the start page) and on "我的游戏", whose recommended band
// holds a tile for each game with the game's own icon.
#include "e2e/E2eSession.h"

#include <array>

namespace {

e2e::TSession& gSession = e2e::Session();

using e2e::TImage;
using e2e::TRect;

// The demo catalogue's games, with their icons in the simulator's data.
constexpr std::array<int, 5> kDemoGames = {1001, 1002, 2001, 3001, 3002};

// Places in the main window (670 x 520), from its top-left corner: the
// skin's fixed tabs, the page frame's band and list, the recommended band of
// "我的游戏".
constexpr TRect kMyGamesTab{8, 34, 86, 25};
constexpr TRect kGameCentreTab{98, 34, 86, 25};
constexpr TRect kCentreBand{20, 80, 620, 45};
constexpr TRect kCentreNames{45, 145, 75, 120};
constexpr TRect kListArea{0, 95, 498, 395};

TRect At(const TRect& Window, const TRect& Part) { return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H}; }

// The rows of dark text in Picture: [top, bottom) of each run of lines with
// text pixels.
std::vector<std::pair<int, int>> TextRows(const TImage& Picture) {
    std::vector<std::pair<int, int>> rows;
    int start = -1;
    for (int y = 0; y <= Picture.Height; ++y) {
        bool text = false;
        for (int x = 0; y < Picture.Height && x < Picture.Width && !text; ++x)
            text = e2e::Luminance(Picture.At(x, y)) < 110;
        if (text && start < 0) start = y;
        if (!text && start >= 0) {
            if (y - start >= 6) rows.emplace_back(start, y);
            start = -1;
        }
    }
    return rows;
}

// The game centre page shows the simulator's band and one named row per game
// of the catalogue, each name different from the others; "" when it does,
// else what it shows.
std::string CentreShowsTheCatalogue(const TImage& Screen, const TRect& Window) {
    const TImage band = Screen.Crop(At(Window, kCentreBand));
    if (band.Share(0x2e7bcf, 14) < 0.6) return "no game centre band (#2e7bcf) at the page's top";
    const TImage names = Screen.Crop(At(Window, kCentreNames));
    const auto rows = TextRows(names);
    if (rows.size() != kDemoGames.size())
        return std::to_string(rows.size()) + " named rows, the catalogue has " + std::to_string(kDemoGames.size());
    std::vector<TImage> texts;
    for (const auto& [top, bottom] : rows)
        texts.push_back(names.Crop({0, top, names.Width, bottom - top}));
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = i + 1; j < texts.size(); ++j)
            if (texts[i].Height == texts[j].Height && e2e::Compare(texts[i], texts[j], 40, 0.02).Match)
                return "rows " + std::to_string(i) + " and " + std::to_string(j) + " show the same name";
    return "";
}

TEST(StartRoad, TheMainWindowShowsTheCataloguesGamesOnTheGameCentreAndOnMyGames) {
    e2e::TScreen screen;
    ASSERT_TRUE(screen.Ok());
    e2e::TClient client = gSession.StartClient();
    ASSERT_GT(client.Pid(), 0);

    const auto window = screen.WaitForWindow(client.Pid(), "Lodra游戏盒");
    ASSERT_TRUE(window) << "no main window shown";
    const TRect place = window->Place;
    ASSERT_GE(place.W, 670);
    ASSERT_GE(place.H, 520);

    // The start page: the game centre with every game of the catalogue.
    TImage shot;
    std::string centre = "no picture";
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        centre = CentreShowsTheCatalogue(shot, place);
        return centre.empty();
    })) << centre << "; the screen: " << e2e::SaveShot(shot, "centre");

    // "我的游戏": a tile with its game's icon for each game, side by side in one band.
    screen.Click(At(place, kMyGamesTab).CentreX(), At(place, kMyGamesTab).CentreY());
    std::vector<TImage> icons;
    for (int id : kDemoGames) {
        icons.push_back(TImage::Load(gSession.SimulatorData() / "icons" / (std::to_string(id) + ".jpg")));
        ASSERT_FALSE(icons.back().Empty()) << "icon of " << id;
    }
    std::string missing;
    std::vector<TRect> tiles;
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        tiles.clear();
        missing.clear();
        int side = 0;
        for (size_t i = 0; i < icons.size(); ++i) {
            if (const auto at = e2e::FindIcon(shot, icons[i], At(place, kListArea), &side))
                tiles.push_back(*at);
            else
                missing += " " + std::to_string(kDemoGames[i]);
        }
        return missing.empty();
    })) << "no tile shows the icon of" << missing << "; the screen: " << e2e::SaveShot(shot, "mygames");
    if (tiles.size() == icons.size()) {
        for (size_t i = 0; i < tiles.size(); ++i) {
            EXPECT_LE(std::abs(tiles[i].Y - tiles[0].Y), 2) << "tile " << i << " is not in the band";
            for (size_t j = i + 1; j < tiles.size(); ++j)
                EXPECT_GE(std::abs(tiles[i].X - tiles[j].X), tiles[i].W) << "tiles " << i << " and " << j;
            // Its name under the icon.
            const TImage caption = shot.Crop({tiles[i].X - 20, tiles[i].Bottom() + 2, tiles[i].W + 40, 20});
            EXPECT_FALSE(TextRows(caption).empty()) << "no name under the tile of " << kDemoGames[i] << "; "
                                                    << e2e::SaveShot(shot, "caption");
        }
    }

    // Back on the game centre, the same page.
    screen.Click(At(place, kGameCentreTab).CentreX(), At(place, kGameCentreTab).CentreY());
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        centre = CentreShowsTheCatalogue(shot, place);
        return centre.empty();
    })) << centre << "; the screen: " << e2e::SaveShot(shot, "centre-again");

    EXPECT_EQ(gSession.StopCleanly(client), "");
}

} // namespace
