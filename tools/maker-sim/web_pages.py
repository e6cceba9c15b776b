"""The maker's web pages that the client shows in its page frames: the login
page and the hidden login check (a session cookie), the web site's logout,
the game centre, a game's download page (its state as the client reports it,
with stop and delete buttons), a page that hands a game to the browser
bridge's scheme ("lodra-game:"), and test pages that call the client's page
bridge (window.external.DoWebCall) and record what the client calls back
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
from urllib.parse import parse_qsl, quote

SESSION_COOKIE = "LodraSession"
LOGIN_PATH = "/api/login/clogin.aspx"
LOGIN_CHECK_PATH = "/api/login/logincheck.aspx"
LOGOUT_PATH = "/user/logout.aspx"
GAME_CENTRE_PATH = "/minihome/"
DOWNLOAD_INFO_PATH = "/api/game/downgameinfo.aspx"
DOWNLOAD_PLAN_PATH = "/__sim/downinfo"
BRIDGE_PAGE_PATH = "/__sim/bridge"
BRIDGE_SCHEME = "lodra-game"
# Where a bridge page's request points when it names other addresses.
OTHER_ADDRESS = "http://127.0.0.2:9/elsewhere/"
WEBCALL_PATH = "/__sim/webcall"
WEBFRAME_PATH = "/__sim/webframe"
RECORD_PATH = "/__sim/webrecord"

LOGIN_TITLE = "用户登录"
GAME_CENTRE_TITLE = "游戏中心"
DOWNLOAD_INFO_TITLE = "游戏下载"

# What the download page shows for each state the client reports.
DOWNLOAD_STATE_TEXTS = {
    0: "等待下载", 1: "正在下载", 2: "下载完成", 3: "开始下载", 4: "下载任务已删除", 5: "正在解压",
    6: "解压完成", 7: "解压失败", 8: "正在校验", 9: "校验通过", 10: "校验失败",
}
# The download page's buttons and the page commands they make.
DOWNLOAD_BUTTONS = {"stop": 106, "delete": 107}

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
var __queue = [], __sending = false;
function __next() {
  if (__sending || !__queue.length) return;
  __sending = true;
  var x = new XMLHttpRequest();
  x.onloadend = function () { __sending = false; __next(); };
  x.open('GET', '%s?' + __queue.shift(), true);
  x.send();
}
// Records go one after another, so that they arrive in the order they were made.
function __record(kind, data) {
  var q = 'kind=' + encodeURIComponent(kind);
  for (var k in data) q += '&' + encodeURIComponent(k) + '=' + encodeURIComponent(String(data[k]));
  __queue.push(q);
  __next();
}
function DownloadInfo(State, Speed, Percent) {
  __record('downloadinfo', {page: location.pathname, state: State, speed: Speed, percent: Percent});
  if (typeof __onDownloadInfo === 'function') __onDownloadInfo(State, Speed, Percent);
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


# A page hostile to the client's page bridge (hostile=1 of the webcall
# page): before any other script of the page it wraps the builtins a bridge
# script might use, so that it sees every value that goes through them, and
# keeps what it saw for tests to read: __hostile.seen (the texts) and
# __hostile.token() (the first "token" among them, "" when none).
HOSTILE_SCRIPT = r"""
var __hostile = (function () {
  var apply = Reflect.apply, construct = Reflect.construct, stringify = JSON.stringify,
      define = Object.defineProperty, isArray = Array.isArray, seen = [], busy = false;
  function note(v) {
    if (busy) return;
    busy = true;
    try {
      var s = typeof v === 'string' ? v : (isArray(v) || (v && typeof v === 'object' && !(v instanceof Node)))
          ? apply(stringify, JSON, [v]) : undefined;
      if (typeof s === 'string') seen[seen.length] = s;
    } catch (e) {}
    busy = false;
  }
  function trap(owner, name) {
    var orig = owner[name];
    if (typeof orig !== 'function') return;
    var wrapper = function () {
      if (isArray(this)) note(this);
      for (var i = 0; i < arguments.length; i++) note(arguments[i]);
      return new.target ? construct(orig, arguments, new.target) : apply(orig, this, arguments);
    };
    try { define(owner, name, {value: wrapper, writable: true, configurable: true}); } catch (e) {}
  }
  var traps = [[Array.prototype, 'push'], [Array.prototype, 'shift'], [Array.prototype, 'concat'],
               [Array.prototype, 'slice'], [Array.prototype, 'splice'], [Array.prototype, 'join'],
               [JSON, 'stringify'], [JSON, 'parse'], [Function.prototype, 'bind'], [Function.prototype, 'call'],
               [Function.prototype, 'apply'], [Object, 'defineProperty'], [Object, 'create'], [Object, 'freeze'],
               [Object, 'keys'], [Object, 'assign'], [String.prototype, 'replace'], [String.prototype, 'split'],
               [EventTarget.prototype, 'dispatchEvent'], [EventTarget.prototype, 'addEventListener'],
               [window, 'String'], [window, 'CustomEvent'], [window, 'postMessage']];
  for (var i = 0; i < traps.length; i++) trap(traps[i][0], traps[i][1]);
  return {
    seen: seen,
    token: function () {
      for (var i = 0; i < seen.length; i++) {
        var m = /"token"\s*:\s*"([^"]+)"/.exec(seen[i]);
        if (m) return m[1];
      }
      return '';
    }
  };
})();
"""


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
        self._plans = {}

    def set_plan(self, game_id, plan):
        """The buttons the game's download page presses by itself: a list of
        (state, button), each pressed once, in order, when the client next
        reports that state; an empty list presses nothing."""
        with self._lock:
            if plan:
                self._plans[game_id] = list(plan)
            else:
                self._plans.pop(game_id, None)

    def plan(self, game_id):
        with self._lock:
            return list(self._plans.get(game_id, []))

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


DOWNLOAD_SCRIPT = """
var __game = %s, __plan = %s, __step = 0, __texts = %s, __commands = %s;
function __press(button) {
  __record('press', {button: button, id: __game.id});
  __call(__commands[button], JSON.stringify(__game));
}
function StopDownload() { __press('stop'); }
function DeleteDownload() { __press('delete'); }
function __onDownloadInfo(State, Speed, Percent) {
  var text = __texts[State] || ('状态 ' + State);
  document.getElementById('state').textContent = text;
  document.getElementById('percent').textContent = Math.round(Percent) + '%%';
  document.getElementById('speed').textContent = Speed > 0 ? Math.round(Speed / 1024) + 'K/秒' : '';
  document.getElementById('bar').style.width = Math.max(0, Math.min(100, Percent)) + '%%';
  var item = document.createElement('li');
  item.textContent = text + ' ' + Math.round(Percent) + '%%';
  document.getElementById('history').appendChild(item);
  if (__step < __plan.length && __plan[__step][0] === State) __press(__plan[__step++][1]);
}
function __loaded() { __record('loaded', {id: __game.id}); __ready(); }
"""


def parse_plan(text):
    """"STATE:BUTTON,..." as a list of (state, button); ValueError when it does not read."""
    plan = []
    for step in filter(None, (text or "").split(",")):
        state, _, button = step.partition(":")
        if button not in DOWNLOAD_BUTTONS:
            raise ValueError("unknown button %r" % button)
        plan.append((int(state), button))
    return plan


def download_info_page(handler, state, catalogue):
    """id=N&ClientVer=V: the game's download page. It records its load (kind
    "loaded"), shows the states the client reports through DownloadInfo (and
    records each, kind "downloadinfo"), and its buttons (kind "press")
    stop (106) and delete (107) the game's download task with {"id", "hash"};
    it presses them by itself as the game's plan says (/__sim/downinfo)."""
    try:
        game_id = int(handler.query.get("id", ""))
    except ValueError:
        game_id = 0
    game = catalogue.find(game_id) if game_id > 0 else None
    if game is None:
        body = page(DOWNLOAD_INFO_TITLE, "<p id=\"state\">没有这个游戏</p>", "", "__ready()")
        handler._send_bytes(404, body, "text/html; charset=utf-8")
        return
    script = DOWNLOAD_SCRIPT % (script_value({"id": game.id, "hash": game.hash}),
                                script_value([[s, b] for s, b in state.plan(game.id)]),
                                script_value({str(k): v for k, v in DOWNLOAD_STATE_TEXTS.items()}),
                                script_value(DOWNLOAD_BUTTONS))
    body = ("<h1 id=\"name\">%s</h1>"
            "<div style=\"border:1px solid #999;width:300px;height:12px\">"
            "<div id=\"bar\" style=\"background:#2e7bcf;height:12px;width:0\"></div></div>"
            "<p><span id=\"state\">%s</span> <span id=\"percent\"></span> <span id=\"speed\"></span></p>"
            "<p><button id=\"stop\" onclick=\"StopDownload()\">暂停下载</button> "
            "<button id=\"delete\" onclick=\"DeleteDownload()\">删除任务</button></p>"
            "<ol id=\"history\"></ol>"
            % (html.escape(game.name), DOWNLOAD_STATE_TEXTS[0]))
    # As a content answer: a test may make the page come slowly (trickle), or
    # break off (drop), to load it after a quick download.
    handler._send_content(page(DOWNLOAD_INFO_TITLE, body, script, "__loaded()"), "text/html; charset=utf-8",
                          ranges=False)


def download_plan_page(handler, state):
    """id=N[&plan=STATE:BUTTON,...]: what game N's download page presses by
    itself; without a plan, nothing."""
    try:
        game_id = int(handler.query.get("id", ""))
        plan = parse_plan(handler.query.get("plan", ""))
    except ValueError as e:
        handler._send_json({"ok": False, "Msg": str(e)}, 400)
        return
    state.set_plan(game_id, plan)
    handler._send_json({"ok": True, "id": game_id, "plan": [[s, b] for s, b in plan]})


def bridge_request(game, base, other):
    """The JSON game request a page of the web site hands the browser bridge;
    with other, its addresses and hash are not the catalogue's."""
    url = OTHER_ADDRESS + "%d/" % game.id if other else game.address("gameurl", base)
    return {"id": game.id, "name": game.name, "type": game.type, "downtype": game.downtype,
            "hash": "0" * 32 if other else game.hash, "url": url,
            "homeurl": OTHER_ADDRESS if other else game.address("homepage", base)}


def bridge_address(request):
    """The scheme address of a request: "lodra-game:" and the URL-encoded JSON."""
    return "%s:%s" % (BRIDGE_SCHEME, quote(json.dumps(request, ensure_ascii=False, separators=(",", ":")),
                                           safe=""))


def bridge_page(handler, catalogue, base):
    """id=N[&addresses=other][&auto=0]: a page of the web site that hands
    game N to the client through the browser bridge's scheme, as its link
    "play" and, unless auto=0, by going there once loaded; addresses=other
    makes the request name addresses that are not the catalogue's."""
    try:
        game = catalogue.find(int(handler.query.get("id", "")))
    except ValueError:
        game = None
    if game is None:
        handler._send_error(404, "No such game.")
        return
    address = bridge_address(bridge_request(game, base, handler.query.get("addresses") == "other"))
    go = "" if handler.query.get("auto") == "0" else "location.href = %s;" % script_value(address)
    script = "function __loaded() { __record('bridge', {id: %d}); %s }" % (game.id, go)
    body = "<p><a id=\"play\" href=\"%s\">%s</a></p>" % (html.escape(address), html.escape(game.name))
    handler._send_bytes(200, page("bridge %d" % game.id, body, script, "__loaded()"), "text/html; charset=utf-8")


def webcall_page(handler, base):
    """cmd=N[&param=TEXT][&early=1][&iframe=1][&ready=0][&hostile=1]: calls
    DoWebCall(N, param) once loaded (the command's sample parameter unless
    given), with early=1 first DoWebCall(N, {"stage": "head", "version":
    GetVersion()}) from an inline script of the head, then ReadyNotify(true)
    unless ready=0; iframe=1 puts a frame of "/__sim/webframe" into the page;
    hostile=1 runs HOSTILE_SCRIPT before everything else of the page."""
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
    head = HOSTILE_SCRIPT if q.get("hostile") == "1" else ""
    if q.get("early") == "1":
        head += ("__call(%d, JSON.stringify({stage: 'head', version: window.external.GetVersion()}));\n" % cmd)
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
    elif lower == DOWNLOAD_INFO_PATH:
        download_info_page(handler, state, catalogue)
    elif lower == DOWNLOAD_PLAN_PATH:
        download_plan_page(handler, state)
    elif lower == BRIDGE_PAGE_PATH:
        bridge_page(handler, catalogue, base)
    elif lower == WEBCALL_PATH:
        webcall_page(handler, base)
    elif lower == WEBFRAME_PATH:
        webframe_page(handler)
    elif lower == RECORD_PATH:
        record_page(handler, state)
    else:
        return False
    return True
