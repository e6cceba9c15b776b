"""Self-test of a game's download page ("/api/game/DownGameInfo.aspx" of
web_pages.py): what it serves for a game of the catalogue and for an unknown
id, the plan of the buttons it presses by itself ("/__sim/downinfo"), the
page that hands a game to the browser bridge's scheme ("/__sim/bridge"), and,
under Node.js when the machine has it, its script: the states the client
reports are shown and recorded in the order they came, and the buttons make
page commands 106 and 107 with the game's id and hash."""

import html
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from urllib.parse import unquote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import catalogue  # noqa: E402
import http_api  # noqa: E402
import web_pages  # noqa: E402

KEY = bytes.fromhex("3A91C47E0B5DF268")
IV = bytes.fromhex("D407B93E5C1AF826")
NODE = shutil.which("node") or shutil.which("nodejs")

# Runs a page's script with a stand-in for the client's page bridge and the
# browser: the page's own functions are called as the client calls them, and
# what the page asks of the bridge and records comes out as JSON.
NODE_HARNESS = r"""
const fs = require('fs');
const vm = require('vm');
const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = {calls: [], ready: [], records: []};
const elements = {};
function element(id) {
  if (!elements[id]) elements[id] = {id: id, textContent: '', style: {}, children: [],
                                      appendChild(c) { this.children.push(c); }};
  return elements[id];
}
let pending = [];
class XMLHttpRequest {
  open(method, url) { this.url = url; }
  send() { pending.push(this); }
}
const sandbox = {
  window: {external: {DoWebCall: (cmd, param, extra) => out.calls.push([cmd, param, extra]),
                      ReadyNotify: (r) => out.ready.push(r)}},
  document: {getElementById: element, createElement: () => ({textContent: ''})},
  location: {pathname: input.path},
  XMLHttpRequest: XMLHttpRequest, JSON: JSON, Math: Math, String: String,
};
vm.createContext(sandbox);
vm.runInContext(input.script, sandbox);
vm.runInContext(input.onload, sandbox);
for (const step of input.steps) {
  if (step.length === 3) vm.runInContext('DownloadInfo(' + step.join(',') + ')', sandbox);
  else vm.runInContext(step[0] + '()', sandbox);
  // One record at a time is on its way: the next goes when it has been answered.
  out.inflight = Math.max(out.inflight || 0, pending.length);
  while (pending.length) {
    const x = pending.shift();
    out.records.push(decodeURIComponent(x.url.split('?')[1]));
    x.onloadend();
  }
}
out.state = element('state').textContent;
out.percent = element('percent').textContent;
out.history = element('history').children.map((c) => c.textContent);
process.stdout.write(JSON.stringify(out));
"""


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


def page_script(page):
    return "\n".join(re.findall(r"<script>(.*?)</script>", page, re.S))


class DownloadPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalogue = catalogue.Catalogue(os.path.join(HERE, "demo"))
        cls.server = http_api.start("127.0.0.1", 0, cls.catalogue, KEY, IV)
        cls.port = cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        for gid in (3001, 3002):
            fetch(self.port, "/__sim/downinfo?id=%d" % gid)

    def run_page(self, page, steps):
        data = {"script": page_script(page), "onload": "__loaded()", "path": "/api/game/DownGameInfo.aspx",
                "steps": steps}
        done = subprocess.run([NODE, "-e", NODE_HARNESS], input=json.dumps(data), capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_the_page_of_a_game_and_of_an_unknown_id(self):
        status, page = fetch(self.port, "/api/game/DownGameInfo.aspx?id=3001&ClientVer=1201")
        self.assertEqual(status, 200)
        game = self.catalogue.find(3001)
        self.assertIn(">%s</h1>" % game.name, page)
        self.assertIn('var __game = {"id": 3001, "hash": "%s"}' % game.hash, page)
        self.assertEqual(len(game.hash), 32)
        for button in ("stop", "delete"):
            self.assertIn('<button id="%s"' % button, page)
        # Paths are matched without regard to case, as the API's are.
        status, _ = fetch(self.port, "/API/Game/downgameinfo.ASPX?id=3002&ClientVer=1201")
        self.assertEqual(status, 200)
        for query in ("id=999999", "id=abc", ""):
            status, page = fetch(self.port, "/api/game/DownGameInfo.aspx?" + query)
            self.assertEqual(status, 404, query)
            self.assertNotIn("<button", page)

    def test_plans(self):
        status, body = fetch(self.port, "/__sim/downinfo?id=3001&plan=1:stop,0:delete")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"ok": True, "id": 3001, "plan": [[1, "stop"], [0, "delete"]]})
        _, page = fetch(self.port, "/api/game/DownGameInfo.aspx?id=3001")
        self.assertIn('__plan = [[1, "stop"], [0, "delete"]]', page)
        _, other = fetch(self.port, "/api/game/DownGameInfo.aspx?id=3002")
        self.assertIn("__plan = []", other)
        for bad in ("1:pause", "x:stop", "1"):
            status, body = fetch(self.port, "/__sim/downinfo?id=3001&plan=" + bad)
            self.assertEqual(status, 400, bad)
            self.assertFalse(json.loads(body)["ok"])
        fetch(self.port, "/__sim/downinfo?id=3001")
        _, page = fetch(self.port, "/api/game/DownGameInfo.aspx?id=3001")
        self.assertIn("__plan = []", page)

    @unittest.skipUnless(NODE, "Node.js is not installed")
    def test_the_script_shows_records_and_presses_in_order(self):
        fetch(self.port, "/__sim/downinfo?id=3001&plan=1:stop,0:delete")
        _, page = fetch(self.port, "/api/game/DownGameInfo.aspx?id=3001")
        game = self.catalogue.find(3001)
        out = self.run_page(page, [[3, 0, 0], [1, 2048, 12.5], [1, 4096, 40], [0, 0, 40], [4, 0, 0],
                                   ["StopDownload"]])
        self.assertEqual(out["ready"], [True])
        request = json.dumps({"id": 3001, "hash": game.hash}, separators=(",", ":"))
        # Pressed once each, in the plan's order, and by hand again.
        self.assertEqual(out["calls"], [[106, request, ""], [107, request, ""], [106, request, ""]])
        self.assertEqual(out["inflight"], 1)
        kinds = [(r.split("&")[0], dict(p.split("=", 1) for p in r.split("&")[1:])) for r in out["records"]]
        seen = [(k, f.get("state", f.get("button"))) for k, f in kinds]
        self.assertEqual(seen, [("kind=loaded", None), ("kind=downloadinfo", "3"), ("kind=downloadinfo", "1"), ("kind=press", "stop"),
                                ("kind=downloadinfo", "1"), ("kind=downloadinfo", "0"), ("kind=press", "delete"),
                                ("kind=downloadinfo", "4"), ("kind=press", "stop")])
        self.assertEqual(kinds[0][1], {"id": "3001"})
        self.assertEqual(kinds[2][1], {"page": "/api/game/DownGameInfo.aspx", "state": "1", "speed": "2048",
                                       "percent": "12.5"})
        self.assertEqual(out["state"], web_pages.DOWNLOAD_STATE_TEXTS[4])
        self.assertEqual(out["history"][:3], ["开始下载 0%", "正在下载 13%", "正在下载 40%"])

    def test_the_bridge_page_hands_the_game_over_by_the_scheme(self):
        game = self.catalogue.find(1001)
        base = "http://127.0.0.1:%d" % self.port
        for addresses, url in (("", base + "/webgames/1001/index.html"),
                               ("&addresses=other", web_pages.OTHER_ADDRESS + "1001/")):
            status, page = fetch(self.port, "/__sim/bridge?id=1001" + addresses)
            self.assertEqual(status, 200)
            href = html.unescape(re.search(r'<a id="play" href="([^"]*)"', page).group(1))
            self.assertTrue(href.startswith("lodra-game:%7B"), href)
            request = json.loads(unquote(href[len("lodra-game:"):]))
            self.assertEqual((request["id"], request["name"], request["url"]), (1001, game.name, url))
            self.assertIn("location.href = %s;" % json.dumps(href), page)
        _, page = fetch(self.port, "/__sim/bridge?id=1001&auto=0")
        self.assertNotIn("location.href", page)
        for query in ("id=999999", "id=x"):
            self.assertEqual(fetch(self.port, "/__sim/bridge?" + query)[0], 404, query)

    @unittest.skipUnless(NODE, "Node.js is not installed")
    def test_a_state_the_page_has_no_text_for(self):
        _, page = fetch(self.port, "/api/game/DownGameInfo.aspx?id=3002")
        out = self.run_page(page, [[42, 0, 0]])
        self.assertEqual(out["calls"], [])
        self.assertEqual(out["state"], "状态 42")


if __name__ == "__main__":
    unittest.main()
