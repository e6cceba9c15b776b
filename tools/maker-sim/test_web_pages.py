"""Self-test of the web pages (web_pages.py): the login page and its session
cookie, the login check and the logout, the game centre, the test pages
that call the page bridge, the records, and the untrusted second address of
maker_sim.py."""

import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import quote, urlencode

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import catalogue  # noqa: E402
import client_services  # noqa: E402
import http_api  # noqa: E402
import web_pages  # noqa: E402

KEY = bytes.fromhex("3A91C47E0B5DF268")
IV = bytes.fromhex("D407B93E5C1AF826")
START_DEADLINE = 20


def fetch(port, method, path, body=None, headers=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


def calls_of(page, cmd):
    """The parameters (JSON texts) of the page's calls of a command."""
    found = []
    for m in re.finditer(r"__call\(%d, (\"(?:[^\"\\]|\\.)*\")\)" % cmd, page):
        found.append(json.loads(json.loads(m.group(1))))
    return found


class WebPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_api.start("127.0.0.1", 0, catalogue.Catalogue(os.path.join(HERE, "demo")), KEY, IV)
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.get("/__sim/clear")
        self.get("/__sim/weblog?clear=1")

    def get(self, path, headers=None):
        return fetch(self.port, "GET", path, headers=headers)

    def post(self, path, fields, headers=None):
        headers = dict(headers or {})
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        return fetch(self.port, "POST", path, urlencode(fields), headers)

    def test_login_sets_a_session_that_the_login_check_and_the_logout_use(self):
        status, headers, page = self.get(web_pages.LOGIN_PATH)
        self.assertEqual(status, 200)
        self.assertIn("<title>用户登录</title>", page)
        self.assertNotIn("Set-Cookie", headers)
        self.assertEqual(calls_of(page, 104), [{"title": "用户登录"}])
        self.assertEqual(calls_of(page, 101), [])

        status, headers, page = self.post(web_pages.LOGIN_PATH, {"username": "Player", "password": "pw"})
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"]
        self.assertTrue(cookie.startswith("LodraSession="), cookie)
        self.assertIn("HttpOnly", cookie)
        token = cookie.split(";")[0].split("=", 1)[1]
        self.assertEqual(calls_of(page, 101),
                         [{"token": token, "uname": "Player", "uid": client_services.stable_id("Player")}])
        # The password went in the body, not into the request log.
        log = json.loads(self.get("/__sim/log")[2])["requests"]
        self.assertFalse(any("pw" in (r["query"] or "") for r in log))

        with_cookie = {"Cookie": "other=1; LodraSession=" + token}
        _, _, page = self.get(web_pages.LOGIN_CHECK_PATH, with_cookie)
        self.assertEqual([c["token"] for c in calls_of(page, 101)], [token])
        _, _, page = self.get(web_pages.LOGIN_CHECK_PATH)
        self.assertEqual(calls_of(page, 101), [])

        _, headers, _ = self.get(web_pages.LOGOUT_PATH, with_cookie)
        self.assertIn("Max-Age=0", headers["Set-Cookie"])
        _, _, page = self.get(web_pages.LOGIN_CHECK_PATH, with_cookie)
        self.assertEqual(calls_of(page, 101), [])

    def test_a_wrong_password_gets_the_form_again_and_no_cookie(self):
        self.get("/__sim/account?username=known&password=right&varloid=77")
        status, headers, page = self.post(web_pages.LOGIN_PATH, {"username": "known", "password": "wrong"})
        self.assertEqual(status, 200)
        self.assertNotIn("Set-Cookie", headers)
        self.assertIn("用户名或密码错误", page)
        self.assertEqual(calls_of(page, 101), [])
        _, _, page = self.post(web_pages.LOGIN_PATH, {"username": "known", "password": "right"})
        self.assertEqual([c["uid"] for c in calls_of(page, 101)], [77])

    def test_the_game_centre_lists_the_games_with_their_page_calls(self):
        status, _, page = self.get("/minihome/?version=1201")
        self.assertEqual(status, 200)
        self.assertIn("<title>游戏中心</title>", page)
        self.assertIn(web_pages.GAME_CENTRE_BAND, page)
        cat = catalogue.Catalogue(os.path.join(HERE, "demo"))
        for game in cat.all_games():
            self.assertIn(">%s<" % game.name, page)
        self.assertIn("__call(103, ", page)
        self.assertIn("__call(108, ", page)
        self.assertIn('onload="__ready()"', page)
        # The failure switch works on it like on any page.
        self.get("/__sim/set?path=/minihome/&mode=error&code=503")
        self.assertEqual(self.get("/minihome/?version=1201")[0], 503)

    def test_test_pages_call_each_command(self):
        base = "http://127.0.0.1:%d" % self.port
        for cmd in range(101, 110):
            status, _, page = self.get("%s?cmd=%d" % (web_pages.WEBCALL_PATH, cmd))
            self.assertEqual(status, 200, cmd)
            self.assertIn("__call(%d, " % cmd, page)
            self.assertIn("__ready()", page)
            sample = web_pages.DEFAULT_PARAMS[cmd]
            if sample is not None:
                self.assertEqual(calls_of(page, cmd), [web_pages.with_base(sample, base)], cmd)
        _, _, page = self.get("%s?cmd=102&param=%s" % (web_pages.WEBCALL_PATH, quote('{"id":5}')))
        self.assertEqual(calls_of(page, 102), [{"id": 5}])
        _, _, page = self.get(web_pages.WEBCALL_PATH + "?cmd=104&early=1&iframe=1&ready=0")
        head = page.split("</head>")[0]
        self.assertIn("window.external.GetVersion()", head)
        self.assertIn('<iframe src="/__sim/webframe">', page)
        self.assertNotIn("__ready()", page.split("function __loaded()")[1])
        _, _, page = self.get(web_pages.WEBCALL_PATH + "?cmd=104&early=1&hostile=1")
        head = page.split("</head>")[0]
        # The traps come before the page's first call.
        self.assertLess(head.index("var __hostile"), head.index("__call(104, JSON.stringify"))
        self.assertNotIn("var __hostile", self.get(web_pages.WEBCALL_PATH + "?cmd=104&early=1")[2])
        self.assertEqual(self.get(web_pages.WEBCALL_PATH + "?cmd=x")[0], 400)
        _, _, frame = self.get(web_pages.WEBFRAME_PATH)
        self.assertIn("__record('frame'", frame)

    def test_records_of_the_pages(self):
        self.get(web_pages.RECORD_PATH + "?kind=downloadinfo&state=1&speed=2.5&percent=50")
        records = json.loads(self.get("/__sim/weblog?clear=1")[2])["records"]
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["kind"], "downloadinfo")
        self.assertEqual(records[0]["fields"], {"state": "1", "speed": "2.5", "percent": "50"})
        self.assertEqual(records[0]["host"], "127.0.0.1:%d" % self.port)
        self.assertEqual(json.loads(self.get("/__sim/weblog")[2])["records"], [])
        self.assertIn("function DownloadInfo(State, Speed, Percent)", self.get("/minihome/")[2])


class UntrustedAddressTest(unittest.TestCase):
    """maker_sim.py with --untrusted-http serves the same pages on 127.0.0.2."""

    def test_the_second_address_serves_the_pages_and_shares_the_records(self):
        with tempfile.TemporaryDirectory() as tmp:
            ready = os.path.join(tmp, "ready.json")
            proc = subprocess.Popen(
                [sys.executable, "-B", os.path.join(HERE, "maker_sim.py"), "--port", "0", "--data",
                 os.path.join(HERE, "demo"), "--ready-file", ready, "--untrusted-http", "127.0.0.2:0"],
                stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + START_DEADLINE
                while not os.path.exists(ready):
                    self.assertLess(time.monotonic(), deadline, "the simulator did not start")
                    self.assertIsNone(proc.poll(), "the simulator ended")
                    time.sleep(0.05)
                with open(ready) as f:
                    info = json.load(f)
                host, port = info["untrusted_http"].rsplit(":", 1)
                self.assertEqual(host, "127.0.0.2")
                web = json.loads(fetch(info["http"], "GET", "/__sim/web")[2])
                self.assertEqual(web["untrusted"], "http://127.0.0.2:%s" % port)
                status, _, page = fetch(int(port), "GET", web_pages.WEBCALL_PATH + "?cmd=102", host="127.0.0.2")
                self.assertEqual(status, 200)
                self.assertIn("__call(102, ", page)
                fetch(int(port), "GET", web_pages.RECORD_PATH + "?kind=frame", host="127.0.0.2")
                records = json.loads(fetch(info["http"], "GET", "/__sim/weblog")[2])["records"]
                self.assertEqual([r["host"] for r in records], ["127.0.0.2:%s" % port])
            finally:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)


if __name__ == "__main__":
    unittest.main()
