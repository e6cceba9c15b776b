"""The advertising lines of the API ("api/ad/DownADLink2.aspx"): the file
"AdLink2.dat" the client rotates under its tabs. A catalogue folder may hold
its own "adlinks.xml", served as it is; otherwise the lines are made from the
catalogue: one per recommended game, whose link opens the game's page in the
client ("lodra://id|name|address"), and one to the home page."""

import os
import xml.etree.ElementTree as ET

PATH = "/api/ad/downadlink2.aspx"
OWN_FILE = "adlinks.xml"
# Colours and styles the lines take in turn.
COLOURS = ("#C0392B", "#2471A3", "#1E8449", "#AF601A")
STYLES = ("B", "", "U", "")
CLIENT_VERSION = 1201


def game_page(game, base):
    """What the line of a game opens: a web game's page, else its download page."""
    if game.type == 5:
        return game.address("gameurl", base)
    return "%s/api/game/DownGameInfo.aspx?id=%d&ClientVer=%d" % (base, game.id, CLIENT_VERSION)


def ad_lines_xml(catalogue, base):
    """The file's UTF-8 bytes."""
    own = catalogue.path(OWN_FILE)
    if own and os.path.isfile(own):
        with open(own, "rb") as f:
            return f.read()
    root = ET.Element("adlink")
    lines = []
    for game in catalogue.all_games():
        if game.recommended:
            lines.append(("推荐：%s %s" % (game.name, game.info),
                          "lodra://%d|%s|%s" % (game.id, game.name, game_page(game, base))))
    lines.append(("Lodra游戏盒 官方网站", base + "/webgames/site/home.html"))
    for i, (text, url) in enumerate(lines):
        line = ET.SubElement(root, "line")
        ET.SubElement(line, "text").text = text
        ET.SubElement(line, "url").text = url
        ET.SubElement(line, "color").text = COLOURS[i % len(COLOURS)]
        ET.SubElement(line, "style").text = STYLES[i % len(STYLES)]
    ET.indent(root)
    return b'<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(root, encoding="utf-8") + b"\n"
