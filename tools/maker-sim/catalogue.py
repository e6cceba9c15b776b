"""The catalogue a simulated maker serves: games with their pages, pictures and
packages, read from a data folder.

Layout of a data folder:

    catalogue.json      {"recommend_version": N, "games": [ {...}, ... ]}
    icons/<id>.jpg      the game's picture (icon service and recommended package)
    files/...           packages and other downloadable files
    webgames/<id>/...   pages of web games

A game entry holds "id", "name", "type" (1 Flash, 2/3 client game, 5 web
game), "downtype", "version", the addresses "gameurl", "homepage",
"paypage", "supportpage", "bbspage", the texts "info" and "tips", an
optional "package" (a path inside the data folder) and "recommended".
Addresses may contain "{base}", which is replaced by the address the client
used to reach the simulator (such as "http://127.0.0.1:40123"), so that the
catalogue works on whatever port the simulator got.
"""

import hashlib
import io
import json
import os
import xml.etree.ElementTree as ET
import zipfile

# Fixed time stamp of the entries of generated zip packages, so that the same
# catalogue always gives the same bytes (and the same MD5).
ZIP_ENTRY_TIME = (2020, 1, 1, 0, 0, 0)

ADDRESS_KEYS = ("gameurl", "homepage", "paypage", "supportpage", "bbspage")


class CatalogueError(Exception):
    pass


class Game:
    def __init__(self, entry, root):
        try:
            self.id = int(entry["id"])
            self.type = int(entry["type"])
        except (KeyError, TypeError, ValueError) as e:
            raise CatalogueError("game entry without a valid id or type: %r" % (entry,)) from e
        self.name = str(entry.get("name", ""))
        self.downtype = int(entry.get("downtype", 0))
        self.version = str(entry.get("version", ""))
        self.addresses = {k: str(entry.get(k, "")) for k in ADDRESS_KEYS}
        self.info = str(entry.get("info", ""))
        self.tips = str(entry.get("tips", ""))
        self.recommended = bool(entry.get("recommended", False))
        self.package = entry.get("package") or ""
        self.hash = ""
        self.size = 0
        if self.package:
            path = safe_join(root, self.package)
            if path is None or not os.path.isfile(path):
                raise CatalogueError("game %d: package %r is missing" % (self.id, self.package))
            with open(path, "rb") as f:
                data = f.read()
            self.hash = hashlib.md5(data).hexdigest()
            self.size = len(data)

    def address(self, key, base):
        return self.addresses[key].replace("{base}", base)


def safe_join(root, relative):
    """The path of `relative` inside `root`, or None when it would leave it."""
    relative = relative.replace("\\", "/").lstrip("/")
    full = os.path.realpath(os.path.join(root, relative))
    top = os.path.realpath(root)
    if full != top and not full.startswith(top + os.sep):
        return None
    return full


class Catalogue:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        path = os.path.join(self.root, "catalogue.json")
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            raise CatalogueError("cannot read %s: %s" % (path, e)) from e
        self.recommend_version = int(data.get("recommend_version", 1))
        self.games = {}
        for entry in data.get("games", []):
            game = Game(entry, self.root)
            if game.id in self.games:
                raise CatalogueError("game id %d appears twice" % game.id)
            self.games[game.id] = game

    def find(self, game_id):
        return self.games.get(game_id)

    def path(self, relative):
        return safe_join(self.root, relative)

    def icon_path(self, game_id):
        path = self.path("icons/%d.jpg" % game_id)
        return path if path and os.path.isfile(path) else None

    # --- replies ------------------------------------------------------------

    def game_info(self, game, base):
        """The JSON object of GetGameInfo.aspx."""
        return {
            "Id": game.id,
            "Name": game.name,
            "Type": game.type,
            "downtype": game.downtype,
            "Hash": game.hash,
            "GameURL": game.address("gameurl", base),
            "HomeURL": game.address("homepage", base),
            "PayURL": game.address("paypage", base),
            "SupportURL": game.address("supportpage", base),
            "BBSURL": game.address("bbspage", base),
            "Info": game.info,
            "Tips": game.tips,
        }

    def games_xml(self, base):
        """The "Games.xml" of the recommended-games package, UTF-8 bytes."""
        root = ET.Element("Games", {"version": str(self.recommend_version)})
        for game in sorted(self.games.values(), key=lambda g: g.id):
            if not game.recommended:
                continue
            ET.SubElement(root, "Game", {
                "id": str(game.id),
                "caption": game.name,
                "hash": game.hash,
                "type": str(game.type),
                "downtype": str(game.downtype),
                "version": game.version,
                "gameurl": game.address("gameurl", base),
                "homepage": game.address("homepage", base),
                "paypage": game.address("paypage", base),
                "supportpage": game.address("supportpage", base),
                "bbspage": game.address("bbspage", base),
                "size": str(game.size),
            })
        ET.indent(root)
        return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8") + b"\n"

    def recommended_package(self, base):
        """"RecommGames.zip": "Games.xml" and the picture "<id>.jpg" of every recommended game."""
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("Games.xml", ZIP_ENTRY_TIME), self.games_xml(base),
                       zipfile.ZIP_DEFLATED)
            for game in sorted(self.games.values(), key=lambda g: g.id):
                icon = self.icon_path(game.id) if game.recommended else None
                if icon:
                    with open(icon, "rb") as f:
                        z.writestr(zipfile.ZipInfo("%d.jpg" % game.id, ZIP_ENTRY_TIME), f.read(),
                                   zipfile.ZIP_DEFLATED)
        return out.getvalue()
