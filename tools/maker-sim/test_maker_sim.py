"""Self-test of the simulator: the API answers built from the demo catalogue,
the Range handling and every switch, against a simulator started on
127.0.0.1 with a free port."""

import hashlib
import http.client
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import des_codec  # noqa: E402
import http_api  # noqa: E402

START_DEADLINE = 20.0


class DesCodecTest(unittest.TestCase):
    # The CBC example of the DES modes of operation standard (FIPS 81):
    # key 0123456789ABCDEF, IV 1234567890ABCDEF, "Now is the time for all ".
    KEY = bytes.fromhex("0123456789ABCDEF")
    IV = bytes.fromhex("1234567890ABCDEF")
    PLAIN = b"Now is the time for all "
    CIPHER = "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"

    def test_known_answer_and_padding(self):
        text = des_codec.encrypt(self.PLAIN, self.KEY, self.IV)
        # Three whole blocks, then one block of padding (eight bytes of 8).
        self.assertEqual(text[:48], self.CIPHER)
        self.assertEqual(len(text), 64)
        self.assertEqual(des_codec.decrypt(text, self.KEY, self.IV), self.PLAIN)

    def test_refuses_broken_texts(self):
        for bad in ("", "ABC", "00" * 7, "ZZ" * 8):
            self.assertIsNone(des_codec.decrypt(bad, self.KEY, self.IV), bad)
        # A block whose last byte deciphers to a padding count outside 1..8.
        enc = des_codec._cipher(self.KEY, self.IV).encryptor()
        raw = enc.update(b"abcdefg\x09") + enc.finalize()
        self.assertIsNone(des_codec.decrypt(raw.hex(), self.KEY, self.IV))


class RangeParseTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("bytes=0-", 10, (0, 9)),
            ("bytes=4-", 10, (4, 9)),
            ("bytes=2-5", 10, (2, 5)),
            ("bytes=2-50", 10, (2, 9)),
            ("bytes=-3", 10, (7, 9)),
            ("bytes=10-", 10, "unsatisfiable"),
            ("bytes=5-2", 10, "unsatisfiable"),
            ("bytes=0-", 0, "unsatisfiable"),
            ("bytes=1-2,4-5", 10, None),
            ("items=1-2", 10, None),
            ("bytes=x-", 10, None),
        ]
        for text, size, want in cases:
            self.assertEqual(http_api.parse_range(text, size), want, text)


class SimulatorCase(unittest.TestCase):
    """Starts a simulator on the demo catalogue for the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        ready = os.path.join(cls.tmp.name, "ready.json")
        cls.proc = subprocess.Popen(
            [sys.executable, "-B", os.path.join(HERE, "maker_sim.py"), "--host", "127.0.0.1", "--port", "0",
             "--data", os.path.join(HERE, "demo"), "--ready-file", ready],
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_DEADLINE
        while not os.path.exists(ready):
            if time.monotonic() > deadline or cls.proc.poll() is not None:
                cls.proc.kill()
                raise RuntimeError("the simulator did not start")
            time.sleep(0.05)
        with open(ready) as f:
            cls.port = json.load(f)["http"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        try:
            cls.proc.wait(10)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
        cls.tmp.cleanup()

    def setUp(self):
        self.get("/__sim/clear")

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            try:
                data = resp.read()
            except http.client.IncompleteRead as e:
                data = e.partial
                resp.incomplete = True
            return resp, data
        finally:
            conn.close()

    def get(self, path, headers=None):
        return self.request("GET", path, headers)

    def switch(self, path, mode, **params):
        query = "path=%s&mode=%s" % (quote(path), mode)
        for k, v in params.items():
            query += "&%s=%s" % (k, quote(str(v)))
        resp, _ = self.get("/__sim/set?" + query)
        self.assertEqual(resp.status, 200)

    def base(self):
        return "http://127.0.0.1:%d" % self.port


class SimulatorTest(SimulatorCase):
    # --- the API ----------------------------------------------------------------

    def test_recommended_package(self):
        resp, data = self.get("/api/ad/DownRecommandGames.aspx?version=0&ClientVer=1201")
        self.assertEqual(resp.status, 200)
        z = zipfile.ZipFile(io.BytesIO(data))
        names = set(z.namelist())
        self.assertIn("Games.xml", names)
        root = ET.fromstring(z.read("Games.xml"))
        self.assertEqual(root.get("version"), "1")
        games = {int(g.get("id")): g for g in root}
        self.assertEqual(set(games), {1001, 1002, 2001, 3001, 3002})
        for gid in games:
            self.assertIn("%d.jpg" % gid, names)
        web = games[1001]
        self.assertEqual(web.get("type"), "5")
        self.assertEqual(web.get("gameurl"), self.base() + "/webgames/1001/index.html")
        self.assertEqual(web.get("hash"), "")
        client = games[3002]
        _, package = self.get("/files/3002.rar")
        self.assertEqual(client.get("hash"), hashlib.md5(package).hexdigest())
        self.assertEqual(client.get("size"), str(len(package)))
        # A game downloaded in parts: the hash is its seed file's, the size that of its parts.
        _, seed = self.get("/api/game/DownBigGame.aspx?id=3001&hash=&isseed=1&ClientVer=1201")
        self.assertEqual(games[3001].get("hash"), hashlib.md5(seed).hexdigest())
        self.assertEqual(games[3001].get("downtype"), "1")
        for key in ("caption", "downtype", "version", "homepage", "paypage", "supportpage", "bbspage"):
            self.assertIsNotNone(client.get(key), key)
        # The same catalogue gives the same bytes, so its MD5 says whether it changed.
        _, again = self.get("/api/ad/DownRecommandGames.aspx?version=1&ClientVer=1201")
        self.assertEqual(again, data)

    def test_game_info(self):
        resp, data = self.get("/api/game/GetGameInfo.aspx?id=1002")
        self.assertEqual(resp.status, 200)
        info = json.loads(data.decode("utf-8"))
        self.assertEqual(info["Id"], 1002)
        self.assertEqual(info["Type"], 5)
        self.assertEqual(info["Name"], "田园农场")
        self.assertEqual(info["GameURL"], self.base() + "/webgames/1002/index.html")
        for key in ("downtype", "Hash", "HomeURL", "PayURL", "SupportURL", "BBSURL", "Info", "Tips"):
            self.assertIn(key, info)
        page, body = self.get(info["GameURL"][len(self.base()):])
        self.assertEqual(page.status, 200)
        self.assertIn("田园农场", body.decode("utf-8"))
        for path in ("/api/game/GetGameInfo.aspx?id=99", "/api/game/GetGameInfo.aspx?id=x"):
            resp, _ = self.get(path)
            self.assertEqual(resp.status, 404, path)
        # A description about another game than the one asked for.
        self.switch("/api/game/GetGameInfo.aspx", "answer-as", times=1, **{"as": 1001})
        resp, data = self.get("/api/game/GetGameInfo.aspx?id=1002")
        self.assertEqual(json.loads(data.decode("utf-8"))["Id"], 1001)
        resp, data = self.get("/api/game/GetGameInfo.aspx?id=1002")
        self.assertEqual(json.loads(data.decode("utf-8"))["Id"], 1002)

    def test_handler_page_deciphers_its_data(self):
        key = bytes.fromhex("3A91C47E0B5DF268")
        iv = bytes.fromhex("D407B93E5C1AF826")
        data = des_codec.encrypt("username=小明&password=x&gameid=1001".encode("utf-8"), key, iv)
        digest = hashlib.md5(data.encode()).hexdigest()
        resp, body = self.get("/api/game/Handler.ashx?fun=Nothing&data=%s&md5=%s&clientver=1201"
                              % (data, digest))
        self.assertEqual(json.loads(body)["Code"], -1)  # deciphered, but no such function
        resp, body = self.get("/api/game/Handler.ashx?fun=Nothing&data=%s&md5=%s&clientver=1201"
                              % (data, "0" * 32))
        self.assertEqual(json.loads(body)["Code"], -2)

    # --- ranges and switches ---------------------------------------------------------

    def test_ranges(self):
        path = "/__sim/blob/1000/3/a.bin"
        _, whole = self.get(path)
        self.assertEqual(whole, http_api.blob_bytes(1000, 3))
        resp, part = self.get(path, {"Range": "bytes=600-"})
        self.assertEqual(resp.status, 206)
        self.assertEqual(resp.getheader("Content-Range"), "bytes 600-999/1000")
        self.assertEqual(part, whole[600:])
        resp, _ = self.get(path, {"Range": "bytes=1000-"})
        self.assertEqual(resp.status, 416)
        self.assertEqual(resp.getheader("Content-Range"), "bytes */1000")

    def test_switches(self):
        path = "/__sim/blob/1000/0/s.bin"
        self.switch(path, "ignore-range")
        resp, data = self.get(path, {"Range": "bytes=500-"})
        self.assertEqual((resp.status, len(data)), (200, 1000))

        self.switch(path, "range416")
        resp, _ = self.get(path, {"Range": "bytes=500-"})
        self.assertEqual(resp.status, 416)
        resp, _ = self.get(path)
        self.assertEqual(resp.status, 200)

        self.switch(path, "error", code=404, times=1)
        resp, body = self.get(path)
        self.assertEqual(resp.status, 404)
        self.assertIn(b"<html>", body)
        resp, _ = self.get(path)
        self.assertEqual(resp.status, 200)  # "times" ran out

        self.switch(path, "redirect", code=301, location="/files/3002.rar")
        resp, _ = self.get(path)
        self.assertEqual((resp.status, resp.getheader("Location")), (301, "/files/3002.rar"))

        self.switch(path, "drop", after=300)
        resp, data = self.get(path)
        self.assertEqual(resp.getheader("Content-Length"), "1000")
        self.assertEqual(len(data), 300)

        self.switch(path, "trickle", chunk=250, interval=50)
        started = time.monotonic()
        resp, data = self.get(path)
        self.assertEqual(data, http_api.blob_bytes(1000, 0))
        self.assertGreaterEqual(time.monotonic() - started, 0.15)  # three pauses between four pieces

        resp, _ = self.get("/__sim/set?path=%s&mode=explode" % quote(path))
        self.assertEqual(resp.status, 400)

    def test_log_records_requests(self):
        self.get("/__sim/log?clear=1")
        self.request("POST", "/__sim/echo?delay=0", body=b"abc")
        self.get("/__sim/blob/10/0/x", {"Range": "bytes=2-"})
        _, body = self.get("/__sim/log")
        entries = json.loads(body)["requests"]
        self.assertEqual([(e["method"], e["path"]) for e in entries[:2]],
                         [("POST", "/__sim/echo"), ("GET", "/__sim/blob/10/0/x")])
        self.assertEqual(entries[0]["body_length"], 3)
        self.assertEqual(entries[1]["range"], "bytes=2-")
        self.assertEqual(entries[1]["status"], 206)


class DownloadTest(SimulatorCase):
    """The game downloads: seed files, parts by digest, archives, ranges,
    games added at run time, and the switches on these pages."""

    DEMO_PARTS = ["3001.vol1.rar", "3001.vol2.rar", "3001.vol3.rar"]

    @staticmethod
    def big(game_id, digest="", isseed=0):
        return "/api/game/DownBigGame.aspx?id=%d&hash=%s&isseed=%d&ClientVer=1201" % (game_id, digest, isseed)

    def read_demo(self, relative):
        with open(os.path.join(HERE, "demo", relative), "rb") as f:
            return f.read()

    def seed_items(self, game_id):
        resp, data = self.get(self.big(game_id, isseed=1))
        self.assertEqual(resp.status, 200)
        # What the client reads: the root's "Count" and its children "File1".."File<Count>".
        root = ET.fromstring(data)
        count = int(root.get("Count"))
        return [(root.find("File%d" % k).get("Hash"), int(root.find("File%d" % k).get("FileSize")))
                for k in range(1, count + 1)], data

    def add_game(self, game_id, **params):
        query = "&".join("%s=%s" % (k, quote(str(v))) for k, v in dict(id=game_id, **params).items())
        resp, body = self.get("/__sim/addgame?" + query)
        return resp.status, json.loads(body)

    def test_seed_and_parts_of_the_demo_game(self):
        items, seed = self.seed_items(3001)
        parts = [self.read_demo("files/3001/" + name) for name in self.DEMO_PARTS]
        self.assertEqual(items, [(hashlib.md5(p).hexdigest(), len(p)) for p in parts])
        self.assertTrue(seed.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'))
        info = json.loads(self.get("/api/game/GetGameInfo.aspx?id=3001")[1])
        self.assertEqual((info["Hash"], info["downtype"]), (hashlib.md5(seed).hexdigest(), 1))
        for (digest, _), data in zip(items, parts):
            for text in (digest, digest.upper()):
                resp, body = self.get(self.big(3001, text))
                self.assertEqual((resp.status, body), (200, data), text)
                self.assertEqual(resp.getheader("Content-Length"), str(len(data)))

    def test_archive_of_a_single_file_game(self):
        archive = self.read_demo("files/3002.rar")
        resp, body = self.get("/api/game/DownGame.aspx?id=3002&ClientVer=1201")
        self.assertEqual((resp.status, body), (200, archive))
        # The archive is also a file of the game by its digest.
        resp, body = self.get(self.big(3002, hashlib.md5(archive).hexdigest()))
        self.assertEqual((resp.status, body), (200, archive))

    def test_ranges_of_a_part(self):
        data = self.read_demo("files/3001/" + self.DEMO_PARTS[0])
        path = self.big(3001, hashlib.md5(data).hexdigest())
        cases = [
            ("bytes=1000-", 206, data[1000:], "bytes 1000-%d/%d" % (len(data) - 1, len(data))),
            ("bytes=10-19", 206, data[10:20], "bytes 10-19/%d" % len(data)),
            ("bytes=%d-" % len(data), 416, b"", "bytes */%d" % len(data)),
        ]
        for wanted, status, body, content_range in cases:
            resp, got = self.get(path, {"Range": wanted})
            self.assertEqual((resp.status, got), (status, body), wanted)
            self.assertEqual(resp.getheader("Content-Range"), content_range, wanted)
            self.assertEqual(resp.getheader("Content-Length"), str(len(body)), wanted)

    def test_unknown_games_and_digests_are_404(self):
        part = hashlib.md5(self.read_demo("files/3001/" + self.DEMO_PARTS[0])).hexdigest()
        for path in (self.big(99, isseed=1),                  # no such game
                     self.big(99, part),                      # a digest of another game
                     self.big(3001, "0" * 32),                # no such digest
                     self.big(3001, ""),                      # a part without a digest
                     self.big(3002, isseed=1),                # a single-file game has no seed
                     "/api/game/DownGame.aspx?id=3001&ClientVer=1201",  # a game in parts has no archive
                     "/api/game/DownGame.aspx?id=99&ClientVer=1201",
                     "/api/game/DownGame.aspx?id=x&ClientVer=1201"):
            resp, _ = self.get(path)
            self.assertEqual(resp.status, 404, path)

    def test_games_added_at_run_time(self):
        with tempfile.TemporaryDirectory() as folder:
            contents = {"b.bin": b"second" * 1000, "a.bin": b"first" * 700, "c.bin": b"x"}
            for name, data in contents.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            status, game = self.add_game(9001, parts=folder, name="测试")
            self.assertEqual(status, 200)
            order = [contents[n] for n in sorted(contents)]
            self.assertEqual([(p["name"], p["hash"], p["size"]) for p in game["parts"]],
                             [(n, hashlib.md5(contents[n]).hexdigest(), len(contents[n])) for n in sorted(contents)])
            items, seed = self.seed_items(9001)
            self.assertEqual(items, [(hashlib.md5(d).hexdigest(), len(d)) for d in order])
            self.assertEqual((game["hash"], game["size"], game["downtype"]),
                             (hashlib.md5(seed).hexdigest(), sum(map(len, order)), 1))
            resp, body = self.get(self.big(9001, items[1][0]))
            self.assertEqual(body, contents["b.bin"])

            archive = os.path.join(folder, "c.bin")
            status, game = self.add_game(9002, package=archive)
            self.assertEqual((status, game["downtype"], game["parts"]), (200, 0, []))
            resp, body = self.get("/api/game/DownGame.aspx?id=9002&ClientVer=1201")
            self.assertEqual((resp.status, body), (200, b"x"))

            # Adding again replaces the game; removing it makes it unknown.
            status, game = self.add_game(9001, package=archive)
            self.assertEqual((status, game["downtype"]), (200, 0))
            self.assertEqual(self.get(self.big(9001, isseed=1))[0].status, 404)
            self.assertEqual(self.get("/__sim/removegame?id=9001")[0].status, 200)
            self.assertEqual(self.get("/__sim/removegame?id=9001")[0].status, 404)
            self.assertEqual(self.get("/api/game/GetGameInfo.aspx?id=9001")[0].status, 404)

            for params in ({"parts": os.path.join(folder, "none")}, {"parts": "relative/folder"},
                           {"package": os.path.join(folder, "none.rar")}, {}):
                status, answer = self.add_game(9003, **params)
                self.assertEqual((status, answer["ok"]), (400, False), params)
            self.get("/__sim/removegame?id=9002")

    def test_large_files_are_streamed(self):
        size = 200 * 1024 * 1024
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "big.bin")
            with open(path, "wb") as f:
                f.truncate(size)
                f.seek(size // 2)
                f.write(b"middle")
            status, game = self.add_game(9010, parts=folder)
            self.assertEqual(status, 200)
            digest = game["parts"][0]["hash"]
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                conn.request("GET", self.big(9010, digest))
                resp = conn.getresponse()
                self.assertEqual(resp.getheader("Content-Length"), str(size))
                md5, total = hashlib.md5(), 0
                for piece in iter(lambda: resp.read(1 << 20), b""):
                    md5.update(piece)
                    total += len(piece)
            finally:
                conn.close()
            self.assertEqual((total, md5.hexdigest()), (size, digest))
            resp, body = self.get(self.big(9010, digest), {"Range": "bytes=%d-%d" % (size // 2, size // 2 + 5)})
            self.assertEqual((resp.status, body), (206, b"middle"))
            # Neither hashing nor serving held the file in memory.
            with open("/proc/%d/status" % self.proc.pid) as f:
                peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
            self.assertLess(peak_kib, size // 1024 // 2)
            self.get("/__sim/removegame?id=9010")

    def test_switches_on_downloads(self):
        first, second = (self.read_demo("files/3001/" + name) for name in self.DEMO_PARTS[:2])
        d1, d2 = hashlib.md5(first).hexdigest(), hashlib.md5(second).hexdigest()
        page = "/api/game/DownBigGame.aspx"

        # A cut reply of one part (named by its digest), then the rest by a range.
        self.switch(page, "drop", after=1000, **{"q.hash": d2.upper()})
        resp, body = self.get(self.big(3001, d1))
        self.assertEqual(body, first)  # the other part is not switched
        resp, body = self.get(self.big(3001, d2))
        self.assertEqual((resp.getheader("Content-Length"), body), (str(len(second)), second[:1000]))
        self.get("/__sim/clear")
        resp, rest = self.get(self.big(3001, d2), {"Range": "bytes=1000-"})
        self.assertEqual((resp.status, body + rest), (206, second))

        # A server failure for the next request only.
        self.switch(page, "error", code=500, times=1)
        self.assertEqual(self.get(self.big(3001, isseed=1))[0].status, 500)
        self.assertEqual(self.get(self.big(3001, isseed=1))[0].status, 200)

        # Rules with different conditions live side by side on one page.
        self.switch(page, "error", code=503, **{"q.isseed": "1"})
        self.switch(page, "trickle", chunk=1000, interval=10, **{"q.hash": d1})
        self.assertEqual(self.get(self.big(3001, isseed=1))[0].status, 503)
        self.assertEqual(self.get(self.big(3001, d1))[1], first)
        self.switch(page, "range416", **{"q.hash": d1})  # replaces the trickle rule of d1
        self.assertEqual(self.get(self.big(3001, d1), {"Range": "bytes=5-"})[0].status, 416)
        self.assertEqual(self.get("/api/game/DownGame.aspx?id=3002&ClientVer=1201")[0].status, 200)


if __name__ == "__main__":
    unittest.main()


class PortTakenTest(unittest.TestCase):
    """A second simulator on a taken HTTP port: one line, no traceback."""

    def start(self, port, *extra):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        ready = os.path.join(tmp.name, "ready.json")
        proc = subprocess.Popen(
            [sys.executable, "-B", os.path.join(HERE, "maker_sim.py"), "--host", "127.0.0.1", "--port", str(port),
             "--data", os.path.join(HERE, "demo"), "--ready-file", ready, *extra],
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stderr.close()))
        deadline = time.monotonic() + START_DEADLINE
        while not os.path.exists(ready) and proc.poll() is None:
            if time.monotonic() > deadline:
                self.fail("the simulator neither started nor ended")
            time.sleep(0.05)
        if proc.poll() is not None:
            return proc, None
        with open(ready) as f:
            return proc, json.load(f)["http"]

    def test_a_taken_port_ends_in_one_line_or_falls_back_with_one(self):
        _, port = self.start(0)
        refused, none = self.start(port)
        self.assertIsNone(none)
        self.assertEqual(refused.wait(10), 2)
        lines = refused.stderr.read().strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("%d" % port, lines[0])
        self.assertNotIn("Traceback", lines[0])

        fallback, other = self.start(port, "--port-fallback")
        self.assertIsNotNone(other)
        self.assertNotEqual(other, port)
        fallback.terminate()
        fallback.wait(10)
        text = fallback.stderr.read()
        self.assertNotIn("Traceback", text)
        said = [line for line in text.splitlines() if "in use" in line]
        self.assertEqual(len(said), 1, text)
        self.assertIn("port %d is in use" % port, said[0])
        self.assertIn("port %d instead" % other, said[0])


class AckTablesTest(unittest.TestCase):
    """The ACK servers over UDP and over TCP hand out the same routes: a client
    that reaches only the TCP one still finds its search servers."""

    def groups_of(self, reply):
        import struct
        import zlib
        data = zlib.decompress(reply)
        at = 2 + 4 + 4
        (recommended,) = struct.unpack_from("<H", data, at)
        at += 2 + 3 * recommended
        (count,) = struct.unpack_from("<H", data, at)
        at += 2
        groups = {}
        for _ in range(count):
            number, lists = struct.unpack_from("<HB", data, at)
            at += 3
            servers = []
            for _ in range(lists):
                (n,) = struct.unpack_from("<B", data, at)
                at += 1
                for _ in range(n):
                    servers.append("%d.%d.%d.%d" % tuple(data[at:at + 4]))
                    at += 14
            groups[number] = servers
        return groups

    def test_both_kinds_name_the_search_servers(self):
        import socket
        import struct
        import ack_server
        import tcp_server
        with tempfile.TemporaryDirectory() as tmp:
            ready = os.path.join(tmp, "ready.json")
            proc = subprocess.Popen(
                [sys.executable, "-B", os.path.join(HERE, "maker_sim.py"), "--host", "127.0.0.1", "--port", "0",
                 "--data", os.path.join(HERE, "demo"), "--ready-file", ready,
                 "--udp-ack", "127.0.0.1:0", "--tcp-ack", "127.0.0.1:0", "--udp-search", "127.0.0.7:0"],
                stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + START_DEADLINE
                while not os.path.exists(ready):
                    self.assertTrue(time.monotonic() < deadline and proc.poll() is None, "the simulator did not start")
                    time.sleep(0.05)
                with open(ready) as f:
                    ports = json.load(f)
                request = struct.pack("<HIII", 9, 0, 6400, 0)

                host, port = ports["udp_ack"][0].split(":")
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.settimeout(5)
                    s.sendto(ack_server.encode_packet(101, 77, 5, request), (host, int(port)))
                    udp = ack_server.decode_packet(s.recv(65536))
                host, port = ports["tcp_ack"][0].split(":")
                conn = http.client.HTTPConnection(host, int(port), timeout=5)
                conn.request("POST", "/", body=tcp_server.encode_frame(1, request))
                tcp = tcp_server.decode_frame(conn.getresponse().read())
                conn.close()
            finally:
                proc.terminate()
                proc.wait(10)
        self.assertIsNotNone(udp)
        self.assertIsNotNone(tcp)
        udp_groups = self.groups_of(udp[3])
        tcp_groups = self.groups_of(tcp[1])
        self.assertEqual(udp_groups.get(18), ["127.0.0.7"])
        self.assertEqual(tcp_groups.get(18), ["127.0.0.7"])
