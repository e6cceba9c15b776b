"""The catalogue a simulated maker serves: games with their pages, pictures and
packages, read from a data folder.

Layout of a data folder:

    catalogue.json      {"recommend_version": N, "games": [ {...}, ... ]}
    icons/<id>.jpg      the game's picture (icon service and recommended package)
    files/...           packages and other downloadable files
    webgames/<id>/...   pages of web games

A game entry holds "id", "name", "type" (1 Flash, 2/3 client game, 5 web
game), "downtype", "version", the addresses "gameurl", "homepage",
"paypage", "supportpage", "bbspage", the texts "info" and "tips", the
download and "recommended". Addresses may contain "{base}", which is
replaced by the address the client used to reach the simulator (such as
"http://127.0.0.1:40123"), so that the catalogue works on whatever port the
simulator got.

The download is either one archive, "package" (a path inside the data
folder; download type 0), or a list of part files, "parts" (a list of paths
inside the data folder, or the path of a folder whose files are the parts in
name order; download type 1). The simulator computes the parts' digests and
builds the game's seed file from them; the game's "hash" is then the seed
file's MD5 and its "size" the sum of the parts.
"""

import hashlib
import io
import json
import os
import threading
import xml.etree.ElementTree as ET
import zipfile

# Fixed time stamp of the entries of generated zip packages, so that the same
# catalogue always gives the same bytes (and the same MD5).
ZIP_ENTRY_TIME = (2020, 1, 1, 0, 0, 0)

ADDRESS_KEYS = ("gameurl", "homepage", "paypage", "supportpage", "bbspage")

# Files are hashed in pieces of this size: packages may be hundreds of MiB.
HASH_CHUNK = 1 << 20


class CatalogueError(Exception):
    pass


_digest_cache = {}
_digest_cache_lock = threading.Lock()


def file_digest(path):
    """(MD5 hex, size) of a file, read in pieces; remembered while the file
    keeps its size and modification time."""
    info = os.stat(path)
    key = (path, info.st_size, info.st_mtime_ns)
    with _digest_cache_lock:
        known = _digest_cache.get(key)
    if known:
        return known
    md5 = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(HASH_CHUNK), b""):
            md5.update(piece)
    result = (md5.hexdigest(), info.st_size)
    with _digest_cache_lock:
        _digest_cache[key] = result
    return result


class Part:
    """One part file of a game's download."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.hash, self.size = file_digest(path)


def seed_xml(parts):
    """The seed file of a list of parts: the root's "Count" and one element
    "File<k>" (k from 1) per part with its "Hash" and "FileSize", UTF-8."""
    root = ET.Element("Seed", {"Count": str(len(parts))})
    for k, part in enumerate(parts, 1):
        ET.SubElement(root, "File%d" % k, {"Hash": part.hash, "FileSize": str(part.size)})
    ET.indent(root)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="utf-8") + b"\n"


class Game:
    """A game of the catalogue. `resolve` turns a path of the entry into a
    full path, or None when it may not be used."""

    def __init__(self, entry, resolve):
        try:
            self.id = int(entry["id"])
            self.type = int(entry["type"])
        except (KeyError, TypeError, ValueError) as e:
            raise CatalogueError("game entry without a valid id or type: %r" % (entry,)) from e
        self.name = str(entry.get("name", ""))
        self.version = str(entry.get("version", ""))
        self.addresses = {k: str(entry.get(k, "")) for k in ADDRESS_KEYS}
        self.info = str(entry.get("info", ""))
        self.tips = str(entry.get("tips", ""))
        self.recommended = bool(entry.get("recommended", False))
        self.package = entry.get("package") or ""
        self.archive = None  # full path of the archive
        self.parts = []
        self.seed = None  # the seed file's bytes
        self.hash = ""
        self.size = 0
        if self.package:
            path = resolve(self.package)
            if path is None or not os.path.isfile(path):
                raise CatalogueError("game %d: package %r is missing" % (self.id, self.package))
            self.archive = path
            self.hash, self.size = file_digest(path)
        if entry.get("parts"):
            self.parts = [Part(p) for p in self._part_paths(entry["parts"], resolve)]
            if not self.parts:
                raise CatalogueError("game %d: no part files in %r" % (self.id, entry["parts"]))
            self.seed = seed_xml(self.parts)
            self.hash = hashlib.md5(self.seed).hexdigest()
            self.size = sum(p.size for p in self.parts)
        self.downtype = int(entry.get("downtype", 1 if self.parts else 0))

    def _part_paths(self, parts, resolve):
        if isinstance(parts, str):
            folder = resolve(parts)
            if folder is None or not os.path.isdir(folder):
                raise CatalogueError("game %d: part folder %r is missing" % (self.id, parts))
            return [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                    if os.path.isfile(os.path.join(folder, n))]
        paths = []
        for p in parts:
            path = resolve(str(p))
            if path is None or not os.path.isfile(path):
                raise CatalogueError("game %d: part %r is missing" % (self.id, p))
            paths.append(path)
        return paths

    def address(self, key, base):
        return self.addresses[key].replace("{base}", base)

    def file_by_digest(self, digest):
        """The full path of the part (or archive) whose MD5 is `digest`, or None."""
        digest = digest.lower()
        for part in self.parts:
            if part.hash == digest:
                return part.path
        if self.archive and self.hash == digest:
            return self.archive
        return None

    def description(self):
        """What a test learns when it adds the game."""
        return {
            "ok": True,
            "id": self.id,
            "downtype": self.downtype,
            "hash": self.hash,
            "size": self.size,
            "parts": [{"name": p.name, "hash": p.hash, "size": p.size} for p in self.parts],
        }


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
        # Guards `games`: tests add games while the simulator serves.
        self._lock = threading.Lock()
        self.games = {}
        for entry in data.get("games", []):
            game = Game(entry, self.path)
            if game.id in self.games:
                raise CatalogueError("game id %d appears twice" % game.id)
            self.games[game.id] = game

    def find(self, game_id):
        with self._lock:
            return self.games.get(game_id)

    def all_games(self):
        with self._lock:
            return sorted(self.games.values(), key=lambda g: g.id)

    def add_game(self, entry):
        """Adds a game, or replaces the one with its id. Its paths are full
        paths of this machine (tests keep their files in their own folders)."""
        game = Game(entry, lambda p: os.path.realpath(p) if os.path.isabs(p) else None)
        with self._lock:
            self.games[game.id] = game
        return game

    def remove_game(self, game_id):
        with self._lock:
            return self.games.pop(game_id, None) is not None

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
        for game in self.all_games():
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
            for game in self.all_games():
                icon = self.icon_path(game.id) if game.recommended else None
                if icon:
                    with open(icon, "rb") as f:
                        z.writestr(zipfile.ZipInfo("%d.jpg" % game.id, ZIP_ENTRY_TIME), f.read(),
                                   zipfile.ZIP_DEFLATED)
        return out.getvalue()
