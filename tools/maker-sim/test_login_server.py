"""Self-test of the login server and of HTTP-wrapped TCP."""

import socket
import struct
import unittest

import ack_server
import login_server
import tcp_server


def login_request(kind_code, user_id=0, name=b"", digest=bytes(16), machine=bytes(16)):
    return (struct.pack("<HI4sHBBB", 1, user_id, socket.inet_aton("127.0.0.1"), 7000, 1, 0, kind_code) +
            bytes(6) + struct.pack("<HH", 6400, 0) + digest + bytes([len(name)]) + name + machine +
            struct.pack("<H", 0))


class LoginServerTest(unittest.TestCase):
    def setUp(self):
        self.server = login_server.LoginServers([("127.0.0.1", 0)],
                                                dict([login_server.parse_account("amy:pw:4242")]), nat_probe=True)
        self.addr = self.server.addresses[0]
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.settimeout(5)

    def tearDown(self):
        self.udp.close()
        self.server.shutdown()

    def ask_udp(self, payload, sequence=7):
        self.udp.sendto(ack_server.encode_packet(101, 5, sequence, payload), self.addr)
        while True:
            packet = ack_server.decode_packet(self.udp.recvfrom(8192)[0])
            if packet and packet[2] == sequence:
                return packet[3]

    def test_temporary_login_is_answered_and_probed(self):
        answer = self.ask_udp(login_request(4, machine=b"\x01" * 16))
        word, status, user_id = struct.unpack_from("<HHI", answer, 0)
        self.assertEqual((word, status), (1, login_server.STATUS_SUCCESS))
        self.assertGreaterEqual(user_id, login_server.TEMP_ID_BASE)
        self.assertEqual(answer[27], 1)  # temporary, after the flags byte
        probes = self.server.wait_for_event("nat_probe", 5, count=2)
        self.assertEqual([p["final"] for p in probes], [False, True])

    def test_wrong_password_is_refused_with_its_code(self):
        wrong = bytes(16)
        answer = self.ask_udp(login_request(0, name=b"amy", digest=wrong))
        self.assertEqual(struct.unpack("<HHH", answer), (1, login_server.STATUS_FAILURE, 1))

    def test_keep_alive_and_logout_over_http_wrapped_tcp(self):
        with socket.create_connection(self.addr, timeout=5) as conn:
            body = tcp_server.encode_frame(1, struct.pack("<HI", 11, 42) + bytes(27))
            conn.sendall(b"POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            reply = b""
            while b"\r\n\r\n" not in reply or len(reply) < reply.index(b"\r\n\r\n") + 4 + 10:
                reply += conn.recv(4096)
            frame = tcp_server.decode_frame(reply[reply.index(b"\r\n\r\n") + 4:])
            self.assertIsNotNone(frame)
            self.assertEqual(frame[0], 1)
            self.assertGreater(len(frame[1]), 9)
        self.assertEqual(self.server.wait_for_event("keepalive", 5)[0]["transport"], "tcp")

    def test_table_names_the_login_server_for_commands_1_11_and_43(self):
        table = login_server.with_login_servers(ack_server.default_table([("127.0.0.1", 9)]), [self.addr])
        groups = {g["group"] for g in table["groups"]}
        self.assertTrue({2, 11, 17, 12} <= groups)
        # Another run's ports give another serial: a kept table is replaced.
        other = login_server.with_login_servers(ack_server.default_table([("127.0.0.1", 9)]),
                                                [(self.addr[0], self.addr[1] + 1)])
        self.assertNotEqual(table["serial"], other["serial"])


if __name__ == "__main__":
    unittest.main()
