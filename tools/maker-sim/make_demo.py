#!/usr/bin/python3
"""Writes the demo catalogue (tools/maker-sim/demo/): catalogue.json, the
games' pictures as small baseline JPEG files, web-game pages, a Flash movie
and the packages of the downloadable games as encrypted RAR 5 archives with
the client's archive password (one game's as a set of small volumes,
downloaded part by part through its seed), written by rar5_writer.

Run it with Debian's /usr/bin/python3 (python3-cryptography, for the
packages); the pictures come from a tiny JPEG writer of our own. The output
is the same on every run; the generated files are kept in the repository,
and running this again after a change here brings them up to date.
"""

import json
import math
import os
import shutil
import struct
import sys

import rar5_writer

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "demo")

PICTURE_SIZE = 72

# --- a minimal baseline JPEG writer ----------------------------------------------
#
# Colour (YCbCr, no subsampling), one quantisation table for all components,
# and Huffman tables of fixed-length codes (4 bits for the 12 DC categories, 8
# bits for the 162 AC symbols): valid tables that any decoder reads, and that
# keep this writer short.

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]
QUANT = 6
DC_SYMBOLS = list(range(12))
AC_SYMBOLS = [0x00, 0xF0] + [(run << 4) | size for run in range(16) for size in range(1, 11)]
DC_CODE = {s: i for i, s in enumerate(DC_SYMBOLS)}
AC_CODE = {s: i for i, s in enumerate(AC_SYMBOLS)}
COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, bits):
        for i in range(bits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = 0
                self.n = 0

    def flush(self):
        while self.n:
            self.put(1, 1)
        return bytes(self.out)


def category(v):
    return 0 if v == 0 else abs(v).bit_length()


def magnitude_bits(v, size):
    return v if v >= 0 else v + (1 << size) - 1


def fdct(block):
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            s = 0.0
            for y in range(8):
                row = block[y * 8:(y + 1) * 8]
                cy = COS[v][y]
                s += cy * sum(row[x] * COS[u][x] for x in range(8))
            cu = math.sqrt(0.5) if u == 0 else 1.0
            cv = math.sqrt(0.5) if v == 0 else 1.0
            out[v * 8 + u] = 0.25 * cu * cv * s
    return out


def encode_block(bits, block, previous_dc):
    coeffs = fdct(block)
    q = [int(round(coeffs[z] / QUANT)) for z in ZIGZAG]
    diff = q[0] - previous_dc
    size = category(diff)
    bits.put(DC_CODE[size], 4)
    if size:
        bits.put(magnitude_bits(diff, size), size)
    run = 0
    for k in range(1, 64):
        if q[k] == 0:
            run += 1
            continue
        while run > 15:
            bits.put(AC_CODE[0xF0], 8)
            run -= 16
        size = category(q[k])
        assert size <= 10, "coefficient out of range for baseline JPEG"
        bits.put(AC_CODE[(run << 4) | size], 8)
        bits.put(magnitude_bits(q[k], size), size)
        run = 0
    if run:
        bits.put(AC_CODE[0x00], 8)
    return q[0]


def jpeg(width, height, pixel):
    """A baseline JPEG of the picture pixel(x, y) -> (r, g, b)."""
    def segment(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload

    planes = [[], [], []]
    for y in range(height):
        for x in range(width):
            r, g, b = pixel(x, y)
            planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
            planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
            planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
    bits = BitWriter()
    dc = [0, 0, 0]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            for c in range(3):
                block = []
                for y in range(8):
                    for x in range(8):
                        px, py = min(bx + x, width - 1), min(by + y, height - 1)
                        block.append(planes[c][py * width + px])
                dc[c] = encode_block(bits, block, dc[c])
    data = bits.flush()

    def dht(table_class, table_id, length, symbols):
        counts = [0] * 16
        counts[length - 1] = len(symbols)
        return bytes([(table_class << 4) | table_id]) + bytes(counts) + bytes(symbols)

    out = b"\xFF\xD8"
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, b"\x00" + bytes([QUANT] * 64))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    out += segment(0xC4, dht(0, 0, 4, DC_SYMBOLS) + dht(1, 0, 8, AC_SYMBOLS))
    out += segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00")
    return out + data + b"\xFF\xD9"


def badge(colour, shape):
    """A picture: a light background, a round badge in the game's colour and a mark."""
    cr, cg, cb = colour
    half = PICTURE_SIZE / 2

    def pixel(x, y):
        dx, dy = x - half + 0.5, y - half + 0.5
        d = math.hypot(dx, dy)
        if d > half - 4:
            t = y / PICTURE_SIZE
            return (235 - 30 * t, 238 - 30 * t, 242 - 20 * t)
        shade = 1.0 - 0.35 * (d / half)
        mark = False
        if shape == "star":
            angle = math.atan2(dy, dx)
            mark = d < 10 + 8 * (0.5 + 0.5 * math.cos(5 * angle))
        elif shape == "ring":
            mark = 10 < d < 18
        elif shape == "bars":
            mark = abs(dx) < 16 and abs(dy) < 16 and int((dx + 16) // 8) % 2 == 0
        elif shape == "play":
            mark = -10 < dx < 14 and abs(dy) < (14 - dx) * 0.6
        if mark:
            return (250, 250, 250)
        return (cr * shade, cg * shade, cb * shade)

    return jpeg(PICTURE_SIZE, PICTURE_SIZE, pixel)


# --- the packages: encrypted RAR 5 ------------------------------------------------------

# The client's default archive password setting ("ArchivePassword" in the
# [Secrets] section of its Settings.ini): the maker's packages open with it.
ARCHIVE_PASSWORD = "Rd4!xQ7&mT=b9?pL^w2"


def rar_package(game_id, files, volume_size=None):
    """A game's package as encrypted RAR 5 volumes of (name, bytes) entries,
    the same bytes on every run (salt and IVs seeded by the game id)."""
    return rar5_writer.write_volumes(files, ARCHIVE_PASSWORD, volume_size,
                                     random_bytes=rar5_writer.seeded_bytes(b"demo %d" % game_id))


# --- a Flash movie ----------------------------------------------------------------------

def swf(width_px, height_px, rgb):
    """An uncompressed SWF with one frame that shows its background colour."""
    twips = [0, width_px * 20, 0, height_px * 20]
    nbits = max(v.bit_length() for v in twips) + 1
    value, count = nbits, 5
    for v in twips:
        value = (value << nbits) | v
        count += nbits
    pad = (-count) % 8
    rect = (value << pad).to_bytes((count + pad) // 8, "big")

    def tag(code, payload=b""):
        return struct.pack("<H", (code << 6) | len(payload)) + payload

    body = rect + struct.pack("<HH", 24 << 8, 1) + tag(9, bytes(rgb)) + tag(1) + tag(0)
    return b"FWS" + bytes([10]) + struct.pack("<I", 8 + len(body)) + body


# --- the catalogue --------------------------------------------------------------------

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{title}</title>
<style>body{{font-family:sans-serif;background:{bg};color:#222;margin:0}}
main{{max-width:640px;margin:40px auto;text-align:center}}</style></head>
<body><main><h1>{title}</h1><p>{text}</p></main></body></html>
"""

# The game whose package is a set of volumes, and how much entry data each volume holds.
MULTI_PART_GAME = 3001
VOLUME_DATA_SIZE = 3000

GAMES = [
    {"id": 1001, "name": "星海弹珠", "type": 5, "colour": (40, 110, 200), "shape": "star",
     "info": "在星海中弹射弹珠，击碎所有星块。", "tips": "鼠标移动挡板，点击发射弹珠。"},
    {"id": 1002, "name": "田园农场", "type": 5, "colour": (70, 160, 70), "shape": "bars",
     "info": "经营自己的农场，种菜养鸡。", "tips": "点击土地播种，成熟后收获。"},
    {"id": 2001, "name": "彩虹泡泡", "type": 1, "colour": (220, 90, 150), "shape": "ring",
     "info": "发射泡泡，三个同色即可消除。", "tips": "鼠标瞄准，单击发射。"},
    {"id": 3001, "name": "赛道飞车", "type": 2, "colour": (230, 140, 30), "shape": "play",
     "info": "一款小巧的赛车游戏。", "tips": "方向键控制，空格加速。"},
    {"id": 3002, "name": "古堡探险", "type": 3, "colour": (120, 80, 170), "shape": "bars",
     "info": "深入古堡寻找宝藏，需要先运行安装程序。", "tips": "方向键移动，回车互动。"},
]

GAME_SCRIPT = b"#!/bin/sh\necho \"demo game $0 $*\"\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "w" if isinstance(data, str) else "wb"
    with open(path, mode, **({"encoding": "utf-8", "newline": "\n"} if mode == "w" else {})) as f:
        f.write(data)


def main():
    if os.path.isdir(DEMO):
        shutil.rmtree(DEMO)
    entries = []
    for g in GAMES:
        gid = g["id"]
        picture = badge(g["colour"], g["shape"])
        write(os.path.join(DEMO, "icons", "%d.jpg" % gid), picture)
        entry = {
            "id": gid, "name": g["name"], "type": g["type"], "downtype": 0, "version": "1.0",
            "homepage": "{base}/webgames/site/home.html",
            "paypage": "{base}/webgames/site/pay.html",
            "supportpage": "{base}/webgames/site/support.html",
            "bbspage": "{base}/webgames/site/bbs.html",
            "info": g["info"], "tips": g["tips"], "recommended": True,
        }
        bg = "#%02x%02x%02x" % tuple(min(255, c + 120) for c in g["colour"])
        if g["type"] == 5:
            entry["gameurl"] = "{base}/webgames/%d/index.html" % gid
            write(os.path.join(DEMO, "webgames", str(gid), "index.html"),
                  PAGE.format(title=g["name"], bg=bg, text=g["info"] + " " + g["tips"]))
        else:
            files = [("preview.jpg", picture)]
            if g["type"] == 1:
                files += [("cfg.ini", b"[game]\r\nmain=game.swf\r\nBestw=400\r\nBesth=300\r\n"),
                          ("game.swf", swf(400, 300, g["colour"]))]
            elif g["type"] == 2:
                files += [("cfg.ini", b"[game]\r\nmain=game.sh\r\nParamstr=--demo\r\n"),
                          ("game.sh", GAME_SCRIPT)]
            else:
                files += [("cfg.ini", b"[game]\r\nmain=game.sh\r\nisinstall=1\r\ninstall=setup.sh\r\n"),
                          ("game.sh", GAME_SCRIPT), ("setup.sh", b"#!/bin/sh\necho \"demo setup\"\n")]
            entry["gameurl"] = ""
            if gid == MULTI_PART_GAME:
                entry["downtype"] = 1
                entry["parts"] = []
                for k, volume in enumerate(rar_package(gid, files, VOLUME_DATA_SIZE), 1):
                    part = "files/%d/%d.vol%d.rar" % (gid, gid, k)
                    write(os.path.join(DEMO, part), volume)
                    entry["parts"].append(part)
            else:
                entry["package"] = "files/%d.rar" % gid
                (archive,) = rar_package(gid, files)
                write(os.path.join(DEMO, "files", "%d.rar" % gid), archive)
        entries.append(entry)
    for name, title in (("home", "游戏官网"), ("pay", "充值中心"), ("support", "客服中心"), ("bbs", "玩家论坛")):
        write(os.path.join(DEMO, "webgames", "site", name + ".html"),
              PAGE.format(title=title, bg="#eef2f6", text="演示目录的%s页面。" % title))
    catalogue = {"recommend_version": 1, "games": entries}
    write(os.path.join(DEMO, "catalogue.json"), json.dumps(catalogue, ensure_ascii=False, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
