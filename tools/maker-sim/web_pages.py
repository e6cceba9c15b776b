"""The maker's web pages that the client shows in its page frames: the login
page and the hidden login check (a session cookie), the web site's logout,
the game centre, and test pages that call the client's page bridge
(window.external.DoWebCall) and record what the client calls back
("DownloadInfo").

Every page defines the script functions the client may call and reports
them to "/__sim/webrecord", so tests can read what arrived through
"/__sim/weblog". The same pages are served on the untrusted second address
(--untrusted-http), which shares the records and the sessions.
"""

import html
import json
import secrets
import threading
from http.cookies import SimpleCookie
from urllib.parse import parse_qsl

SESSION_COOKIE = "LodraSession"
LOGIN_PATH = "/api/login/clogin.aspx"
LOGIN_CHECK_PATH = "/api/login/logincheck.aspx"
LOGOUT_PATH = "/user/logout.aspx"
GAME_CENTRE_PATH = "/minihome/"
WEBCALL_PATH = "/__sim/webcall"
WEBFRAME_PATH = "/__sim/webframe"
RECORD_PATH = "/__sim/webrecord"

LOGIN_TITLE = "用户登录"
GAME_CENTRE_TITLE = "游戏中心"

# The colour of the game centre's title band (tests sample it).
GAME_CENTRE_BAND = "#2e7bcf"

# What a test page passes with a command when the test names no parameter.
DEFAULT_PARAMS = {
    101: {"token": "sim-token", "uname": "simuser", "uid": 4242},
    102: {"id": 1001, "url": "{base}/webgames/1001/", "name": "网页游戏"},
    103: {"info1": {"id": 1001, "name": "网页游戏", "type": 5, "downtype": 0},
          "info2": {"hash": "", "url": "{base}/webgames/1001/", "homeurl": "", "payurl": "", "supporturl": "",
                    "bbsurl": ""}},
    104: {"title": "页面标题"},
    105: None,
    106: {"id": 3001, "hash": "0123456789abcdef0123456789abcdef"},
    107: {"id": 3001, "hash": "0123456789abcdef0123456789abcdef"},
    108: {"info1": {"id": 1001, "name": "网页游戏", "type": 5, "downtype": 0},
          "info2": {"hash": "", "url": "{base}/webgames/1001/"}},
    109: {"pageid": -2},
}

# The script every page starts with: the page function the client calls
# back, and a helper that calls the bridge when the page has one.
COMMON_SCRIPT = """
function __record(kind, data) {
  var q = 'kind=' + encodeURIComponent(kind);
  for (var k in data) q += '&' + encodeURIComponent(k) + '=' + encodeURIComponent(String(data[k]));
  var x = new XMLHttpRequest();
  x.open('GET', '%s?' + q, true);
  x.send();
}
function DownloadInfo(State, Speed, Percent) {
  __record('downloadinfo', {page: location.pathname, state: State, speed: Speed, percent: Percent});
}
function __bridge() {
  return window.external && typeof window.external.DoWebCall === 'function';
}
function __call(cmd, param) {
  if (__bridge()) window.external.DoWebCall(cmd, param, '');
}
function __ready() {
  if (window.external && typeof window.external.ReadyNotify === 'function') window.external.ReadyNotify(true);
}
""" % RECORD_PATH


def script_value(value):
    """A value as script text that is safe inside a <script> element."""
    return json.dumps(value, ensure_ascii=False).replace("</", "<\\/")


def page(title, body, script="", onload=""):
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>\n"
            "<script>%s\n%s</script></head>\n<body%s>%s</body></html>\n"
            % (html.escape(title), COMMON_SCRIPT, script,
               ' onload="%s"' % html.escape(onload) if onload else "", body)).encode("utf-8")


def with_base(value, base):
    """The value with "{base}" in its texts replaced by the simulator's address."""
    if isinstance(value, dict):
        return {k: with_base(v, base) for k, v in value.items()}
    if isinstance(value, list):
        return [with_base(v, base) for v in value]
    if isinstance(value, str):
        return value.replace("{base}", base)
    return value


class WebState:
    """The sessions of the login pages and what pages recorded."""

    def __init__(self):
        self._lock = threading.Lock()
        self._sessions = {}
        self._records = []

    def open_session(self, name, uid):
        token = secrets.token_hex(16)
        with self._lock:
            self._sessions[token] = {"uname": name, "uid": uid}
        return token

    def session(self, token):
        with self._lock:
            return dict(self._sessions[token]) if token in self._sessions else None

    def close_session(self, token):
        with self._lock:
            self._sessions.pop(token, None)

    def record(self, kind, fields, host):
        with self._lock:
            self._records.append({"seq": len(self._records) + 1, "kind": kind, "host": host, "fields": fields})

    def snapshot(self, clear):
        with self._lock:
            records = [dict(r) for r in self._records]
            if clear:
                self._records.clear()
            return records


def session_token(handler):
    cookie = SimpleCookie()
    try:
        cookie.load(handler.headers.get("Cookie") or "")
    except Exception:  # a cookie header this parser does not read carries no session
        return None
    morsel = cookie.get(SESSION_COOKIE)
    return morsel.value if morsel else None


def login_call_script(session):
    """Signs the client in through page command 101 once the page has loaded."""
    param = {"token": session["token"], "uname": session["uname"], "uid": session["uid"]}
    return "function __signIn() { __call(101, %s); __ready(); }" % script_value(json.dumps(param))


def login_page(handler, state, services):
    """GET: the form. POST (or GET with the fields): the account check; a
    good one sets the session cookie and signs the client in (101)."""
    fields = dict(handler.query)
    if handler.command == "POST" and handler.body:
        fields.update(dict(parse_qsl(handler.body.decode("utf-8", "replace"), keep_blank_values=True)))
    name = fields.get("username", "")
    message = ""
    if name:
        answer = services.check_user({"username": name, "password": fields.get("password", "")})
        if answer.get("Code") == 0:
            uid = int(answer["varloid"])
            token = state.open_session(answer["username"], uid)
            session = {"token": token, "uname": answer["username"], "uid": uid}
            body = page(LOGIN_TITLE, "<p>登录成功</p>", login_call_script(session), "__signIn()")
            cookie = "%s=%s; Path=/; HttpOnly" % (SESSION_COOKIE, token)
            handler._send_bytes(200, body, "text/html; charset=utf-8", {"Set-Cookie": cookie})
            return
        message = "<p class=\"error\">用户名或密码错误</p>"
    form = ("%s<form method=\"post\" action=\"%s\">"
            "<input name=\"username\"> <input name=\"password\" type=\"password\">"
            " <button type=\"submit\">登录</button></form>" % (message, LOGIN_PATH))
    title_call = "function __loaded() { __call(104, %s); __ready(); }" % script_value(
        json.dumps({"title": LOGIN_TITLE}))
    handler._send_bytes(200, page(LOGIN_TITLE, form, title_call, "__loaded()"), "text/html; charset=utf-8")


def login_check_page(handler, state):
    """Signs the client in (101) when its browser holds a session cookie."""
    token = session_token(handler)
    session = state.session(token) if token else None
    if session is None:
        handler._send_bytes(200, page("logincheck", "", "", "__ready()"), "text/html; charset=utf-8")
        return
    session["token"] = token
    handler._send_bytes(200, page("logincheck", "", login_call_script(session), "__signIn()"),
                        "text/html; charset=utf-8")


def logout_page(handler, state):
    token = session_token(handler)
    if token:
        state.close_session(token)
    expired = "%s=; Path=/; Max-Age=0" % SESSION_COOKIE
    handler._send_bytes(200, page("logout", "<p>已退出</p>"), "text/html; charset=utf-8", {"Set-Cookie": expired})


def game_call(game, base):
    info2 = {"hash": game.hash}
    info2.update({"url": game.address("gameurl", base), "homeurl": game.address("homepage", base),
                  "payurl": game.address("paypage", base), "supporturl": game.address("supportpage", base),
                  "bbsurl": game.address("bbspage", base)})
    return {"info1": {"id": game.id, "name": game.name, "type": game.type, "downtype": game.downtype},
            "info2": info2}


def game_centre_page(handler, catalogue, base):
    """The game centre: a title band and one line per game, whose buttons
    play it (103) and add it to the favourites (108)."""
    rows = []
    for game in catalogue.all_games():
        call = script_value(json.dumps(game_call(game, base), ensure_ascii=False))
        rows.append("<li><span class=\"name\">%s</span> "
                    "<button onclick='__call(103, %s)'>开始游戏</button> "
                    "<button onclick='__call(108, %s)'>收藏</button></li>"
                    % (html.escape(game.name), html.escape(call, quote=True), html.escape(call, quote=True)))
    body = ("<div id=\"band\" style=\"background:%s;color:#fff;height:48px;font-size:20px;padding:8px\">%s</div>"
            "<ul id=\"games\">%s</ul>"
            "<p><a href=\"javascript:void(0)\" onclick=\"__call(109, '{&quot;pageid&quot;: -1}')\">我的游戏</a></p>"
            % (GAME_CENTRE_BAND, GAME_CENTRE_TITLE, "".join(rows)))
    handler._send_bytes(200, page(GAME_CENTRE_TITLE, body, "", "__ready()"), "text/html; charset=utf-8")


def webcall_page(handler, base):
    """cmd=N[&param=TEXT][&early=1][&iframe=1][&ready=0]: calls DoWebCall(N,
    param) once loaded (the command's sample parameter unless given), with
    early=1 first DoWebCall(N, {"stage": "head", "version": GetVersion()})
    from an inline script of the head, then ReadyNotify(true) unless ready=0;
    iframe=1 puts a frame of "/__sim/webframe" into the page."""
    q = handler.query
    try:
        cmd = int(q.get("cmd", "0"))
    except ValueError:
        handler._send_error(400, "cmd must be a number.")
        return
    if "param" in q:
        param = q["param"]
    else:
        sample = DEFAULT_PARAMS.get(cmd)
        param = "" if sample is None else json.dumps(with_base(sample, base), ensure_ascii=False)
    head = ""
    if q.get("early") == "1":
        head = ("__call(%d, JSON.stringify({stage: 'head', version: window.external.GetVersion()}));\n" % cmd)
    onload = "__call(%d, %s);" % (cmd, script_value(param))
    if q.get("ready", "1") != "0":
        onload += " __ready();"
    frame = "<iframe src=\"%s\"></iframe>" % WEBFRAME_PATH if q.get("iframe") == "1" else ""
    script = head + "function __loaded() { %s }" % onload
    handler._send_bytes(200, page("webcall %d" % cmd, "<p>webcall %d</p>%s" % (cmd, frame), script, "__loaded()"),
                        "text/html; charset=utf-8")


def webframe_page(handler):
    """A frame inside a page: it tells what bridge it sees, and tries it."""
    script = ("function __loaded() {\n"
              "  __record('frame', {external: typeof (window.external && window.external.DoWebCall),"
              " transport: typeof window.qt});\n"
              "  __call(109, JSON.stringify({pageid: -1}));\n"
              "}")
    handler._send_bytes(200, page("frame", "<p>frame</p>", script, "__loaded()"), "text/html; charset=utf-8")


def record_page(handler, state):
    fields = {k: v for k, v in handler.query.items() if k != "kind"}
    state.record(handler.query.get("kind", ""), fields, handler.headers.get("Host") or "")
    handler._send_bytes(200, b"1", "text/plain")


def route(handler, lower, state, services, catalogue, base):
    """Serves the request when it is one of these pages; True then."""
    if lower == LOGIN_PATH:
        login_page(handler, state, services)
    elif lower == LOGIN_CHECK_PATH:
        login_check_page(handler, state)
    elif lower == LOGOUT_PATH:
        logout_page(handler, state)
    elif lower == GAME_CENTRE_PATH or lower == GAME_CENTRE_PATH.rstrip("/"):
        game_centre_page(handler, catalogue, base)
    elif lower == WEBCALL_PATH:
        webcall_page(handler, base)
    elif lower == WEBFRAME_PATH:
        webframe_page(handler)
    elif lower == RECORD_PATH:
        record_page(handler, state)
    else:
        return False
    return True
