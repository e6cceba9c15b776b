"""The services of the maker that the client reports to and asks: the
statistics host ("/get/" events), the install host ("Instal2010.aspx"
reports, enciphered, and "GetServerTime.aspx"), the upgrade check
("api/update/CheckUpgrade.aspx") with the package it announces, and the
handler functions CheckUser and GetGameList.

Tests set the upgrade answer, the install digest's salt, the server date
and the accounts through control pages (see http_api.py) and read what
arrived from "/__sim/stats".
"""

import hashlib
import os
import threading
import time
import zlib
from urllib.parse import parse_qsl
from xml.sax.saxutils import quoteattr

import catalogue
import des_codec

# The fixed 10-character text the install report's digest ends with (the
# client's default setting).
DEFAULT_INSTALL_SALT = "Lx7Qe2Rm9T"

# The thirteen values of an install report in the order its digest takes them.
INSTALL_FIELDS = ("version", "type", "ParentID", "installType", "isNetBar", "LiveTime", "isFirstRun", "mac",
                  "guid", "cpu", "hd", "InstallTime", "NewInstallTime")

# The client's own version: an answer of this version means "nothing newer".
CLIENT_VERSION = 1201

UPGRADE_PACKAGE_PATH = "/__sim/upgrade/package"

# Handler functions that take their values from the plain query (no data, no md5).
PLAIN_FUNCTIONS = ("GetGameList",)


def parse_pairs(text):
    """"k=v&k=v" split at "&" and the first "=", values taken as they are
    (the install report does not encode them)."""
    fields = {}
    for pair in text.split("&"):
        key, sep, value = pair.partition("=")
        if sep:
            fields[key] = value
    return fields


def install_digest(fields, salt):
    text = "".join(fields.get(k, "") for k in INSTALL_FIELDS) + salt
    return hashlib.md5(text.encode("gbk", "replace")).hexdigest()


class ClientServices:
    def __init__(self, des_key, des_iv):
        self.des_key = des_key
        self.des_iv = des_iv
        self._lock = threading.Lock()
        self.install_salt = DEFAULT_INSTALL_SALT
        self.server_time = None  # None: the local time of each request
        self.events = []
        self.installs = []
        self.upgrade = None
        self.accounts = {}

    # --- what arrived -------------------------------------------------------------

    def record_event(self, query, agent=None):
        """A "/get/" request: its values, "ex" deciphered (the client URL-encodes it twice, the
        web-game player once; either decodes the same), and the agent that sent it."""
        params = dict(parse_qsl(query, keep_blank_values=True))
        ex = params.get("ex", "")
        params["ex_pairs"] = dict(parse_qsl(ex, keep_blank_values=True)) if ex else {}
        params["user_agent"] = agent
        with self._lock:
            self.events.append(params)

    def record_install(self, content):
        """An install report: deciphered and its digest checked. True when it holds."""
        plain = des_codec.decrypt(content, self.des_key, self.des_iv)
        if plain is None:
            entry = {"ok": False, "error": "content does not decipher", "fields": {}}
        else:
            fields = parse_pairs(plain.decode("gbk", "replace"))
            with self._lock:
                salt = self.install_salt
            ok = fields.get("md5", "").lower() == install_digest(fields, salt)
            entry = {"ok": ok, "fields": fields}
        with self._lock:
            self.installs.append(entry)
        return entry["ok"]

    def snapshot(self, clear):
        with self._lock:
            result = {"events": list(self.events), "installs": list(self.installs)}
            if clear:
                self.events.clear()
                self.installs.clear()
        return result

    def server_date(self):
        with self._lock:
            fixed = self.server_time
        return fixed if fixed is not None else time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())

    # --- the upgrade --------------------------------------------------------------

    def set_upgrade(self, q):
        """version=N[&package=<file>][&hash=H][&size=S][&description=D][&url=U]:
        the answer of the check; the digest and size are the package's unless
        given. clear=1 goes back to "nothing newer"."""
        if q.get("clear") == "1":
            with self._lock:
                self.upgrade = None
            return {"ok": True}
        try:
            version = int(q.get("version", ""))
        except ValueError:
            raise ValueError("version=<integer> is needed")
        package = q.get("package", "")
        digest, size = "", 0
        if package:
            if not os.path.isfile(package):
                raise ValueError("no such package: %s" % package)
            digest, size = catalogue.file_digest(package)
        answer = {"version": version, "hash": q.get("hash", digest), "size": int(q.get("size", size)),
                  "description": q.get("description", ""), "url": q.get("url", "")}
        with self._lock:
            self.upgrade = {"answer": answer, "package": package}
        return {"ok": True, "answer": answer}

    def upgrade_answer(self, base):
        with self._lock:
            upgrade = self.upgrade
        if upgrade is None:
            return {"version": CLIENT_VERSION, "hash": "", "url": "", "description": "", "size": 0}
        answer = dict(upgrade["answer"])
        if not answer["url"] and upgrade["package"]:
            answer["url"] = base + UPGRADE_PACKAGE_PATH
        return answer

    def upgrade_package(self):
        with self._lock:
            upgrade = self.upgrade
        return upgrade["package"] if upgrade and upgrade["package"] else None

    # --- accounts -----------------------------------------------------------------

    def set_account(self, q):
        """username=U&password=P[&varloid=N][&answer=NAME]: an account CheckUser
        knows; "answer" is the user name the answer gives (the typed one unless set)."""
        name = q.get("username", "")
        if not name:
            raise ValueError("username=<name> is needed")
        with self._lock:
            self.accounts[name.lower()] = {"password": q.get("password", ""),
                                           "varloid": int(q.get("varloid", stable_id(name))),
                                           "answer": q.get("answer", name)}
        return {"ok": True}

    def check_user(self, params):
        """CheckUser: a known account answers its name and id when the password
        matches; an unknown one with any password is taken as a demo account."""
        name = params.get("username", "")
        password = params.get("password", "")
        with self._lock:
            account = self.accounts.get(name.lower())
        if account is not None:
            if account["password"] != password:
                return {"Code": 1, "Msg": "wrong password"}
            return {"Code": 0, "username": account["answer"], "varloid": account["varloid"]}
        if not name or not password:
            return {"Code": 1, "Msg": "user name and password are needed"}
        return {"Code": 0, "username": name, "varloid": stable_id(name)}


def stable_id(name):
    """A user id above 0 that stays the same for a name."""
    return zlib.crc32(name.lower().encode("utf-8")) % 2000000000 + 1


def today_text():
    """The local date as "yyyy-m-d"."""
    t = time.localtime()
    return "%d-%d-%d" % (t.tm_year, t.tm_mon, t.tm_mday)


def game_list_xml(cat, version):
    """"WebGames.xml": each web game of the catalogue as a game entry, its
    servers as given by "servers" in its catalogue entry, or itself alone."""
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             "<Games updatetime=%s version=%s>" % (quoteattr(today_text()), quoteattr(version))]
    for game in cat.all_games():
        if game.type != 5:
            continue
        lines.append("  <Game id=%s caption=%s>" % (quoteattr(str(game.id)), quoteattr(game.name)))
        servers = getattr(game, "servers", None) or [{"gameid": game.id, "caption": "1服"}]
        for server in servers:
            lines.append("    <Server gameid=%s caption=%s/>" % (quoteattr(str(server["gameid"])),
                                                                quoteattr(str(server.get("caption", "")))))
        lines.append("  </Game>")
    lines.append("</Games>")
    return ("\n".join(lines) + "\n").encode("utf-8")
