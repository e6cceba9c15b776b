// The Flash game road: the shipped client downloads a Flash game's package
// from the maker's simulator, unpacks it and plays its movie in the game's
// tab, in a host of its own. With the real movies of the shared fixtures:
// the first frame of a large vector drawing matches its reference rendering;
// a button clicked through XTest, at the place the window reports, turns
// from the colour of its first reference frame to that of its last; the tool
// bar's pause stops the game (its picture dims and stands) and resume puts
// the reference picture back; the game's tab closes and its host ends
// without a fault, as the client does at its quit. Without the fixtures the
// road runs on the demo catalogue's Flash game, and says so.
#include "e2e/E2eSession.h"

#include <nlohmann/json.hpp>

#include "support/Rar4Writer.h"

namespace {

namespace fs = std::filesystem;
using e2e::TImage;
using e2e::TRect;

e2e::TSession& gSession = e2e::Session();

// The catalogue's games of the road: the movies of the fixtures, packaged
// as the maker packages a Flash game (the movie and its cfg.ini).
struct TMovieGame {
    int64_t ID;
    const char* Folder; // in the fixtures' swf folder
    int Width, Height;  // the movie's stage
};
constexpr TMovieGame kDrawing{2101, "heavy_tesselation", 871, 528};
constexpr TMovieGame kButton{2102, "button1", 550, 400};
constexpr int64_t kDemoFlashGame = 2001;
constexpr uint32_t kDemoStage = 0xDC5A96; // the demo movie's colour

// Places in the main window (670 x 520) from its top-left corner: the game's
// frame in its tab, the Flash tool bar's pause button, the band of the list
// tabs' captions and close marks.
constexpr TRect kGameArea{1, 62, 668, 423};
constexpr TRect kPauseButton{245, 490, 22, 22};
constexpr TRect kListStrip{210, 38, 455, 16};

// A movie's first picture: its host starts and its player compiles its
// engine anew, which on a loaded machine took up to a minute after the host
// was up (the page white until then).
constexpr std::chrono::milliseconds kFirstPictureDeadline = std::chrono::seconds(120);

TRect At(const TRect& Window, const TRect& Part) { return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H}; }

const fs::path gFixtures = e2e::TSession::SharedFixtures("the Flash road plays the demo catalogue's Flash game");

void AddMovieGame(const fs::path& Data, const TMovieGame& Game) {
    const std::string movie = testsupport::ReadAll(gFixtures / "swf" / Game.Folder / "test.swf");
    const std::string cfg = "[game]\r\nmain=game.swf\r\nBestw=" + std::to_string(Game.Width) +
                            "\r\nBesth=" + std::to_string(Game.Height) + "\r\n";
    const std::string id = std::to_string(Game.ID);
    rar4::WriteFile((Data / "files" / (id + ".rar")).string(),
                    rar4::WriteArchive({{"cfg.ini", cfg}, {"game.swf", movie}}));
    fs::copy_file(Data / "icons" / (std::to_string(kDemoFlashGame) + ".jpg"), Data / "icons" / (id + ".jpg"),
                  fs::copy_options::overwrite_existing);
    nlohmann::json catalogue = nlohmann::json::parse(testsupport::ReadAll(Data / "catalogue.json"));
    for (const auto& g : catalogue["games"])
        if (g["id"] == kDemoFlashGame) {
            nlohmann::json entry = g;
            entry["id"] = Game.ID;
            entry["name"] = Game.Folder;
            entry["package"] = "files/" + id + ".rar";
            catalogue["games"].push_back(entry);
            break;
        }
    testsupport::WriteAll(Data / "catalogue.json", catalogue.dump(2));
}

// The fixtures' games enter the catalogue before the simulator starts.
const bool gCatalogue = [] {
    if (gFixtures.empty()) return false;
    gSession.OnSimulatorData([](const fs::path& Data) {
        AddMovieGame(Data, kDrawing);
        AddMovieGame(Data, kButton);
    });
    return true;
}();

// Where the movie shows in the game area: the bounding box of what is not
// the black of the bands around it (empty while nothing shows).
TRect MovieIn(const TImage& Screen, const TRect& Area) {
    const TImage a = Screen.Crop(Area);
    int x0 = a.Width, y0 = a.Height, x1 = -1, y1 = -1;
    for (int y = 0; y < a.Height; ++y)
        for (int x = 0; x < a.Width; ++x)
            if (e2e::Luminance(a.At(x, y)) > 12) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
    if (x1 < 0) return {};
    return {Area.X + x0, Area.Y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Where the movie of the stage W x H lies: its stage kept to its proportions
// and centred in the game area, as the host places it.
TRect StageIn(const TRect& Area, int W, int H) {
    int w = Area.W, h = Area.H;
    if (static_cast<double>(h) / H >= static_cast<double>(w) / W)
        h = static_cast<int>(static_cast<int64_t>(H) * w / W);
    else
        w = static_cast<int>(static_cast<int64_t>(W) * h / H);
    return {Area.X + (Area.W - w) / 2, Area.Y + (Area.H - h) / 2, w, h};
}

// The close mark of the last list tab: the rightmost dark mark in the strip.
TRect LastTabClose(const TImage& Screen, const TRect& Strip) {
    for (int x = Strip.Right() - 1; x >= Strip.X; --x)
        for (int y = Strip.Y; y < Strip.Bottom(); ++y)
            if (e2e::Luminance(Screen.At(x, y)) < 80) return {x - 8, Strip.Y, 8, Strip.H};
    return {};
}

double MeanLuminance(const TImage& I) {
    if (I.Pixels.empty()) return 0;
    double sum = 0;
    for (uint32_t p : I.Pixels) sum += e2e::Luminance(p);
    return sum / static_cast<double>(I.Pixels.size());
}

class FlashGameRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(screen.Ok());
        client = gSession.StartClient();
        ASSERT_GT(client.Pid(), 0);
        const auto window = screen.WaitForWindow(client.Pid(), "Lodra游戏盒");
        ASSERT_TRUE(window) << "no main window shown";
        place = window->Place;
    }
    void TearDown() override {
        if (client.Pid() > 0) {
            EXPECT_EQ(gSession.StopCleanly(client), "");
        }
    }
    // Plays the game as a page's link hands it to the running client.
    void Play(int64_t GameID) {
        const pid_t handOver = gSession.Start(gSession.Program(), {"id:" + std::to_string(GameID)});
        ASSERT_GT(handOver, 0);
        e2e::TClient(handOver).WaitEnd();
    }
    // Waits until Check of the screen says "" (or the deadline), the last word.
    std::string Until(const std::function<std::string(const TImage&)>& Check, const std::string& Name,
                      std::chrono::milliseconds Limit = e2e::kDeadline) {
        std::string why = "no picture";
        TImage shot;
        if (e2e::WaitFor(
                [&] {
                    shot = screen.Shot();
                    why = Check(shot);
                    return why.empty();
                },
                Limit))
            return "";
        return why + "; the screen: " + e2e::SaveShot(shot, Name);
    }
    void ClickAt(const TRect& R) { screen.Click(R.CentreX(), R.CentreY()); }

    e2e::TScreen screen;
    e2e::TClient client;
    TRect place;
};

TEST_F(FlashGameRoad, AFlashGamePlaysInItsTabTakesTheMousePausesResumesAndCloses) {
    const TRect area = At(place, kGameArea);
    if (gFixtures.empty()) {
        // The demo game: its movie's colour fills its place in the tab.
        Play(kDemoFlashGame);
        EXPECT_EQ(Until(
                      [&](const TImage& S) {
                          return S.Crop(area).Share(kDemoStage, 24) > 0.3 ? "" : "the demo movie does not show";
                      },
                      "demo", kFirstPictureDeadline),
                  "");
        ClickAt(LastTabClose(screen.Shot(), At(place, kListStrip)));
        EXPECT_EQ(Until([&](const TImage& S) { return S.Crop(area).Share(kDemoStage, 24) < 0.01 ? "" : "still shows"; },
                        "demo-closed"),
                  "");
        return;
    }

    // The drawing's first frame, against its reference rendering.
    Play(kDrawing.ID);
    const TRect drawing = StageIn(area, kDrawing.Width, kDrawing.Height);
    // Its left part: the advertising pop-up of the start may stand over its right.
    const TRect left{drawing.X, drawing.Y, drawing.W * 55 / 100, drawing.H};
    const TImage want = TImage::Load(gFixtures / "swf" / kDrawing.Folder / "output.expected.png")
                            .Scaled(drawing.W, drawing.H)
                            .Crop({0, 0, left.W, left.H});
    ASSERT_FALSE(want.Empty());
    const auto drawingShows = [&](const TImage& S) {
        const e2e::TComparison c = e2e::Compare(S.Crop(left), want, 48, 0.08);
        return c.Match ? std::string() : "the drawing at " + e2e::ToText(drawing) + ": " + c.Why;
    };
    EXPECT_EQ(Until(drawingShows, "drawing", kFirstPictureDeadline), "");
    const TRect shown = MovieIn(screen.Shot(), area);
    EXPECT_LE(std::abs(shown.Y - drawing.Y) + std::abs(shown.H - drawing.H), 12)
        << "the movie's place " << e2e::ToText(shown) << ", its stage's " << e2e::ToText(drawing);

    // Paused from the tool bar: the picture dims and stands; resumed: the drawing is back.
    const double bright = MeanLuminance(screen.Shot(left));
    ClickAt(At(place, kPauseButton));
    EXPECT_EQ(Until(
                  [&](const TImage& S) {
                      const double now = MeanLuminance(S.Crop(left));
                      return now < bright * 0.8 ? "" : "not dimmed: " + std::to_string(now);
                  },
                  "paused"),
              "");
    ClickAt(At(place, kPauseButton));
    EXPECT_EQ(Until(drawingShows, "resumed"), "");

    // The drawing's tab closes; then the button's game, clicked where the window shows it.
    ClickAt(LastTabClose(screen.Shot(), At(place, kListStrip)));
    EXPECT_EQ(Until([&](const TImage& S) { return drawingShows(S).empty() ? "the drawing still shows" : ""; },
                    "drawing-closed"),
              "");
    Play(kButton.ID);
    const TRect stage = StageIn(area, kButton.Width, kButton.Height);
    const fs::path folder = gFixtures / "swf" / kButton.Folder;
    const TImage first = TImage::Load(folder / "output.1.expected.png").Scaled(stage.W, stage.H);
    const TImage last = TImage::Load(folder / "output.4.expected.png").Scaled(stage.W, stage.H);
    ASSERT_FALSE(first.Empty() || last.Empty());
    // The button's place in the movie (250, 200 of its stage), on the screen.
    const int bx = stage.X + 250 * stage.W / kButton.Width, by = stage.Y + 200 * stage.H / kButton.Height;
    const uint32_t up = first.At(bx - stage.X, by - stage.Y), down = last.At(bx - stage.X, by - stage.Y);
    ASSERT_GT(e2e::ChannelDistance(up, down), 64) << "the reference frames show the same button";
    const auto buttonIs = [&](uint32_t Colour, const TImage& Frame) {
        return [&, Colour](const TImage& S) {
            const TImage got = S.Crop(stage);
            if (e2e::ChannelDistance(S.At(bx, by), Colour) > 40) return std::string("the button is not that colour");
            // The rest of the stage as the reference frame has it (its white).
            return got.Share(Frame.At(5, 5), 24) > 0.5 ? "" : std::string("the stage is not the reference's");
        };
    };
    EXPECT_EQ(Until(buttonIs(up, first), "button", kFirstPictureDeadline), "");
    screen.MoveTo(bx, by);
    screen.Click(bx, by);
    EXPECT_EQ(Until(buttonIs(down, last), "clicked", std::chrono::seconds(20)), "");

    // The client quits with the game running: the host ends without a fault.
    EXPECT_EQ(gSession.StopCleanly(client), "");
    client = e2e::TClient();
}

} // namespace
