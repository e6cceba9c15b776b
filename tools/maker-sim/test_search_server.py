"""Self-test of the search servers: the answer and report layouts against bytes
written from the formats, searches over UDP and the HTTP-wrapped TCP path,
the control pages, and the server table the simulator hands out, all on
127.0.0.1 with free ports."""

import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ack_server  # noqa: E402
import search_server  # noqa: E402

DEADLINE = 10.0
DIGEST = bytes(range(16))
DIGEST_HEX = DIGEST.hex().upper()
# Search 257 for DIGEST from user 5 behind NAT type 3.
SEARCH_FROM_5 = bytes.fromhex("0101" "000102030405060708090a0b0c0d0e0f" "05000000" "03")


class LayoutTest(unittest.TestCase):
    def test_search_answer(self):
        owners = [(5, "127.0.0.7", 7001, 0), (0x01020304, "10.1.2.3", 80, 255)]
        self.assertEqual(search_server.build_search_answer(DIGEST, owners, 256), bytes.fromhex(
            "0101" "000102030405060708090a0b0c0d0e0f" "9000"
            "05000000" "7f000007" "591b" "00"
            "04030201" "0a010203" "5000" "ff"))
        none = bytes.fromhex("0101" "000102030405060708090a0b0c0d0e0f" "9100")
        self.assertEqual(search_server.build_search_answer(DIGEST, [], 256), none)
        self.assertEqual(len(search_server.build_search_answer(DIGEST, owners * 3, 4)), 20 + 4 * 11)
        self.assertEqual(search_server.parse_search(SEARCH_FROM_5), (DIGEST, 5, 3))
        self.assertIsNone(search_server.parse_search(SEARCH_FROM_5[:-1]))

    def test_report(self):
        report = bytes.fromhex(
            "2600" "07000000" "03000000" "ffffffff" "00" "02"
            "000102030405060708090a0b0c0d0e0f" "c4090000" "0000" "0000" "04" "612e7178"
            "ffeeddccbbaa99887766554433221100" "01000000" "0000" "0000" "00")
        parsed = search_server.parse_report(report)
        self.assertEqual((parsed["user_id"], parsed["sequence"], parsed["slot"], parsed["count"]), (7, 3, -1, 2))
        self.assertEqual(parsed["files"], [
            {"digest": DIGEST_HEX, "size": 2500, "time_length": 0, "type": 0, "name": "a.qx"},
            {"digest": "FFEEDDCCBBAA99887766554433221100", "size": 1, "time_length": 0, "type": 0, "name": ""}])
        # A report cut inside its second file keeps the first.
        self.assertEqual(len(search_server.parse_report(report[:-3])["files"]), 1)
        self.assertEqual(search_server.build_report_answer(3, [2, 0]),
                         bytes.fromhex("2600" "03000000" "02000000" "00000000"))

    def test_frames(self):
        payload = b"\x01\x01abc"
        crc = struct.pack("<I", ack_server.crc32(payload))
        plain = bytes.fromhex("00" "00" "05000000") + crc + payload
        self.assertEqual(search_server.encode_frame(0, payload), plain)
        self.assertEqual(search_server.decode_frame(plain), (0, payload))
        scrambled = search_server.encode_frame(1, payload)
        self.assertEqual(scrambled[:10], bytes.fromhex("01" "00" "05000000") + crc)
        self.assertEqual(search_server.decode_frame(scrambled), (1, payload))
        for bad in (plain[:-1], plain + b"x", plain[:9], b"\x32" + plain[1:], plain[:-1] + b"x"):
            self.assertIsNone(search_server.decode_frame(bad), bad)

    def test_table(self):
        table = search_server.with_search_servers(ack_server.default_table([("127.0.0.1", 0)]),
                                                  [("127.0.0.3", 9001), ("127.0.0.4", 9002)])
        group = [g for g in table["groups"] if g["group"] == 18]
        self.assertEqual([[(s["ip"], s["udp"], s["tcp"]) for s in lst] for lst in group[0]["lists"]],
                         [[("127.0.0.3", 9001, 9001)], [("127.0.0.4", 9002, 9002)]])
        # A table that names its own search servers keeps them.
        own = {"groups": [{"group": 18, "lists": []}]}
        self.assertEqual(search_server.with_search_servers(own, [("127.0.0.3", 9001)]),
                         {"groups": [{"group": 18, "lists": []}]})


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.servers = search_server.start([("127.0.0.1", 0)])
        self.address = self.servers.addresses[0]
        self.client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client.bind(("127.0.0.1", 0))
        self.client.settimeout(DEADLINE)

    def tearDown(self):
        self.client.close()
        self.servers.shutdown()

    def udp(self, payload, kind=101, user_id=5, sequence=1):
        self.client.sendto(ack_server.encode_packet(kind, user_id, sequence, payload), self.address)
        data, source = self.client.recvfrom(8192)
        self.assertEqual(source, self.address)
        self.assertLess(len(data), ack_server.MAX_DATAGRAM + 1)
        return ack_server.decode_packet(data)

    def page(self, path):
        conn = http.client.HTTPConnection(*self.address, timeout=DEADLINE)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    def post(self, body):
        conn = http.client.HTTPConnection(*self.address, timeout=DEADLINE)
        try:
            conn.request("POST", "/", body=body, headers={"Content-Type": "*/*", "Connection": "close"})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def test_search_over_udp(self):
        self.servers.owners.add(DIGEST, 5, "127.0.0.7", 7001, 0)
        self.servers.owners.add(DIGEST, 9, "127.0.0.8", 7002, 255)
        head = bytes.fromhex("0101" "000102030405060708090a0b0c0d0e0f")
        owner9 = bytes.fromhex("09000000" "7f000008" "5a1b" "ff")
        owner5 = bytes.fromhex("05000000" "7f000007" "591b" "00")
        cases = [
            # (kind, requester payload, answer payload): the requester is never its own owner.
            (101, SEARCH_FROM_5, head + bytes.fromhex("9000") + owner9),
            (100, SEARCH_FROM_5[:18] + bytes.fromhex("0b000000" "00"), head + bytes.fromhex("9000") + owner5 + owner9),
            (101, bytes.fromhex("0101") + bytes(16) + bytes.fromhex("05000000" "00"),
             bytes.fromhex("0101") + bytes(16) + bytes.fromhex("9100")),
        ]
        for i, (kind, request, answer) in enumerate(cases):
            self.assertEqual(self.udp(request, kind, 1234, 40 + i), (kind, 1234, 40 + i, answer), i)
        searches = self.servers.log.wait_for("search", 3, DEADLINE)
        self.assertEqual([(e["requester"], e["nat_type"], e["status"], e["owners"]) for e in searches],
                         [(5, 3, 144, 1), (11, 0, 144, 2), (5, 0, 145, 0)])

    def test_answers_hold_what_fits(self):
        for user in range(1, 141):
            self.servers.owners.add(DIGEST, user, "127.0.0.9", user, 1)
        _, _, _, payload = self.udp(SEARCH_FROM_5[:18] + bytes(5))
        self.assertEqual((len(payload) - 20) // 11, search_server.MAX_UDP_OWNERS)
        self.assertEqual(struct.unpack_from("<i", payload, 20)[0], 1)
        # The TCP path has room for all of them.
        status, body = self.post(search_server.encode_frame(1, SEARCH_FROM_5[:18] + bytes(5)))
        self.assertEqual(status, 200)
        kind, payload = search_server.decode_frame(body)
        self.assertEqual((kind, len(payload)), (1, 20 + 140 * 11))

    def test_search_over_tcp(self):
        self.servers.owners.add(DIGEST, 9, "127.0.0.8", 7002, 255)
        want = bytes.fromhex("0101" "000102030405060708090a0b0c0d0e0f" "9000" "09000000" "7f000008" "5a1b" "ff")
        for kind in (0, 1):
            status, body = self.post(search_server.encode_frame(kind, SEARCH_FROM_5))
            self.assertEqual((status, search_server.decode_frame(body)), (200, (kind, want)), kind)
        status, _ = self.post(search_server.encode_frame(1, SEARCH_FROM_5)[:-1])
        self.assertEqual(status, 400)
        self.assertEqual([e["transport"] for e in self.servers.log.wait_for("search", 2, DEADLINE)], ["tcp", "tcp"])

    def test_control_pages(self):
        add = "/__search/add?digest=%s&user=%d&ip=127.0.0.%d&port=700%d&kind=%d"
        for user in (7, 8):
            self.assertEqual(self.page(add % (DIGEST_HEX.lower(), user, user, user, 0)), (200, {"ok": True}))
        self.assertEqual(self.servers.owners.find(DIGEST), [(7, "127.0.0.7", 7007, 0), (8, "127.0.0.8", 7008, 0)])
        self.page("/__search/remove?digest=%s&user=7" % DIGEST_HEX)
        self.assertEqual([o[0] for o in self.servers.owners.find(DIGEST)], [8])
        self.page("/__search/clear")
        self.assertEqual(self.servers.owners.find(DIGEST), [])
        for bad in (add % ("00" * 15, 1, 1, 1, 0), add % (DIGEST_HEX, 1, 1, 1, 256),
                    "/__search/add?digest=%s&user=1&ip=1.2.3&port=1" % DIGEST_HEX,
                    "/__search/add?digest=%s" % DIGEST_HEX, "/__search/nothing"):
            status, answer = self.page(bad)
            self.assertEqual((status, answer["ok"]), (400, False), bad)
        self.assertEqual(self.servers.owners.find(DIGEST), [])

    def test_mute_skips_the_next_searches(self):
        self.assertEqual(self.page("/__search/mute?times=1"), (200, {"ok": True}))
        self.client.sendto(ack_server.encode_packet(101, 5, 1, SEARCH_FROM_5), self.address)
        # Only the second search is answered.
        self.assertEqual(self.udp(SEARCH_FROM_5, sequence=2)[2], 2)
        status, answer = self.page("/__search/log?clear=1")
        self.assertEqual([(e["sequence"], e["muted"]) for e in answer["events"]], [(1, True), (2, False)])
        self.assertEqual(self.page("/__search/log")[1]["events"], [])

    def test_report_is_recorded_and_answered(self):
        self.servers.owners.add(DIGEST, 9, "127.0.0.8", 7002, 0)
        self.servers.owners.add(DIGEST, 10, "127.0.0.9", 7003, 0)
        report = bytes.fromhex(
            "2600" "07000000" "0b000000" "ffffffff" "00" "02"
            "000102030405060708090a0b0c0d0e0f" "c4090000" "0000" "0000" "04" "612e7178"
            "ffeeddccbbaa99887766554433221100" "01000000" "0000" "0000" "00")
        self.assertEqual(self.udp(report, 101, 7, 12),
                         (101, 7, 12, bytes.fromhex("2600" "0b000000" "02000000" "00000000")))
        event = self.servers.log.wait_for("report", 1, DEADLINE)[0]
        self.assertEqual((event["reporter"], event["batch"], [f["name"] for f in event["files"]]),
                         (7, 11, ["a.qx", ""]))
        # A report makes nobody an owner.
        self.assertEqual(len(self.servers.owners.find(DIGEST)), 2)


class SimulatorTableTest(unittest.TestCase):
    """The simulator started with ACK and search servers hands out a table that
    names the search server for commands 44 to 47 (group 18)."""

    def test_ack_table_lists_the_search_server(self):
        with tempfile.TemporaryDirectory() as tmp:
            ready = os.path.join(tmp, "ready.json")
            proc = subprocess.Popen(
                [sys.executable, "-B", os.path.join(HERE, "maker_sim.py"), "--port", "0",
                 "--data", os.path.join(HERE, "demo"), "--ready-file", ready,
                 "--udp-ack", "127.0.0.1:0", "--udp-search", "127.0.0.1:0"], stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + DEADLINE * 2
                while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(ready, encoding="utf-8") as f:
                    info = json.load(f)
                ack_host, ack_port = ack_server.parse_endpoint(info["udp_ack"][0])
                search_host, search_port = ack_server.parse_endpoint(info["udp_search"][0])
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                    client.settimeout(DEADLINE)
                    client.sendto(ack_server.encode_packet(101, 5, 1, struct.pack("<HIII", 9, 0, 6400, 0)),
                                  (ack_host, ack_port))
                    table = zlib.decompress(ack_server.decode_packet(client.recvfrom(8192)[0])[3])
                    self.assertIn((18, [[(search_host, search_port, search_port)]]), groups_of(table))
                    # The search server behind it answers.
                    client.sendto(ack_server.encode_packet(101, 5, 2, SEARCH_FROM_5), (search_host, search_port))
                    payload = ack_server.decode_packet(client.recvfrom(8192)[0])[3]
                    self.assertEqual(payload[18:20], b"\x91\x00")
            finally:
                proc.terminate()
                proc.wait(DEADLINE)


def groups_of(table):
    """(group, [[(ip, udp, tcp), ...] per list]) of an inflated full ACK reply."""
    pos = 2 + 4 + 4
    (recommend,) = struct.unpack_from("<H", table, pos)
    pos += 2 + 3 * recommend
    (count,) = struct.unpack_from("<H", table, pos)
    pos += 2
    groups = []
    for _ in range(count):
        group, lists = struct.unpack_from("<HB", table, pos)
        pos += 3
        entries = []
        for _ in range(lists):
            servers = table[pos]
            pos += 1
            entries.append([(socket.inet_ntoa(table[pos + 14 * i:pos + 14 * i + 4]),
                             *struct.unpack_from("<HH", table, pos + 14 * i + 4)) for i in range(servers)])
            pos += 14 * servers
        groups.append((group, entries))
    return groups


if __name__ == "__main__":
    unittest.main()
