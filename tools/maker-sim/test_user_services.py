"""Self-test of the user's services (user_services.py): the favourites store
per user and token with its one-time answers, the list of local games, and
the handler function LoginWebGame with the client's DES text encryption."""

import hashlib
import http.client
import json
import os
import sys
import unittest
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import catalogue  # noqa: E402
import des_codec  # noqa: E402
import http_api  # noqa: E402
import xml.etree.ElementTree as ET  # noqa: E402

KEY = bytes.fromhex("3A91C47E0B5DF268")
IV = bytes.fromhex("D407B93E5C1AF826")


def fetch(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


class UserServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_api.start("127.0.0.1", 0, catalogue.Catalogue(os.path.join(HERE, "demo")), KEY, IV)
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def get(self, path):
        return fetch(self.port, "GET", path)

    def get_json(self, path):
        return json.loads(self.get(path)[2])

    def put(self, uid, token, mode, ids):
        body = json.dumps({"Code": mode, "GameIDs": ids}).encode("gbk")
        return json.loads(fetch(self.port, "POST", "/api/game/UserFavorite.aspx?UserID=%d&token=%s&ClientVer=1201"
                                % (uid, quote(token)), body)[2])

    def download(self, uid, token):
        return self.get_json("/api/game/UserFavoriteGet.aspx?UserID=%d&Token=%s&ClientVer=1201" % (uid, quote(token)))

    def test_favourites_are_kept_per_user_and_token(self):
        self.assertEqual(self.download(7, "t&1"), {"Code": 0, "GameIDs": []})
        self.assertEqual(self.put(7, "t&1", 1, "1001,2001")["Code"], 1)
        self.assertEqual(self.put(7, "t&1", 1, "2001,1002")["Code"], 1)
        reply = self.download(7, "t&1")
        self.assertEqual(reply["Code"], 1)
        self.assertEqual([g["gameid"] for g in reply["GameIDs"]], [1001, 2001, 1002])
        flash = reply["GameIDs"][1]
        self.assertEqual(flash["type"], 1)
        self.assertEqual(len(flash["hash"]), 32)
        self.assertTrue(reply["GameIDs"][0]["gameurl"].startswith("http://127.0.0.1:%d/" % self.port))
        # Another token of the same user has a store of its own.
        self.assertEqual(self.download(7, "other")["Code"], 0)
        self.assertEqual(self.put(7, "t&1", 2, "")["Code"], 1)
        self.assertEqual(self.download(7, "t&1")["Code"], 0)
        # Without a user or token: an error code; a body that does not read: another.
        self.assertEqual(self.download(0, "t")["Code"], -1)
        self.assertEqual(self.put(7, "", 1, "1")["Code"], -1)
        self.assertEqual(json.loads(fetch(self.port, "POST", "/api/game/UserFavorite.aspx?UserID=7&token=x",
                                          b"not json")[2])["Code"], -2)

    def test_control_page_sets_the_store_and_one_answer(self):
        self.assertEqual(self.get_json("/__sim/favorites?uid=9&token=k&ids=2001,3001")["ids"], [2001, 3001])
        self.get_json("/__sim/favorites?uid=9&token=k&answer=%s" % quote('{"Code": 1}'))
        self.assertEqual(self.download(9, "k"), {"Code": 1})
        self.assertEqual([g["gameid"] for g in self.download(9, "k")["GameIDs"]], [2001, 3001])
        self.assertEqual(self.get("/__sim/favorites?uid=x")[0], 400)

    def test_local_game_list(self):
        status, _, text = self.get("/api/game/GetLocalGameList.aspx?version=0")
        self.assertEqual(status, 200)
        root = ET.fromstring(text.encode("utf-8"))
        self.assertEqual(root.get("version"), "1")
        self.assertEqual([a.get("exe") for a in root.iter("app")], ["MineMaster.exe"])
        apps = [{"name": "甲", "id": 41, "exe": "a.exe"}, {"name": "乙", "id": 42, "exe": "b.exe"}]
        self.get_json("/__sim/localgames?version=3&apps=" + quote(json.dumps(apps)))
        root = ET.fromstring(self.get("/api/game/GetLocalGameList.aspx?version=1")[2].encode("utf-8"))
        self.assertEqual(root.get("version"), "3")
        self.assertEqual([(a.get("name"), a.get("id")) for a in root.iter("app")], [("甲", "41"), ("乙", "42")])
        self.get_json("/__sim/localgames")

    def login_web_game(self, plain):
        data = des_codec.encrypt(plain.encode("utf-8"), KEY, IV)
        md5 = hashlib.md5(data.encode("ascii")).hexdigest()
        return self.get("/api/game/Handler.ashx?fun=LoginWebGame&data=%s&md5=%s&clientver=1201" % (data, md5))

    def test_login_web_game_signs_in_and_goes_on_to_the_game(self):
        self.get("/__sim/weblog?clear=1")
        self.get("/__sim/account?username=a%26b&password=p%3Dq%20r&varloid=55")
        # The client encodes '&', '=', '%', '#', '+' and blanks in its values.
        status, headers, page = self.login_web_game("username=a%26b&password=p%3Dq%20r&gameid=1001")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Set-Cookie"].startswith("LodraSession="))
        self.assertIn('http-equiv="refresh"', page)
        self.assertIn("/webgames/1001/", page)
        _, headers, page = self.login_web_game("username=a%26b&password=wrong&gameid=1001")
        self.assertNotIn("Set-Cookie", headers)
        self.assertIn("用户名或密码错误", page)
        records = self.get_json("/__sim/weblog?clear=1")["records"]
        self.assertEqual([(r["fields"]["username"], r["fields"]["ok"]) for r in records],
                         [("a&b", True), ("a&b", False)])
        # The password stays out of the request log.
        log = self.get_json("/__sim/log")["requests"]
        self.assertFalse(any(r["query"] and "data=" in r["query"] and "<hidden>" not in r["query"]
                             for r in log if r["path"] == "/api/game/Handler.ashx"))


if __name__ == "__main__":
    unittest.main()
