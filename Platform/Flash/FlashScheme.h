// Inside the Flash layer: the custom scheme the players are served from.
// One host, "player", holds the player page and its script, the Ruffle files
// (plain names directly in the Ruffle folder, nothing else) and the movies
// that the players of this process published; every other path is unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace Platform {

inline constexpr const char* kFlashScheme = "lodra-flash";
inline constexpr const char* kFlashHost = "player";
inline constexpr const char* kFlashPagePath = "/player.html";
inline constexpr const char* kFlashScriptPath = "/player.js";
inline constexpr const char* kFlashRuffleFolder = "/ruffle/";
inline constexpr const char* kFlashMovieFolder = "/movie/";
// The script the page loads first, in the Ruffle folder.
inline constexpr const char* kRuffleScript = "ruffle.js";
// The prefix of the page's messages to its player (console lines).
inline constexpr const char* kFlashPageMarker = "\x01lodra-flash\x01";

// lodra-flash://player<path>
QUrl FlashUrl(const QString& path);
// The page's URL.
QUrl FlashPageUrl();

// What the scheme answers for one request: a body from memory, or a file
// of the Ruffle folder; Found false for anything else.
struct TFlashSchemeReply {
    bool Found = false;
    QByteArray MimeType;
    std::shared_ptr<const QByteArray> Data; // when not a file
    QString FilePath;                       // when a file
};
TFlashSchemeReply ResolveFlashRequest(const QUrl& url);

// Whether the player's view may go to the URL: only its main frame, and
// only to the player page.
bool FlashNavigationAllowed(const QUrl& url, bool isMainFrame);

// The content type of a Ruffle file by its name (".wasm" is application/wasm).
QByteArray FlashMimeType(const QString& fileName);

// Movies on the scheme: a player publishes its movie under a path of its
// own and withdraws it when the movie goes. Returns the movie's URL.
QUrl PublishFlashMovie(uint64_t player, uint64_t serial, std::shared_ptr<const QByteArray> movie);
void WithdrawFlashMovies(uint64_t player);

// The page and its script.
QByteArray FlashPageHtml();
QByteArray FlashPageScript();

} // namespace Platform
