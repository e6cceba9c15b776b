// What the Flash players' scheme serves, and what it refuses: the page, its
// script, plain files of the Ruffle folder with their types (.wasm as
// application/wasm), published movies until they are withdrawn, and nothing
// outside those (other hosts, escapes from the folder, links, hidden
// files); where the player's view may navigate; what the layer reports when
// the Ruffle files are missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <QUrl>

#include "Platform/Base/Paths.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/FlashScheme.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

using namespace Platform;

namespace {

struct TSchemeFixture : ::testing::Test {
    void SetUp() override {
        testsupport::WriteAll(dir / "ruffle/ruffle.js", "ruffle");
        testsupport::WriteAll(dir / "ruffle/core.ruffle.1234.js", "core");
        testsupport::WriteAll(dir / "ruffle/abc123.wasm", "wasm");
        testsupport::WriteAll(dir / "ruffle/.hidden", "hidden");
        testsupport::WriteAll(dir / "ruffle/sub/inner.js", "inner");
        testsupport::WriteAll(dir / "secret.txt", "secret");
        std::filesystem::create_symlink(dir / "secret.txt", dir / "ruffle/link.js");
        SetFlashPlayerDirForTesting(dir / "ruffle");
    }
    void TearDown() override { SetFlashPlayerDirForTesting(""); }
    testsupport::TempDir dir;
};

QUrl Url(const char* text) {
    return QUrl(QString::fromLatin1(text));
}

} // namespace

TEST_F(TSchemeFixture, ServesThePageTheScriptAndPlainRuffleFilesOnly) {
    const struct {
        const char* url;
        bool found;
        const char* type;
        const char* file; // name in the Ruffle folder, for file replies
    } cases[] = {
        {"lodra-flash://player/player.html", true, "text/html", nullptr},
        {"lodra-flash://player/player.js", true, "text/javascript", nullptr},
        {"lodra-flash://player/ruffle/ruffle.js", true, "text/javascript", "ruffle.js"},
        {"lodra-flash://player/ruffle/core.ruffle.1234.js", true, "text/javascript", "core.ruffle.1234.js"},
        {"lodra-flash://player/ruffle/abc123.wasm", true, "application/wasm", "abc123.wasm"},
        {"lodra-flash://player/ruffle/abc123.wasm?x=1#y", true, "application/wasm", "abc123.wasm"},
        {"lodra-flash://player/ruffle/missing.js", false, "", nullptr},
        {"lodra-flash://player/ruffle/", false, "", nullptr},
        {"lodra-flash://player/ruffle/../secret.txt", false, "", nullptr},
        {"lodra-flash://player/ruffle/%2e%2e/secret.txt", false, "", nullptr},
        {"lodra-flash://player/ruffle/..%2fsecret.txt", false, "", nullptr},
        {"lodra-flash://player/ruffle/sub/inner.js", false, "", nullptr},
        {"lodra-flash://player/ruffle/.hidden", false, "", nullptr},
        {"lodra-flash://player/ruffle/link.js", false, "", nullptr},
        {"lodra-flash://player/secret.txt", false, "", nullptr},
        {"lodra-flash://other/player.html", false, "", nullptr},
        {"lodra-flash://player:81/player.html", false, "", nullptr},
        {"lodra-flash://user@player/player.html", false, "", nullptr},
        {"https://player/player.html", false, "", nullptr},
        {"file:///etc/passwd", false, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const TFlashSchemeReply reply = ResolveFlashRequest(Url(c.url));
        EXPECT_EQ(reply.Found, c.found);
        if (!c.found) continue;
        EXPECT_EQ(reply.MimeType.toStdString(), c.type);
        if (c.file) {
            EXPECT_EQ(reply.FilePath.toStdString(), dir / ("ruffle/" + std::string(c.file)));
            EXPECT_FALSE(reply.Data);
        } else {
            ASSERT_TRUE(reply.Data);
            EXPECT_FALSE(reply.Data->isEmpty());
        }
    }
}

TEST_F(TSchemeFixture, ServesAPublishedMovieUntilItsPlayerWithdrawsIt) {
    const QUrl first = PublishFlashMovie(7, 1, std::make_shared<const QByteArray>("movie one"));
    const QUrl second = PublishFlashMovie(7, 2, std::make_shared<const QByteArray>("movie two"));
    const QUrl other = PublishFlashMovie(8, 1, std::make_shared<const QByteArray>("other player"));
    EXPECT_EQ(first.toString().toStdString(), "lodra-flash://player/movie/7/1.swf");
    const TFlashSchemeReply reply = ResolveFlashRequest(second);
    ASSERT_TRUE(reply.Found);
    EXPECT_EQ(reply.MimeType.toStdString(), "application/x-shockwave-flash");
    EXPECT_EQ(reply.Data->toStdString(), "movie two");
    for (const char* bad : {"lodra-flash://player/movie/7/3.swf", "lodra-flash://player/movie/7/1.swf/x",
                            "lodra-flash://player/movie/7/1", "lodra-flash://player/movie/-7/1.swf",
                            "lodra-flash://player/movie/99999999999999999999/1.swf"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ResolveFlashRequest(Url(bad)).Found);
    }
    WithdrawFlashMovies(7);
    EXPECT_FALSE(ResolveFlashRequest(first).Found);
    EXPECT_FALSE(ResolveFlashRequest(second).Found);
    EXPECT_TRUE(ResolveFlashRequest(other).Found) << "another player's movie stays";
    WithdrawFlashMovies(8);
}

TEST(FlashScheme, TheViewGoesNowhereButThePlayerPage) {
    EXPECT_TRUE(FlashNavigationAllowed(FlashPageUrl(), true));
    EXPECT_TRUE(FlashNavigationAllowed(Url("lodra-flash://player/player.html#top"), true));
    for (const char* url : {"lodra-flash://player/player.js", "lodra-flash://player/player.html?x=1",
                            "lodra-flash://other/player.html", "https://example.com/", "file:///etc/passwd",
                            "about:blank", "javascript:alert(1)"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(FlashNavigationAllowed(Url(url), true));
    }
    EXPECT_FALSE(FlashNavigationAllowed(FlashPageUrl(), false)) << "no frames inside the page";
}

TEST(FlashScheme, WithoutTheRuffleFilesThePlayerReportsThemMissing) {
    testsupport::TempDir dir;
    SetFlashPlayerDirForTesting(dir.Path());
    EXPECT_EQ(FlashPlayerMissing(), "no pinned Ruffle files");
    testsupport::WriteAll(dir / "ruffle.js", "x");
    EXPECT_EQ(FlashPlayerMissing(), "no pinned Ruffle files") << "the script without its module";
    testsupport::WriteAll(dir / "a.wasm", "x");
    EXPECT_EQ(FlashPlayerMissing(), "");
    SetFlashPlayerDirForTesting("");
    EXPECT_EQ(FlashPlayerDir(), ProgramDir() + "Flash/ruffle/");
}
