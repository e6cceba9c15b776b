// The host's pure parts: where the movie's panel goes for each scale mode,
// the network switch on the host's own sockets (internet ones refused while
// it is off, local ones never), and the argument text read as UTF-8.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "NBGame/uHostSwitches.h"
#include "NBGame/ufrmRoGame.h"
#include "Platform/Hook/WinSock.h"

using namespace Platform;

namespace {

TEST(LayoutMovie, PlacesThePanelByScaleModeAndBestSize) {
    struct {
        int FormW, FormH, BestW, BestH;
        int32_t Mode;
        TRect Expected;
    } cases[] = {
        {800, 600, 400, 300, 0, Rect(0, 0, 800, 600)},
        {800, 600, 300, 300, 0, Rect(100, 0, 700, 600)},
        {800, 600, 300, 600, 0, Rect(250, 0, 550, 600)},
        {800, 600, 800, 300, 0, Rect(0, 150, 800, 450)},
        {800, 600, 1000, 700, 3, Rect(-100, -50, 900, 650)},
        {800, 600, 400, 300, 3, Rect(200, 150, 600, 450)},
        {800, 600, 400, 300, 2, Rect(0, 0, 800, 600)},
        // No best size: the panel fills the form.
        {800, 600, 0, 0, 0, Rect(0, 0, 800, 600)},
        {0, 600, 400, 300, 0, Rect(0, 0, 0, 600)},
    };
    for (const auto& c : cases) {
        const TRect r = NBGame::LayoutMovieRect(c.FormW, c.FormH, c.BestW, c.BestH, c.Mode);
        EXPECT_EQ(r, c.Expected) << c.FormW << "x" << c.FormH << " best " << c.BestW << "x" << c.BestH
                                 << " mode " << c.Mode << ": " << r.Left << "," << r.Top << " " << r.Width()
                                 << "x" << r.Height();
    }
}

TEST(SocketDetour, RefusesInternetSocketsOnlyWhileTheNetworkIsOff) {
    NBGame::InstallHostHooks();
    struct {
        bool NetworkOn;
        int Af;
        bool Refused;
    } cases[] = {
        {false, AF_INET, true}, {false, AF_INET6, true}, {false, AF_UNIX, false},
        {true, AF_INET, false}, {true, AF_INET6, false}, {true, AF_UNIX, false},
    };
    for (const auto& c : cases) {
        NBGame::NetworkOn = c.NetworkOn;
        errno = 0;
        const int fd = Platform::socket(c.Af, SOCK_STREAM, 0);
        if (c.Refused) {
            EXPECT_EQ(fd, -1) << c.Af;
            EXPECT_EQ(errno, EACCES);
        } else {
            EXPECT_GE(fd, 0) << c.Af << " " << errno;
        }
        if (fd >= 0) close(fd);
    }
    NBGame::RemoveHostHooks();
    // Unhooked, the layer's socket is the system's again.
    NBGame::NetworkOn = false;
    const int fd = Platform::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(HostArguments, AreReadAsTheClientWroteThem) {
    const NBGame::THostArguments a = NBGame::ParseHostArguments(
        "id:2001|name:GameName|pathfile:/home/u/游戏/彩虹泡泡.swf|parent:20481|callback:4097|BestWidth:640|"
        "BestHeight:480|IsEnableNet:0|");
    EXPECT_EQ(a.GameID, 2001);
    EXPECT_EQ(a.PathFile, "/home/u/游戏/彩虹泡泡.swf");
    EXPECT_EQ(a.Parent, 20481u);
    EXPECT_EQ(a.Callback, 4097u);
    EXPECT_EQ(a.BestWidth, 640);
    EXPECT_EQ(a.BestHeight, 480);
    EXPECT_FALSE(a.EnableNet);
    // A handle beyond 32 bits names no window.
    EXPECT_EQ(NBGame::ParseHostArguments("parent:4294967296|").Parent, 0u);
    EXPECT_TRUE(NBGame::ParseHostArguments("IsEnableNet:1|").EnableNet);
}

} // namespace
