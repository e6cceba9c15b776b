"""Self-test of the ACK servers: the checks, the reply layout against bytes
written from the format, and one exchange (with the status request) on
127.0.0.1 with a free port."""

import json
import os
import socket
import struct
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ack_server  # noqa: E402

DEADLINE = 10.0


class ChecksTest(unittest.TestCase):
    def test_check_values(self):
        self.assertEqual(ack_server.crc16(b"123456789"), 0x6F91)
        self.assertEqual(ack_server.crc32(b"123456789"), 0x340BC6D9)
        self.assertEqual(ack_server.crc32(b""), 0xFFFFFFFF)

    def test_kind_100_layout(self):
        # user id 0x01020304, sequence 5, payload "AB": the plain bytes 3.. are
        # the ids, two 1 bytes and the payload, XORed with the key.
        packet = ack_server.encode_packet(100, 0x01020304, 5, b"AB")
        plain = bytes([4, 3, 2, 1, 5, 0, 0, 0, 1, 1, 0x41, 0x42])
        body = bytes(b ^ ack_server.SCRAMBLER_KEY[i] for i, b in enumerate(plain))
        self.assertEqual(packet, bytes([100]) + struct.pack("<H", ack_server.crc16(body)) + body)
        self.assertEqual(ack_server.decode_packet(packet), (100, 0x01020304, 5, b"AB"))

    def test_damaged_datagrams_are_refused(self):
        for kind in (100, 101):
            packet = bytearray(ack_server.encode_packet(kind, 7, 9, b"\x09\x00payload"))
            packet[-1] ^= 0x01
            self.assertIsNone(ack_server.decode_packet(bytes(packet)), kind)
        self.assertIsNone(ack_server.decode_packet(b"d\x00\x00"))
        self.assertIsNone(ack_server.decode_packet(b""))


class EndpointTest(unittest.TestCase):
    def test_endpoints_name_an_address_clients_reach(self):
        self.assertEqual(ack_server.parse_endpoint("198.51.100.7:8801"), ("198.51.100.7", 8801))
        # The tables would name these to the clients.
        for bad in ("localhost:1", "0.0.0.0:1", ":1", "10.0.0.1", "10.0.0.1:65536", "10.0.0.1:x"):
            with self.assertRaises(ValueError, msg=bad):
                ack_server.parse_endpoint(bad)


class ReplyLayoutTest(unittest.TestCase):
    TABLE = {
        "serial": 7, "server_time": 0x11223344, "recommend": [[0x0102, 3]],
        "groups": [{"group": 12, "lists": [[{"ip": "10.0.0.1", "udp": 8801, "tcp": 8802, "http": 80,
                                             "operator": 1, "line": 2, "extra": 5, "flag": 6}]]}],
        "transfer": [{"ip": "10.0.0.9", "port": 80, "operator": 3, "line": 4, "extra": [7, 8, 9],
                      "text1": "ab", "text2": ""}],
        "relay": [],
        "ack": [{"endpoint": 0, "operator": 1, "line": 0}],
    }
    ENDPOINTS = [("127.0.0.2", 0x1F41)]

    def test_full_table(self):
        want = bytes.fromhex(
            "9000" "44332211" "07000000" "0100" "010203"  # status, time, serial, recommend
            "0100" "0c00" "01" "01"                          # one group 12, one list, one server
            "0a000001" "6122" "6222" "5000" "01" "02" "05" "06"
            "01" "0a000009" "5000" "03" "04" "070809" "02" "6162" "00"  # one transfer server
            "00"                                             # no relays
            "01" "7f000002" "411f" "0000" "0000" "01" "00" "00" "00")  # one ACK server
        self.assertEqual(ack_server.build_reply(self.TABLE, self.ENDPOINTS, 0), want)

    def test_same_serial_ends_after_the_recommend_items(self):
        reply = ack_server.build_reply(self.TABLE, self.ENDPOINTS, 7)
        self.assertEqual(reply, bytes.fromhex("9000" "44332211" "07000000" "0100" "010203"))

    def test_extra_byte_fault(self):
        table = dict(self.TABLE, fault="extra_byte")
        full = ack_server.build_reply(self.TABLE, self.ENDPOINTS, 0)
        self.assertEqual(ack_server.build_reply(table, self.ENDPOINTS, 0), full + b"\x00")

    def test_limits(self):
        server = {"ip": "10.0.0.1"}
        too_many = {"serial": 1, "groups": [{"group": 1, "lists": [[server] * 9]}]}
        with self.assertRaises(ack_server.TableError):
            ack_server.build_reply(too_many, [], 0)
        with self.assertRaises(ack_server.TableError):
            ack_server.build_reply({"serial": 1, "groups": [{"group": 1}] * 65}, [], 0)


class ExchangeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "ack.log")
        self.servers = ack_server.start([("127.0.0.1", 0)], log_path=self.log, status_probe=True)
        self.client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client.bind(("127.0.0.1", 0))
        self.client.settimeout(DEADLINE)

    def tearDown(self):
        self.client.close()
        self.servers.shutdown()
        self.tmp.cleanup()

    def test_ack_then_status(self):
        server = self.servers.addresses[0]
        request = struct.pack("<HIII", 9, 0, 6400, 0)
        self.client.sendto(ack_server.encode_packet(100, 1234, 77, request), server)
        data, source = self.client.recvfrom(8192)
        self.assertEqual(source, server)
        kind, user_id, sequence, payload = ack_server.decode_packet(data)
        self.assertEqual((kind, user_id, sequence), (100, 1234, 77))
        table = zlib.decompress(payload)
        self.assertEqual(struct.unpack_from("<HxxxxI", table, 0), (144, 1))  # the default table's serial

        # The status request follows, and the answer is logged.
        data, _ = self.client.recvfrom(8192)
        kind, _, _, payload = ack_server.decode_packet(data)
        self.assertEqual((kind, payload), (101, struct.pack("<HH", 65535, 1)))
        record = (struct.pack("<HHI", 65535, 4, 1234) + socket.inet_aton("127.0.0.5") +
                  struct.pack("<HH", 7000, 7000) + socket.inet_aton("1.2.3.4") + struct.pack("<HB", 7001, 3) +
                  struct.pack("<I", 0) + bytes(4) + struct.pack("<H", 0))
        self.assertEqual(len(record), 33)
        self.client.sendto(ack_server.encode_packet(101, 1234, 78, record), server)
        status = self.servers.wait_for_event("status", DEADLINE)
        self.assertEqual(len(status), 1)
        self.assertEqual((status[0]["user_id"], status[0]["local_ip"], status[0]["public_port"],
                          status[0]["nat_type"]), (1234, "127.0.0.5", 7001, 3))
        # The log file holds the same events, one JSON line each.
        with open(self.log, encoding="utf-8") as f:
            logged = [json.loads(line)["event"] for line in f]
        self.assertEqual(logged, ["ack", "status_request", "status"])


if __name__ == "__main__":
    unittest.main()
