"""Self-test of the advertising lines ("api/ad/DownADLink2.aspx"): made from
the demo catalogue, or a catalogue folder's own "adlinks.xml"."""

import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ad_links  # noqa: E402
import catalogue  # noqa: E402
from test_maker_sim import SimulatorCase  # noqa: E402


class AdLinesTest(unittest.TestCase):
    def test_lines_of_the_demo_catalogue(self):
        cat = catalogue.Catalogue(os.path.join(HERE, "demo"))
        root = ET.fromstring(ad_links.ad_lines_xml(cat, "http://sim"))
        self.assertEqual(root.tag, "adlink")
        lines = root.findall("line")
        recommended = [g for g in cat.all_games() if g.recommended]
        self.assertEqual(len(lines), len(recommended) + 1)
        for line in lines:
            self.assertTrue(line.findtext("text"))
            self.assertRegex(line.findtext("color"), r"^#[0-9A-F]{6}$")
        urls = [line.findtext("url") for line in lines]
        self.assertIn("lodra://3001|赛道飞车|http://sim/api/game/DownGameInfo.aspx?id=3001&ClientVer=1201", urls)
        self.assertIn("lodra://1001|星海弹珠|http://sim/webgames/1001/index.html", urls)

    def test_a_folders_own_file_is_served_as_it_is(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "catalogue.json"), "w") as f:
                f.write('{"games": []}')
            own = b"<adlink><line><text>x</text><url>y</url></line></adlink>"
            with open(os.path.join(tmp, "adlinks.xml"), "wb") as f:
                f.write(own)
            self.assertEqual(ad_links.ad_lines_xml(catalogue.Catalogue(tmp), "http://sim"), own)


class AdLinesPageTest(SimulatorCase):
    def test_the_page_answers_the_file(self):
        resp, body = self.get("/api/ad/DownADLink2.aspx?version=1201")
        self.assertEqual(resp.status, 200)
        self.assertEqual(ET.fromstring(body).tag, "adlink")
        # A switch makes it fail, as for every page of the API.
        self.switch("/api/ad/DownADLink2.aspx", "error", code=500)
        resp, _ = self.get("/api/ad/DownADLink2.aspx?version=1201")
        self.assertEqual(resp.status, 500)


if __name__ == "__main__":
    unittest.main()
