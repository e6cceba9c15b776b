"""The maker's services of a signed-in user: the favourites kept on the
account ("UserFavoriteGet.aspx", "UserFavorite.aspx"), the list of local
games the client looks for among the user's shortcuts
("GetLocalGameList.aspx") and the handler function LoginWebGame, which
signs an account of a multi-open group in and shows its game.

Favourites are kept per user id and token, as the client names them in its
requests. Tests set a store, or a one-time literal answer, through
"/__sim/favorites" and the local game list through "/__sim/localgames" (see
http_api.py).
"""

import html
import json
import threading
from xml.sax.saxutils import quoteattr

FAVORITES_GET_PATH = "/api/game/userfavoriteget.aspx"
FAVORITES_PUT_PATH = "/api/game/userfavorite.aspx"
LOCAL_GAMES_PATH = "/api/game/getlocalgamelist.aspx"

# What the list of local games holds until a test sets another.
DEFAULT_LOCAL_GAMES_VERSION = 1
DEFAULT_LOCAL_GAMES = [{"name": "扫雷大师", "id": 4001, "exe": "MineMaster.exe"}]


class UserServices:
    def __init__(self):
        self._lock = threading.Lock()
        self._favorites = {}  # (uid, token) -> [game ids]
        self._answers = {}  # ("get" or "put", uid, token) -> literal answer, once
        self.local_version = DEFAULT_LOCAL_GAMES_VERSION
        self.local_games = list(DEFAULT_LOCAL_GAMES)

    # --- control -------------------------------------------------------------------

    def control_favorites(self, q):
        """uid=U&token=T[&ids=a,b,...][&answer=TEXT][&for=get|put]: sets the
        store (ids, empty for none) and a one-time literal answer; answers the store."""
        try:
            key = (int(q.get("uid", "")), q.get("token", ""))
        except ValueError:
            raise ValueError("uid=<integer> is needed")
        with self._lock:
            if "ids" in q:
                self._favorites[key] = [int(i) for i in q["ids"].split(",") if i.strip()]
            if "answer" in q:
                kind = q.get("for", "get")
                if kind not in ("get", "put"):
                    raise ValueError("for=get or for=put")
                self._answers[(kind,) + key] = q["answer"]
            return {"ok": True, "ids": list(self._favorites.get(key, []))}

    def control_local_games(self, q):
        """version=N&apps=[{"name", "id", "exe"}, ...]: the list of local games."""
        try:
            version = int(q.get("version", DEFAULT_LOCAL_GAMES_VERSION))
            apps = json.loads(q["apps"]) if "apps" in q else list(DEFAULT_LOCAL_GAMES)
        except (ValueError, json.JSONDecodeError) as e:
            raise ValueError("version=<integer>&apps=<JSON list>: %s" % e)
        with self._lock:
            self.local_version = version
            self.local_games = apps
        return {"ok": True}

    # --- favourites ----------------------------------------------------------------------

    @staticmethod
    def _account(query, token_key):
        try:
            uid = int(query.get("UserID", ""))
        except ValueError:
            uid = 0
        return uid, query.get(token_key, "")

    def _take_answer(self, kind, key):
        with self._lock:
            return self._answers.pop((kind,) + key, None)

    def favorites_get(self, query, cat, base):
        """The body of the download answer (UTF-8 JSON text)."""
        key = self._account(query, "Token")
        if key[0] <= 0 or not key[1]:
            return json.dumps({"Code": -1, "Msg": "not signed in"})
        literal = self._take_answer("get", key)
        if literal is not None:
            return literal
        with self._lock:
            ids = list(self._favorites.get(key, []))
        games = []
        for game_id in ids:
            game = cat.find(game_id)
            if game is None:
                continue
            games.append({"gameid": game.id, "type": game.type, "downtype": game.downtype, "hash": game.hash,
                          "name": game.name, "version": game.version, "gameurl": game.address("gameurl", base),
                          "homepage": game.address("homepage", base), "paypage": game.address("paypage", base),
                          "supportpage": game.address("supportpage", base),
                          "bbspage": game.address("bbspage", base), "size": game.size})
        return json.dumps({"Code": 1 if games else 0, "GameIDs": games}, ensure_ascii=False)

    def favorites_put(self, query, body):
        """The upload: {"Code": 1 (add) or 2 (replace), "GameIDs": "a,b,..."}."""
        key = self._account(query, "token")
        if key[0] <= 0 or not key[1]:
            return json.dumps({"Code": -1, "Msg": "not signed in"})
        literal = self._take_answer("put", key)
        if literal is not None:
            return literal
        try:
            request = json.loads(body.decode("gbk"))
            mode = int(request["Code"])
            ids = [int(i) for i in str(request["GameIDs"]).split(",") if i.strip()]
        except (UnicodeDecodeError, json.JSONDecodeError, KeyError, TypeError, ValueError):
            return json.dumps({"Code": -2, "Msg": "the request does not read"})
        if mode not in (1, 2):
            return json.dumps({"Code": -3, "Msg": "unknown mode"})
        with self._lock:
            stored = [] if mode == 2 else list(self._favorites.get(key, []))
            for game_id in ids:
                if game_id not in stored:
                    stored.append(game_id)
            self._favorites[key] = stored
        return json.dumps({"Code": 1, "Msg": "ok"})

    # --- local games ---------------------------------------------------------------------

    def local_games_xml(self):
        """"LocalGame.xml": the root's "version" and the "app" elements inside a group element."""
        with self._lock:
            version, apps = self.local_version, list(self.local_games)
        lines = ['<?xml version="1.0" encoding="utf-8"?>', "<LocalGames version=%s>" % quoteattr(str(version)),
                 '  <Group name="local">']
        for app in apps:
            lines.append("    <app name=%s id=%s exe=%s/>" % (quoteattr(str(app.get("name", ""))),
                                                              quoteattr(str(app.get("id", 0))),
                                                              quoteattr(str(app.get("exe", "")))))
        lines += ["  </Group>", "</LocalGames>"]
        return ("\n".join(lines) + "\n").encode("utf-8")


class HtmlAnswer:
    """An answer of a handler function that is a page, not JSON."""

    def __init__(self, body, headers=None):
        self.body = body
        self.headers = headers or {}


def login_web_game(params, server, base):
    """LoginWebGame (username, password, gameid): a known pair signs in (the
    session cookie of the web pages) and the page goes on to the game's page.
    What arrived is recorded (kind "loginwebgame", without the password)."""
    name = params.get("username", "")
    answer = server.services.check_user({"username": name, "password": params.get("password", "")})
    try:
        game = server.catalogue.find(int(params.get("gameid", "")))
    except ValueError:
        game = None
    ok = answer.get("Code") == 0 and game is not None
    server.web.record("loginwebgame", {"username": name, "gameid": params.get("gameid", ""), "ok": ok},
                      "")
    if not ok:
        text = "游戏不存在" if game is None else "用户名或密码错误"
        page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>登录失败</title></head>" \
               "<body><p>%s</p></body></html>" % text
        return HtmlAnswer(page.encode("utf-8"))
    uid = int(answer["varloid"])
    token = server.web.open_session(answer["username"], uid)
    target = game.address("gameurl", base)
    page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title>"
            "<meta http-equiv=\"refresh\" content=\"0; url=%s\"></head>"
            "<body><p>登录成功</p><p id=\"user\">%s</p></body></html>"
            % (html.escape(game.name), html.escape(target, quote=True), html.escape(answer["username"])))
    return HtmlAnswer(page.encode("utf-8"), {"Set-Cookie": "LodraSession=%s; Path=/; HttpOnly" % token})
