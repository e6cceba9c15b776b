"""Self-test of the hash servers: reports make their senders owners that the
search servers then name, answers carry the owner counts in the report's order
under the request's command, reports expire, and the simulator lists hash
servers in group 18 after the search servers; on 127.0.0.1 with free ports."""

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
import hash_server  # noqa: E402
import search_server  # noqa: E402
from test_login_server import login_request  # noqa: E402
from test_search_server import groups_of  # noqa: E402

DEADLINE = 10.0
D1 = bytes(range(16))
D2 = bytes(range(16, 32))


def report(command, user_id, sequence, files):
    """A report: (digest, size, name bytes) per file."""
    out = struct.pack("<HiIiBB", command, user_id, sequence, -1, 0, len(files))
    for digest, size, name in files:
        out += digest + struct.pack("<IHHB", size, 0, 0, len(name)) + name
    return out


def search(digest, user_id):
    return struct.pack("<H", 257) + digest + struct.pack("<iB", user_id, 0)


def owners_of(answer):
    """(user id, ip, port, kind) of a search answer."""
    status = struct.unpack_from("<H", answer, 18)[0]
    if status != 144:
        return []
    return [(struct.unpack_from("<i", answer, p)[0], socket.inet_ntoa(answer[p + 4:p + 8]),
             *struct.unpack_from("<HB", answer, p + 8)) for p in range(20, len(answer), 11)]


class RoleTest(unittest.TestCase):
    def setUp(self):
        self.now = [1000.0]
        self.owners = search_server.Owners()
        self.role = hash_server.HashRole(self.owners, search_server.EventLog(), lifetime=100,
                                         clock=lambda: self.now[0])
        self.where = {"server": "x", "transport": "udp", "peer": "127.0.0.7:7001"}

    def test_reports_make_owners_and_answer_counts_in_order(self):
        self.owners.add(D2, 99, "127.0.0.9", 7009, 0)
        # A Chinese name travels as GBK bytes.
        answer = self.role.handle(report(38, 5, 3, [(D1, 10, "游戏".encode("gbk")), (D2, 20, b"b.qx")]),
                                  self.where)
        self.assertEqual(answer, struct.pack("<HIii", 38, 3, 1, 2))
        self.assertEqual(self.owners.find(D1), [(5, "127.0.0.7", 7001, 0)])
        # Command 46 is answered as 46; a report cut inside its second file counts the first.
        cut = report(46, 6, 4, [(D1, 10, b"a.qx"), (D2, 20, b"b.qx")])[:-2]
        self.assertEqual(self.role.handle(cut, self.where), struct.pack("<HIi", 46, 4, 2))
        self.assertIsNone(self.role.handle(b"\x26\x00\x01", self.where))

    def test_reports_expire(self):
        self.role.handle(report(38, 5, 1, [(D1, 10, b"a.qx")]), self.where)
        self.now[0] += 99
        self.role.expire()
        self.assertEqual(len(self.owners.find(D1)), 1)
        self.now[0] += 2
        self.role.expire()
        self.assertEqual(self.owners.find(D1), [])


class SimulatorTest(unittest.TestCase):
    """The simulator with its servers on addresses of their own: the ready
    file and the table name those, a report to the hash server is found by a
    search at the search server, and the owner entry of a client that logged
    in follows its NAT type and the relay it reported."""

    ADDRESSES = {"host": "127.0.0.3", "udp_ack": "127.0.0.3", "udp_search": "127.0.0.4", "udp_hash": "127.0.0.4",
                 "login": "127.0.0.5", "nat_prober": "127.0.0.6"}

    def test_report_then_search(self):
        with tempfile.TemporaryDirectory() as tmp:
            ready = os.path.join(tmp, "ready.json")
            servers = []
            for option, ip in self.ADDRESSES.items():
                servers += ["--" + option.replace("_", "-"), ip if option == "host" else ip + ":0"]
            proc = subprocess.Popen(
                [sys.executable, "-B", os.path.join(HERE, "maker_sim.py"), "--port", "0",
                 "--data", os.path.join(HERE, "demo"), "--ready-file", ready] + servers, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + DEADLINE * 2
                while not os.path.exists(ready) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(ready, encoding="utf-8") as f:
                    info = json.load(f)
                for key, ip in self.ADDRESSES.items():
                    named = [info[key]] if key == "host" else [ack_server.parse_endpoint(a)[0] for a in info[key]]
                    self.assertEqual(named, [ip], key)
                ack = ack_server.parse_endpoint(info["udp_ack"][0])
                searcher = ack_server.parse_endpoint(info["udp_search"][0])
                hasher = ack_server.parse_endpoint(info["udp_hash"][0])
                login = ack_server.parse_endpoint(info["login"][0])
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client, \
                        socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other_port:
                    client.bind(("127.0.0.1", 0))
                    client.settimeout(DEADLINE)
                    other_port.bind(("127.0.0.1", 0))
                    other_port.settimeout(DEADLINE)

                    def ask(address, payload, sequence, sock=client, sender=5):
                        sock.sendto(ack_server.encode_packet(101, sender, sequence, payload), address)
                        while True:  # past the NAT probes (kind 100) and echoes
                            packet = ack_server.decode_packet(sock.recvfrom(8192)[0])
                            if packet and packet[0] == 101 and packet[2] == sequence:
                                return packet[3]

                    table = zlib.decompress(ask(ack, struct.pack("<HIII", 9, 0, 6400, 0), 1))
                    self.assertIn((18, [[(searcher[0], searcher[1], searcher[1])],
                                        [(hasher[0], hasher[1], hasher[1])]]), groups_of(table))
                    self.assertIn((2, [[(login[0], login[1], login[1])]]), groups_of(table))
                    self.assertEqual(ask(hasher, report(38, 5, 7, [(D1, 10, b"a.qx")]), 2),
                                     struct.pack("<HIi", 38, 7, 1))
                    me = client.getsockname()
                    self.assertEqual(owners_of(ask(searcher, search(D1, 8), 3)), [(5, me[0], me[1], 0)])
                    # The requester is never its own owner.
                    self.assertEqual(owners_of(ask(searcher, search(D1, 5), 4)), [])

                    # A client whose router gives it another port for the login than for the
                    # ACK server: the check finds it symmetric (3), whatever it reported.
                    answer = ask(login, login_request(4, machine=b"\x07" * 16, local_ip="10.0.0.7", nat=1), 5,
                                 other_port)
                    user_id = struct.unpack_from("<I", answer, 4)[0]
                    final = None
                    while final is None:
                        packet = ack_server.decode_packet(other_port.recvfrom(8192)[0])
                        if packet and packet[3][:2] == struct.pack("<H", 49) and packet[3][9] == 255:
                            final = packet[3][6]
                    self.assertEqual(final, 3)
                    relay = ("198.51.100.20", 7000)
                    other_port.sendto(ack_server.encode_packet(100, user_id, 6, struct.pack(
                        "<HII4sH", 66, user_id, 0, socket.inet_aton(relay[0]), relay[1])), login)
                    # Answered after the report before it on that socket.
                    ask(login, struct.pack("<HI", 11, user_id) + bytes(27), 7, other_port, user_id)
                    self.assertEqual(ask(hasher, report(38, user_id, 8, [(D2, 10, b"b.qx")]), 8),
                                     struct.pack("<HIi", 38, 8, 1))
                    # A downloader reaches it through its relay.
                    self.assertEqual(owners_of(ask(searcher, search(D2, 8), 9)), [(user_id,) + relay + (3,)])
            finally:
                proc.terminate()
                proc.wait(DEADLINE)


if __name__ == "__main__":
    unittest.main()
