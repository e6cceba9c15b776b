#include "Platform/Flash/FlashScheme.h"

#include <map>
#include <mutex>
#include <utility>

#include <QFileInfo>
#include <QRegularExpression>

#include "Platform/Flash/FlashPlayer.h"

namespace Platform {

namespace {

// The player page. The Ruffle configuration keeps everything a movie could
// do beyond its own area to the host: no context menu, no full screen, no
// links opened, no polyfilling of the page, no overlays of its own.
constexpr const char* kPageHtml = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: transparent; }
#stage { position: absolute; left: 0; top: 0; right: 0; bottom: 0; }
#stage > * { display: block; width: 100%; height: 100%; }
</style>
</head>
<body>
<div id="stage"></div>
<script>
// The engine's fetch() takes no custom scheme; Ruffle fetches its modules and
// the movie with it. Requests to the player's own scheme go through
// XMLHttpRequest, which does, and come back as a Response.
(() => {
  const nativeFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const href = typeof input === "string" ? input : (input && input.url) || String(input);
    const url = new URL(href, document.baseURI);
    if (url.protocol !== "lodra-flash:") return nativeFetch(input, init);
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open("GET", url.href);
      xhr.responseType = "arraybuffer";
      xhr.onload = () => resolve(new Response(xhr.response, {
        status: 200,
        headers: { "Content-Type": xhr.getResponseHeader("Content-Type") || "application/octet-stream" }
      }));
      xhr.onerror = () => reject(new TypeError("Failed to fetch " + url.href));
      xhr.send();
    });
  };
})();
window.RufflePlayer = {
  config: {
    publicPath: "/ruffle/",
    polyfills: false,
    autoplay: "on",
    unmuteOverlay: "hidden",
    splashScreen: false,
    letterbox: "off",
    contextMenu: "off",
    menu: false,
    allowFullscreen: false,
    showSwfDownload: false,
    warnOnUnsupportedContent: false,
    upgradeToHttps: false,
    favorFlash: false,
    openUrlMode: "deny",
    allowScriptAccess: true,
    logLevel: "error"
  }
};
</script>
<script src="/ruffle/ruffle.js"></script>
<script src="/player.js"></script>
</body>
</html>
)html";

// The page's side of the player. The host sends the whole wanted state
// (lodraFlash.apply); the page reports back through console lines that
// start with the marker. A movie is made into a Ruffle player when it is
// first played; stopping suspends it, so its last frame stays.
constexpr const char* kPageScript = R"js("use strict";
(() => {
  const marker = "\u0001lodra-flash\u0001";
  const post = (message) => console.log(marker + JSON.stringify(message));
  const stage = document.getElementById("stage");
  let player = null;
  let shown = { url: "", scale: "" };
  let wanted = null;
  // The movie's own stage colour, once it is known.
  let stageColour = "";

  // Ruffle always draws without a stage background; an opaque player shows
  // the movie's stage colour (else the host's colour) behind it instead.
  function paintBackground() {
    if (!wanted) return;
    document.body.style.background = wanted.transparent ? "transparent" : (stageColour || wanted.background);
  }

  function drop() {
    if (player) {
      const old = player;
      player = null;
      try { old.remove(); } catch (e) { /* already gone */ }
    }
    shown = { url: "", scale: "" };
    stageColour = "";
  }

  function make(state) {
    drop();
    const p = window.RufflePlayer.newest().createPlayer();
    player = p;
    shown = { url: state.url, scale: state.scale };
    stage.appendChild(p);
    p.addEventListener("loadedmetadata", () => {
      if (player !== p) return;
      const m = p.ruffle().metadata || {};
      stageColour = m.backgroundColor || "";
      paintBackground();
      post({ t: "loaded", width: m.width || 0, height: m.height || 0 });
    });
    p.onFSCommand = (command, args) => {
      if (player === p) post({ t: "fs", command: String(command), args: String(args) });
      return true;
    };
    post({ t: "loading" });
    p.ruffle().load({
      url: state.url,
      scale: state.scale,
      forceScale: false,
      wmode: "transparent",
      backgroundColor: null
    }).catch((e) => {
      if (player === p) post({ t: "error", message: String((e && e.message) || e) });
    });
  }

  window.lodraFlash = {
    apply(state) {
      wanted = state;
      const same = player && state.url === shown.url && state.scale === shown.scale;
      if (!state.url || (!same && !state.playing)) {
        drop();
        paintBackground();
        return;
      }
      if (!same) {
        make(state);
        paintBackground();
        return;
      }
      paintBackground();
      const api = player.ruffle();
      if (state.playing && !api.isPlaying) api.resume();
      else if (!state.playing && api.isPlaying) api.suspend();
    }
  };

  const ok = !!(window.RufflePlayer && typeof window.RufflePlayer.newest === "function" &&
                window.RufflePlayer.newest());
  post(ok ? { t: "page" } : { t: "error", message: "the Ruffle player did not load" });
})();
)js";

struct TMovieKey {
    uint64_t Player;
    uint64_t Serial;
    bool operator<(const TMovieKey& o) const {
        return Player != o.Player ? Player < o.Player : Serial < o.Serial;
    }
};

std::mutex gMoviesLock;
std::map<TMovieKey, std::shared_ptr<const QByteArray>>& Movies() {
    static std::map<TMovieKey, std::shared_ptr<const QByteArray>> movies;
    return movies;
}

// Plain file names only: no folders, nothing hidden, nothing to escape with.
bool IsPlainFileName(const QString& name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));
    return plain.match(name).hasMatch();
}

bool ParseMoviePath(const QString& rest, TMovieKey& key) {
    // "<player>/<serial>.swf"
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,19})/([0-9]{1,19})\\.swf$"));
    const QRegularExpressionMatch m = form.match(rest);
    if (!m.hasMatch()) return false;
    bool ok1 = false, ok2 = false;
    key.Player = m.captured(1).toULongLong(&ok1);
    key.Serial = m.captured(2).toULongLong(&ok2);
    return ok1 && ok2;
}

} // namespace

QUrl FlashUrl(const QString& path) {
    QUrl url;
    url.setScheme(QString::fromLatin1(kFlashScheme));
    url.setHost(QString::fromLatin1(kFlashHost));
    url.setPath(path);
    return url;
}

QUrl FlashPageUrl() {
    return FlashUrl(QString::fromLatin1(kFlashPagePath));
}

bool FlashNavigationAllowed(const QUrl& url, bool isMainFrame) {
    return isMainFrame && url.adjusted(QUrl::RemoveFragment) == FlashPageUrl();
}

QByteArray FlashMimeType(const QString& fileName) {
    const QString lower = fileName.toLower();
    if (lower.endsWith(QLatin1String(".wasm"))) return "application/wasm";
    if (lower.endsWith(QLatin1String(".js"))) return "text/javascript";
    if (lower.endsWith(QLatin1String(".map")) || lower.endsWith(QLatin1String(".json")))
        return "application/json";
    if (lower.endsWith(QLatin1String(".swf"))) return "application/x-shockwave-flash";
    return "application/octet-stream";
}

TFlashSchemeReply ResolveFlashRequest(const QUrl& url) {
    TFlashSchemeReply reply;
    if (url.scheme() != QLatin1String(kFlashScheme) || url.host() != QLatin1String(kFlashHost) ||
        url.port() != -1 || !url.userInfo().isEmpty())
        return reply;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path == QLatin1String(kFlashPagePath)) {
        static const auto page = std::make_shared<const QByteArray>(FlashPageHtml());
        reply = {true, "text/html", page, {}};
        return reply;
    }
    if (path == QLatin1String(kFlashScriptPath)) {
        static const auto script = std::make_shared<const QByteArray>(FlashPageScript());
        reply = {true, "text/javascript", script, {}};
        return reply;
    }
    const QString ruffle = QString::fromLatin1(kFlashRuffleFolder);
    if (path.startsWith(ruffle)) {
        const QString name = path.mid(ruffle.size());
        if (!IsPlainFileName(name)) return reply;
        const QFileInfo file(QString::fromStdString(FlashPlayerDir()) + name);
        if (!file.isFile() || file.isSymLink()) return reply;
        reply.Found = true;
        reply.MimeType = FlashMimeType(name);
        reply.FilePath = file.absoluteFilePath();
        return reply;
    }
    const QString movies = QString::fromLatin1(kFlashMovieFolder);
    if (path.startsWith(movies)) {
        TMovieKey key{};
        if (!ParseMoviePath(path.mid(movies.size()), key)) return reply;
        std::lock_guard<std::mutex> lock(gMoviesLock);
        const auto it = Movies().find(key);
        if (it == Movies().end()) return reply;
        reply = {true, FlashMimeType(QStringLiteral(".swf")), it->second, {}};
        return reply;
    }
    return reply;
}

QUrl PublishFlashMovie(uint64_t player, uint64_t serial, std::shared_ptr<const QByteArray> movie) {
    {
        std::lock_guard<std::mutex> lock(gMoviesLock);
        Movies()[TMovieKey{player, serial}] = std::move(movie);
    }
    return FlashUrl(QString::fromLatin1(kFlashMovieFolder) + QString::number(player) + QLatin1Char('/') +
                    QString::number(serial) + QStringLiteral(".swf"));
}

void WithdrawFlashMovies(uint64_t player) {
    std::lock_guard<std::mutex> lock(gMoviesLock);
    auto& movies = Movies();
    for (auto it = movies.lower_bound(TMovieKey{player, 0});
         it != movies.end() && it->first.Player == player;)
        it = movies.erase(it);
}

QByteArray FlashPageHtml() {
    return QByteArray(kPageHtml);
}

QByteArray FlashPageScript() {
    return QByteArray(kPageScript);
}

} // namespace Platform
