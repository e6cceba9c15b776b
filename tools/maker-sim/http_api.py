"""The maker's HTTP API, served from a catalogue, with switches that make a
path misbehave for tests.

Switches are set per URL path through the control pages under "/__sim/"
(see README.md); each applies to every request of its path, or to the next
`times` of them, and may be narrowed to requests whose query holds given
values ("q.<name>=<value>" parameters of the switch).

Content answers stream their body in pieces, so that game packages of any
size can be served.
"""

import hashlib
import json
import mimetypes
import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import ad_links
import catalogue
import client_services
import des_codec
import user_services
import web_pages

CONTROL_PREFIX = "/__sim/"
# Control pages that are never subject to switches.
CONTROL_PAGES = ("/__sim/set", "/__sim/clear", "/__sim/log", "/__sim/ping", "/__sim/addgame",
                 "/__sim/removegame", "/__sim/upgrade", "/__sim/stats", "/__sim/install", "/__sim/account",
                 "/__sim/weblog", "/__sim/web", "/__sim/favorites", "/__sim/localgames")

# Handler functions whose query carries a password: their "data" is never logged.
SECRET_FUNCTIONS = ("checkuser", "loginwebgame")
HIDDEN_VALUE = "<hidden>"


def loggable_query(path, query):
    """The query as the request log and the verbose log may show it."""
    if path.lower() != "/api/game/handler.ashx":
        return query
    pairs = parse_qsl(query, keep_blank_values=True)
    if not any(k == "fun" and v.lower() in SECRET_FUNCTIONS for k, v in pairs):
        return query
    return "&".join("%s=%s" % (k, HIDDEN_VALUE if k == "data" else v) for k, v in pairs)

# Parameters of a switch that name query values a request must have.
QUERY_CONDITION_PREFIX = "q."

# Bodies are written in pieces of this size.
BODY_CHUNK = 64 * 1024

MODES = ("error", "redirect", "range416", "ignore-range", "drop", "trickle", "answer-as")

# Blobs are the bytes (offset + seed) % BLOB_PERIOD: a prime period, so that
# a piece written at a wrong offset never matches by accident.
BLOB_PERIOD = 251
MAX_BLOB_SIZE = 256 * 1024 * 1024

ERROR_PAGE = "<html><head><title>%d %s</title></head><body><h1>%d %s</h1><p>%s</p></body></html>"


def blob_bytes(size, seed):
    pattern = bytes(range(BLOB_PERIOD))
    start = seed % BLOB_PERIOD
    pattern = pattern[start:] + pattern[:start]
    return (pattern * (size // BLOB_PERIOD + 1))[:size]


class Rule:
    def __init__(self, mode, params, times, conditions=None):
        self.mode = mode
        self.params = params
        self.times = times  # None: every request
        # Query values a request must have (names exact, values without regard to case).
        self.conditions = {k: v.lower() for k, v in (conditions or {}).items()}

    def matches(self, query):
        return all(query.get(k, "").lower() == v for k, v in self.conditions.items())

    def int_param(self, name, default):
        try:
            return int(self.params.get(name, default))
        except ValueError:
            return default


class Switches:
    """The rules of each path, oldest first; one rule per path and set of
    query conditions (setting it again replaces it)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = {}

    def set(self, path, rule):
        with self._lock:
            rules = [r for r in self._rules.get(path, []) if r.conditions != rule.conditions]
            self._rules[path] = rules + [rule]

    def clear(self, path=None):
        with self._lock:
            if path is None:
                self._rules.clear()
            else:
                self._rules.pop(path, None)

    def take(self, path, query=None):
        """The first rule of `path` that the request's query meets, counting
        the request against its `times`."""
        with self._lock:
            rules = self._rules.get(path, [])
            rule = next((r for r in rules if r.matches(query or {})), None)
            if rule is None:
                return None
            if rule.times is not None:
                rule.times -= 1
                if rule.times <= 0:
                    rules.remove(rule)
                    if not rules:
                        del self._rules[path]
            return rule


class BytesBody:
    """A body held in memory."""

    def __init__(self, data):
        self.data = data
        self.size = len(data)

    def read(self, offset, count):
        return self.data[offset:offset + count]


class FileBody:
    """A body read from an open file, piece by piece."""

    def __init__(self, f):
        self.f = f
        self.size = os.fstat(f.fileno()).st_size

    def read(self, offset, count):
        self.f.seek(offset)
        return self.f.read(count)


class RequestLog:
    """What the simulator was asked, for tests to check order and headers."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []
        self._seq = 0

    def start(self, method, path, query, headers, body_length):
        with self._lock:
            self._seq += 1
            entry = {
                "seq": self._seq,
                "method": method,
                "path": path,
                "query": query,
                "range": headers.get("Range"),
                "user_agent": headers.get("User-Agent"),
                "body_length": body_length,
                "start": time.monotonic(),
                "end": None,
                "status": None,
            }
            self._entries.append(entry)
            return entry

    def note_status(self, entry, status):
        # Taken when the status line goes out, so that a client that has read
        # the answer finds it in the log even before the handler returns.
        with self._lock:
            entry["status"] = status

    def finish(self, entry, status):
        with self._lock:
            entry["end"] = time.monotonic()
            if status is not None:
                entry["status"] = status

    def snapshot(self, clear):
        with self._lock:
            entries = [dict(e) for e in self._entries]
            if clear:
                self._entries.clear()
            return entries


class ApiServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, catalogue, des_key, des_iv, verbose=False):
        self.catalogue = catalogue
        self.des_key = des_key
        self.des_iv = des_iv
        self.verbose = verbose
        self.switches = Switches()
        self.requests = RequestLog()
        # Functions of the handler page by name: f(params, server) -> JSON object.
        # Later parts of the API register theirs here.
        self.handler_funs = {}
        # The statistics, install and upgrade services and the account check.
        self.services = client_services.ClientServices(des_key, des_iv)
        self.handler_funs["CheckUser"] = lambda params, server: server.services.check_user(params)
        # The web pages' sessions and records (web_pages.py), and the second,
        # untrusted address that serves the same pages, when one runs.
        self.web = web_pages.WebState()
        # Favourites on the account, local games, group logins (user_services.py).
        self.users = user_services.UserServices()
        self.untrusted_address = None
        super().__init__(address, ApiHandler)


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MakerSim/1.0"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def log_request(self, code="-", size="-"):
        if not self.server.verbose:
            return
        url = urlsplit(self.path)
        line = "%s %s%s" % (self.command, url.path, "?" + loggable_query(url.path, url.query) if url.query else "")
        self.log_message('"%s" %s %s', line, str(code), str(size))

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    # --- dispatch -------------------------------------------------------------

    def _handle(self, method):
        url = urlsplit(self.path)
        self.url_path = url.path
        self.query = dict(parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length > 0 else b""
        self.status = None
        self.rule = None
        self.log_entry = None
        if url.path in CONTROL_PAGES:
            # Control pages are neither logged nor switched.
            try:
                self._control(url.path)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                self.close_connection = True
            return
        entry = self.server.requests.start(method, url.path, loggable_query(url.path, url.query), self.headers,
                                           len(self.body))
        self.log_entry = entry
        try:
            self.rule = self.server.switches.take(url.path, self.query)
            if not self._misbehave_before():
                self._route(url.path)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
        finally:
            self.server.requests.finish(entry, self.status)

    def send_response(self, code, message=None):
        if getattr(self, "log_entry", None) is not None:
            self.server.requests.note_status(self.log_entry, code)
        super().send_response(code, message)

    def _misbehave_before(self):
        """Answers the request when its rule replaces the answer; True then."""
        rule = self.rule
        if rule is None:
            return False
        if rule.mode == "error":
            code = rule.int_param("code", 404)
            self._send_error(code, rule.params.get("message", "The page you asked for is not here."))
            return True
        if rule.mode == "redirect":
            code = rule.int_param("code", 302)
            location = rule.params.get("location", "/")
            body = ("<html><body><a href=\"%s\">moved</a></body></html>" % location).encode()
            self._send_bytes(code, body, "text/html; charset=utf-8", {"Location": location})
            return True
        if rule.mode == "range416" and self.headers.get("Range"):
            self._send_bytes(416, b"<html><body>416</body></html>", "text/html",
                             {"Content-Range": "bytes */0"})
            return True
        return False

    def _route(self, path):
        lower = path.lower()
        routes = {
            "/api/ad/downrecommandgames.aspx": self._recommended_games,
            ad_links.PATH: self._ad_links,
            "/api/game/getgameinfo.aspx": self._game_info,
            "/api/game/gametips.aspx": self._game_tips,
            "/api/game/downgameicon.aspx": self._game_icon,
            "/api/game/downbiggame.aspx": self._down_big_game,
            "/api/game/downgame.aspx": self._down_game,
            "/api/game/handler.ashx": self._handler_page,
            "/get/": self._stat_event,
            "/instal2010.aspx": self._install_report,
            "/getservertime.aspx": self._server_time,
            "/api/update/checkupgrade.aspx": self._check_upgrade,
            client_services.UPGRADE_PACKAGE_PATH: self._upgrade_package,
            "/__sim/echo": self._echo,
            user_services.FAVORITES_GET_PATH: self._favorites_get,
            user_services.FAVORITES_PUT_PATH: self._favorites_put,
            user_services.LOCAL_GAMES_PATH: self._local_games,
        }
        if web_pages.route(self, lower, self.server.web, self.server.services, self.server.catalogue, self._base()):
            return
        if lower in routes:
            routes[lower]()
        elif lower.startswith("/__sim/blob/"):
            self._blob(path)
        elif lower.startswith("/files/"):
            self._static("files", path[len("/files/"):])
        elif lower.startswith("/webgames/"):
            self._static("webgames", path[len("/webgames/"):])
        else:
            self._send_error(404, "No such page.")

    # --- the API ----------------------------------------------------------------

    def _base(self):
        host = self.headers.get("Host") or "%s:%d" % self.server.server_address[:2]
        return "http://" + host

    def _game_id(self):
        try:
            return int(self.query.get("id", ""))
        except ValueError:
            return None

    def _recommended_games(self):
        data = self.server.catalogue.recommended_package(self._base())
        self._send_content(data, "application/zip")

    def _ad_links(self):
        self._send_content(ad_links.ad_lines_xml(self.server.catalogue, self._base()), "text/xml; charset=utf-8")

    def _answered_game_id(self):
        """The id a description answers for: the one asked, or the switch's "as"."""
        if self.rule is not None and self.rule.mode == "answer-as":
            return self.rule.int_param("as", 0)
        return self._game_id()

    def _game_info(self):
        game_id = self._answered_game_id()
        game = self.server.catalogue.find(game_id) if game_id is not None else None
        if game is None:
            self._send_json({"Code": 404, "Msg": "no such game"}, 404)
            return
        self._send_json(self.server.catalogue.game_info(game, self._base()))

    def _game_tips(self):
        game_id = self._answered_game_id()
        game = self.server.catalogue.find(game_id) if game_id is not None else None
        if game is None:
            self._send_json({"Code": 404, "Msg": "no such game"}, 404)
            return
        self._send_json({"Info": game.info, "Tips": game.tips})

    def _game_icon(self):
        game_id = self._game_id()
        icon = self.server.catalogue.icon_path(game_id) if game_id is not None else None
        if icon is None:
            self._send_error(404, "No picture for this game.")
            return
        self._send_file(icon, "image/jpeg")

    def _down_big_game(self):
        """DownBigGame.aspx?id=N&hash=H&isseed=S&ClientVer=V: with isseed=1 the
        game's seed file, else the part (or archive) whose MD5 is H."""
        game_id = self._game_id()
        game = self.server.catalogue.find(game_id) if game_id is not None else None
        if game is None:
            self._send_error(404, "No such game.")
            return
        if self.query.get("isseed") == "1":
            if game.seed is None:
                self._send_error(404, "This game has no seed file.")
                return
            self._send_content(game.seed, "application/xml")
            return
        path = game.file_by_digest(self.query.get("hash", ""))
        if path is None:
            self._send_error(404, "This game has no file with that digest.")
            return
        self._send_file(path, "application/octet-stream")

    def _down_game(self):
        """DownGame.aspx?id=N&ClientVer=V: the game's archive."""
        game_id = self._game_id()
        game = self.server.catalogue.find(game_id) if game_id is not None else None
        if game is None or game.archive is None:
            self._send_error(404, "No archive for this game.")
            return
        self._send_file(game.archive, "application/octet-stream")

    def _handler_page(self):
        """The handler page: fun=<name>&data=<hex DES of the query>&md5=<md5 of data>&clientver=N."""
        fun = self.query.get("fun", "")
        if fun == "GetGameList":
            # Asked with a plain query: version=..&clientver=..
            xml = client_services.game_list_xml(self.server.catalogue, self.query.get("version", "0"))
            self._send_content(xml, "application/xml; charset=utf-8")
            return
        data = self.query.get("data", "")
        digest = self.query.get("md5", "")
        if hashlib.md5(data.encode("ascii", "replace")).hexdigest() != digest.lower():
            self._send_json({"Code": -2, "Msg": "md5 mismatch"})
            return
        plain = des_codec.decrypt(data, self.server.des_key, self.server.des_iv)
        if plain is None:
            self._send_json({"Code": -3, "Msg": "data cannot be deciphered"})
            return
        params = dict(parse_qsl(plain.decode("utf-8", "replace"), keep_blank_values=True))
        if fun == "LoginWebGame":
            answer = user_services.login_web_game(params, self.server, self._base())
            self._send_bytes(200, answer.body, "text/html; charset=utf-8", answer.headers)
            return
        handler = self.server.handler_funs.get(fun)
        if handler is None:
            self._send_json({"Code": -1, "Msg": "unknown function"})
            return
        self._send_json(handler(params, self.server))

    # --- the user's favourites and local games ----------------------------------------

    def _favorites_get(self):
        text = self.server.users.favorites_get(self.query, self.server.catalogue, self._base())
        self._send_content(text.encode("utf-8"), "application/json; charset=utf-8", ranges=False)

    def _favorites_put(self):
        text = self.server.users.favorites_put(self.query, self.body)
        self._send_content(text.encode("utf-8"), "application/json; charset=utf-8", ranges=False)

    def _local_games(self):
        self._send_content(self.server.users.local_games_xml(), "application/xml; charset=utf-8")

    # --- statistics, install host, upgrade ----------------------------------------

    def _stat_event(self):
        self.server.services.record_event(urlsplit(self.path).query, self.headers.get("User-Agent"))
        self._send_content(b"1", "text/plain")

    def _install_report(self):
        ok = self.server.services.record_install(self.query.get("content", ""))
        self._send_content(b"1" if ok else b"0", "text/plain")

    def _server_time(self):
        self._send_content(self.server.services.server_date().encode("ascii"), "text/plain")

    def _check_upgrade(self):
        self._send_json(self.server.services.upgrade_answer(self._base()))

    def _upgrade_package(self):
        package = self.server.services.upgrade_package()
        if package is None or not os.path.isfile(package):
            self._send_error(404, "No upgrade package.")
            return
        self._send_file(package, "application/octet-stream")

    # --- test pages ---------------------------------------------------------------

    def _echo(self):
        delay = self.query.get("delay")
        if delay:
            time.sleep(min(float(delay), 10000.0) / 1000.0)
        reply = {
            "method": self.command,
            "length": len(self.body),
            "body": self.body.decode("utf-8", "replace"),
            "query": self.query,
        }
        self._send_json(reply)

    def _blob(self, path):
        parts = path.split("/")
        # "", "__sim", "blob", size, seed[, name]
        try:
            size = int(parts[3])
            seed = int(parts[4]) if len(parts) > 4 else 0
        except (IndexError, ValueError):
            self._send_error(400, "Blobs are /__sim/blob/<size>/<seed>[/name].")
            return
        if size < 0 or size > MAX_BLOB_SIZE:
            self._send_error(400, "Blob size out of range.")
            return
        self._send_content(blob_bytes(size, seed), "application/octet-stream")

    def _static(self, folder, relative):
        catalogue = self.server.catalogue
        path = catalogue.path(os.path.join(folder, relative))
        if path and os.path.isdir(path):
            path = os.path.join(path, "index.html")
        if not path or not os.path.isfile(path):
            self._send_error(404, "No such file.")
            return
        ctype = mimetypes.guess_type(path)[0] or "application/octet-stream"
        if ctype.startswith("text/"):
            ctype += "; charset=utf-8"
        self._send_file(path, ctype)

    # --- control --------------------------------------------------------------------

    def _control(self, path):
        q = self.query
        if path == "/__sim/ping":
            self._send_json({"ok": True})
        elif path == "/__sim/set":
            target, mode = q.get("path", ""), q.get("mode", "")
            if not target.startswith("/") or mode not in MODES:
                self._send_json({"ok": False, "Msg": "path must start with / and mode be one of %s"
                                 % ", ".join(MODES)}, 400)
                return
            times = q.get("times")
            params = {k: v for k, v in q.items()
                      if k not in ("path", "mode", "times") and not k.startswith(QUERY_CONDITION_PREFIX)}
            conditions = {k[len(QUERY_CONDITION_PREFIX):]: v for k, v in q.items()
                          if k.startswith(QUERY_CONDITION_PREFIX)}
            self.server.switches.set(target, Rule(mode, params, int(times) if times else None, conditions))
            self._send_json({"ok": True})
        elif path == "/__sim/clear":
            self.server.switches.clear(q.get("path"))
            self._send_json({"ok": True})
        elif path == "/__sim/log":
            entries = self.server.requests.snapshot(clear=q.get("clear") == "1")
            self._send_json({"requests": entries})
        elif path == "/__sim/addgame":
            self._add_game(q)
        elif path == "/__sim/stats":
            self._send_json(self.server.services.snapshot(clear=q.get("clear") == "1"))
        elif path == "/__sim/install":
            if "salt" in q:
                self.server.services.install_salt = q["salt"]
            if "servertime" in q:
                self.server.services.server_time = q["servertime"] or None
            self._send_json({"ok": True})
        elif path in ("/__sim/favorites", "/__sim/localgames"):
            users = self.server.users
            try:
                reply = users.control_favorites(q) if path == "/__sim/favorites" else users.control_local_games(q)
            except ValueError as e:
                self._send_json({"ok": False, "Msg": str(e)}, 400)
                return
            self._send_json(reply)
        elif path in ("/__sim/upgrade", "/__sim/account"):
            services = self.server.services
            try:
                reply = services.set_upgrade(q) if path == "/__sim/upgrade" else services.set_account(q)
            except ValueError as e:
                self._send_json({"ok": False, "Msg": str(e)}, 400)
                return
            self._send_json(reply)
        elif path == "/__sim/weblog":
            self._send_json({"records": self.server.web.snapshot(clear=q.get("clear") == "1")})
        elif path == "/__sim/web":
            untrusted = self.server.untrusted_address
            self._send_json({"ok": True, "untrusted": "http://%s:%d" % untrusted[:2] if untrusted else None})
        elif path == "/__sim/removegame":
            try:
                removed = self.server.catalogue.remove_game(int(q.get("id", "")))
            except ValueError:
                removed = False
            self._send_json({"ok": removed}, 200 if removed else 404)

    def _add_game(self, q):
        """addgame?id=N&parts=<folder>|package=<file>[&name=..&type=..&downtype=..&recommended=1]:
        a game whose download is the files of a folder of this machine (in
        name order) or one archive; it replaces a game with the same id."""
        entry = {"id": q.get("id"), "type": q.get("type", "2"), "name": q.get("name", ""),
                 "recommended": q.get("recommended") == "1"}
        for key in ("parts", "package", "downtype", "version", "info", "tips") + catalogue.ADDRESS_KEYS:
            if q.get(key):
                entry[key] = q[key]
        if not entry.get("parts") and not entry.get("package"):
            self._send_json({"ok": False, "Msg": "parts=<folder> or package=<file> is needed"}, 400)
            return
        try:
            game = self.server.catalogue.add_game(entry)
        except (catalogue.CatalogueError, OSError) as e:
            self._send_json({"ok": False, "Msg": str(e)}, 400)
            return
        self._send_json(game.description())

    # --- answers --------------------------------------------------------------------

    def _send_json(self, obj, code=200):
        data = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self._send_content(data, "application/json; charset=utf-8", code, ranges=False)

    def _send_error(self, code, message):
        reason = self.responses.get(code, ("Error",))[0]
        page = ERROR_PAGE % (code, reason, code, reason, message)
        self._send_bytes(code, page.encode("utf-8"), "text/html; charset=utf-8")

    def _send_bytes(self, code, body, ctype, extra=None):
        self.status = code
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _send_content(self, data, ctype, code=200, ranges=True):
        """A content answer from memory (see _send_body)."""
        self._send_body(BytesBody(data), ctype, code, ranges)

    def _send_file(self, path, ctype):
        """A content answer streamed from a file (see _send_body)."""
        with open(path, "rb") as f:
            self._send_body(FileBody(f), ctype)

    def _send_body(self, body, ctype, code=200, ranges=True):
        """A content answer, honouring a Range request unless switched off, and
        the body rules (drop, trickle) of the request. Content-Length always
        gives the length of what is meant to follow."""
        rule = self.rule
        headers = {"Accept-Ranges": "bytes"} if ranges else {}
        wanted = self.headers.get("Range") if ranges and code == 200 else None
        first, length = 0, body.size
        if wanted and not (rule and rule.mode == "ignore-range"):
            span = parse_range(wanted, body.size)
            if span == "unsatisfiable":
                self.status = 416
                self._send_bytes(416, b"", ctype, {"Content-Range": "bytes */%d" % body.size})
                return
            if span is not None:
                first, last = span
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, body.size)
                length = last - first + 1
                code = 206
        self.status = code
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self._write_body(body, first, length)

    def _write_pieces(self, body, first, length, piece, pause=0.0):
        offset, end = first, first + length
        while offset < end:
            if pause and offset > first:
                time.sleep(pause)
            data = body.read(offset, min(piece, end - offset))
            if not data:
                break  # the file became shorter
            self.wfile.write(data)
            offset += len(data)
        self.wfile.flush()

    def _write_body(self, body, first, length):
        rule = self.rule
        if rule and rule.mode == "drop":
            after = max(0, min(rule.int_param("after", length // 2), length))
            self._write_pieces(body, first, after, BODY_CHUNK)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if rule and rule.mode == "trickle":
            chunk = max(1, rule.int_param("chunk", 256))
            interval = max(0, rule.int_param("interval", 100)) / 1000.0
            self._write_pieces(body, first, length, chunk, interval)
            return
        self._write_pieces(body, first, length, BODY_CHUNK)


def parse_range(text, size):
    """(first, last) of a single "bytes=first-[last]" range, "unsatisfiable",
    or None when the header is of a form this server ignores (then the whole
    content goes out)."""
    if not text.startswith("bytes=") or "," in text:
        return None
    first, _, last = text[len("bytes="):].strip().partition("-")
    try:
        if first == "":
            # A suffix range: the last N bytes.
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, size - n), size - 1) if size else "unsatisfiable"
        first = int(first)
        last = int(last) if last else size - 1
    except ValueError:
        return None
    if first >= size or last < first:
        return "unsatisfiable"
    return first, min(last, size - 1)


def start(host, port, catalogue, des_key, des_iv, verbose=False):
    """Binds the server and serves it on a daemon thread; returns the server."""
    server = ApiServer((host, port), catalogue, des_key, des_iv, verbose)
    thread = threading.Thread(target=server.serve_forever, name="http-api", daemon=True)
    thread.start()
    return server
