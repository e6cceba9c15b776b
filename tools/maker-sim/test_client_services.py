"""Self-test of the statistics, install and upgrade services and of the
handler functions CheckUser and GetGameList, against an API server started
in this process on 127.0.0.1."""

import hashlib
import http.client
import json
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import catalogue  # noqa: E402
import client_services  # noqa: E402
import des_codec  # noqa: E402
import http_api  # noqa: E402

KEY = bytes.fromhex("3A91C47E0B5DF268")
IV = bytes.fromhex("D407B93E5C1AF826")


class ServicesCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_api.start("127.0.0.1", 0, catalogue.Catalogue(os.path.join(HERE, "demo")), KEY, IV)
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.get("/__sim/stats?clear=1")
        self.get("/__sim/upgrade?clear=1")
        self.get("/__sim/install?salt=%s&servertime=" % client_services.DEFAULT_INSTALL_SALT)

    def get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def json(self, path):
        status, body = self.get(path)
        return status, json.loads(body.decode("utf-8"))

    def handler(self, fun, plain):
        data = des_codec.encrypt(plain.encode("utf-8"), KEY, IV)
        md5 = hashlib.md5(data.encode("ascii")).hexdigest()
        return self.json("/api/game/Handler.ashx?fun=%s&data=%s&md5=%s&clientver=1201" % (fun, data, md5))

    def install_report(self, fields, salt=client_services.DEFAULT_INSTALL_SALT):
        values = dict(fields)
        values["md5"] = client_services.install_digest(values, salt)
        content = "&".join("%s=%s" % (k, values[k]) for k in client_services.INSTALL_FIELDS + ("md5",))
        return self.get("/Instal2010.aspx?content=" + des_codec.encrypt(content.encode("gbk"), KEY, IV))


class StatisticsTest(ServicesCase):
    def test_events_are_recorded_with_their_extra_text_deciphered(self):
        status, _ = self.get("/get/?t=2&id=48&sub=&v=1&ex=mid%3dabc%26chl%3d1003&md5=")
        self.assertEqual(status, 200)
        _, stats = self.json("/__sim/stats?clear=1")
        self.assertEqual(len(stats["events"]), 1)
        event = stats["events"][0]
        self.assertEqual((event["t"], event["id"], event["sub"]), ("2", "48", ""))
        self.assertEqual(event["ex_pairs"], {"mid": "abc", "chl": "1003"})
        self.assertEqual(self.json("/__sim/stats")[1]["events"], [])

    def test_an_event_encoded_once_reads_the_same_and_keeps_its_agent(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/get/?t=5&id=52&sub=61&v=1&ex=mid%3dm%26gameid%3d1001%26chl%3d3&md5=",
                         headers={"User-Agent": "Lodra*ZAV*"})
            self.assertEqual(conn.getresponse().read(), b"1")
        finally:
            conn.close()
        event = self.json("/__sim/stats?clear=1")[1]["events"][0]
        self.assertEqual((event["id"], event["sub"], event["user_agent"]), ("52", "61", "Lodra*ZAV*"))
        self.assertEqual(event["ex_pairs"], {"mid": "m", "gameid": "1001", "chl": "3"})

    def test_install_reports_are_deciphered_and_their_digest_checked(self):
        fields = dict(zip(client_services.INSTALL_FIELDS,
                          ["1201", "1", "1003", "0", "2", "5", "1", "00-11-22-33-44-55, 66-77-88-99-AA-BB",
                           "{G}", "CPU", "HD", "2024-03-20 15:30:00", "2024-03-15 08:00:00"]))
        self.assertEqual(self.install_report(fields), (200, b"1"))
        self.assertEqual(self.install_report(fields, salt="wrongsalt!"), (200, b"0"))
        self.assertEqual(self.get("/Instal2010.aspx?content=ABC")[1], b"0")
        installs = self.json("/__sim/stats")[1]["installs"]
        self.assertEqual([i["ok"] for i in installs], [True, False, False])
        self.assertEqual(installs[0]["fields"]["mac"], "00-11-22-33-44-55, 66-77-88-99-AA-BB")
        self.assertEqual(installs[0]["fields"]["NewInstallTime"], "2024-03-15 08:00:00")

        self.get("/__sim/install?salt=OtherSalt1")
        self.assertEqual(self.install_report(fields, salt="OtherSalt1"), (200, b"1"))

    def test_server_date_is_now_or_the_one_set(self):
        status, body = self.get("/GetServerTime.aspx")
        self.assertEqual(status, 200)
        self.assertRegex(body.decode(), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.get("/__sim/install?servertime=" + quote("2024-01-02 03:04:05"))
        self.assertEqual(self.get("/GetServerTime.aspx")[1], b"2024-01-02 03:04:05")


class UpgradeTest(ServicesCase):
    def test_nothing_newer_until_a_package_is_set(self):
        _, answer = self.json("/api/update/CheckUpgrade.aspx?version=1201")
        self.assertEqual(answer["version"], 1201)
        self.assertEqual(self.get(client_services.UPGRADE_PACKAGE_PATH)[0], 404)

        with tempfile.TemporaryDirectory() as tmp:
            package = os.path.join(tmp, "setup.bin")
            data = bytes(range(256)) * 40
            with open(package, "wb") as f:
                f.write(data)
            status, reply = self.json("/__sim/upgrade?version=1300&description=new&package=" + quote(package))
            self.assertEqual(status, 200, reply)
            _, answer = self.json("/api/update/CheckUpgrade.aspx?version=1201")
            self.assertEqual(answer["version"], 1300)
            self.assertEqual(answer["hash"], hashlib.md5(data).hexdigest())
            self.assertEqual(answer["size"], len(data))
            self.assertEqual(answer["url"], "http://127.0.0.1:%d%s" % (self.port, client_services.UPGRADE_PACKAGE_PATH))
            self.assertEqual(self.get(client_services.UPGRADE_PACKAGE_PATH), (200, data))

            # An announcement that does not fit its bytes, for the client's checks.
            self.json("/__sim/upgrade?version=1301&hash=%s&package=%s" % ("0" * 31 + "1", quote(package)))
            self.assertEqual(self.json("/api/update/CheckUpgrade.aspx?version=1201")[1]["hash"], "0" * 31 + "1")
        self.assertEqual(self.json("/__sim/upgrade?version=x")[0], 400)


class HandlerFunctionsTest(ServicesCase):
    def test_check_user(self):
        self.get("/__sim/account?username=Alice&password=secret&varloid=77")
        self.get("/__sim/account?username=bob&password=pw&varloid=5&answer=someone")
        _, ok = self.handler("CheckUser", "username=alice&password=secret")
        self.assertEqual((ok["username"], ok["varloid"]), ("Alice", 77))
        self.assertEqual(self.handler("CheckUser", "username=Alice&password=nope")[1]["Code"], 1)
        self.assertEqual(self.handler("CheckUser", "username=bob&password=pw")[1]["username"], "someone")
        _, demo = self.handler("CheckUser", "username=%E5%BC%A0%E4%B8%89&password=x")
        self.assertEqual(demo["username"], "张三")
        self.assertGreater(demo["varloid"], 0)

    def test_check_user_data_is_never_logged(self):
        self.get("/__sim/log?clear=1")
        self.handler("CheckUser", "username=alice&password=topsecret")
        _, log = self.json("/__sim/log")
        entry = [e for e in log["requests"] if e["path"].lower() == "/api/game/handler.ashx"][-1]
        self.assertIn("data=%s" % http_api.HIDDEN_VALUE, entry["query"])
        self.assertNotIn(des_codec.encrypt(b"username=alice&password=topsecret", KEY, IV), entry["query"])

    def test_game_list_with_a_plain_query(self):
        status, body = self.get("/api/game/Handler.ashx?fun=GetGameList&version=3&clientver=1201")
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertEqual(root.get("version"), "3")
        self.assertRegex(root.get("updatetime"), r"^\d{4}-\d{1,2}-\d{1,2}$")
        games = {int(g.get("id")): g for g in root}
        self.assertIn(1001, games)
        servers = [int(s.get("gameid")) for s in games[1001]]
        self.assertEqual(servers, [1001])


if __name__ == "__main__":
    unittest.main()
