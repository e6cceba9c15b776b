"""Self-test of the login server and of HTTP-wrapped TCP: the answers, the
public address and port as the server saw them, and the NAT check that tells
router kinds apart (routers simulated by which probes a client answers and by
the source ports it sends from)."""

import socket
import struct
import threading
import unittest

import ack_server
import clients
import login_server
import tcp_server
import transfer_server

DEADLINE = 10.0
POLL_SECONDS = 0.05


def login_request(kind_code, user_id=0, name=b"", digest=bytes(16), machine=bytes(16), local_ip="127.0.0.1", nat=1):
    return (struct.pack("<HI4sHBBB", 1, user_id, socket.inet_aton(local_ip), 7000, nat, 0, kind_code) +
            bytes(6) + struct.pack("<HH", 6400, 0) + digest + bytes([len(name)]) + name + machine +
            struct.pack("<H", 0))


def public_address(answer):
    """The public IPv4 and port of a successful login answer."""
    return socket.inet_ntoa(answer[12:16]), struct.unpack_from("<H", answer, 24)[0]


def post(addr, payload, headers=""):
    """(answer payload, own address) of one HTTP-wrapped request to addr."""
    with socket.create_connection(addr, timeout=DEADLINE) as conn:
        body = tcp_server.encode_frame(1, payload)
        conn.sendall(b"POST / HTTP/1.0\r\nContent-Length: %d\r\n%s\r\n" % (len(body), headers.encode()) + body)
        reply = b""
        while b"\r\n\r\n" not in reply or len(reply) < reply.index(b"\r\n\r\n") + 4 + 10:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk
        frame = tcp_server.decode_frame(reply[reply.index(b"\r\n\r\n") + 4:])
        return frame[1] if frame else None, conn.getsockname()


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

    def test_the_public_address_and_port_are_the_ones_the_request_came_from(self):
        # Over UDP: the sender, whatever port it has (a router may change it).
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.3", 0))
            udp.settimeout(DEADLINE)
            udp.sendto(ack_server.encode_packet(101, 5, 1, login_request(4, machine=b"\x02" * 16)), self.addr)
            answer = ack_server.decode_packet(udp.recvfrom(8192)[0])[3]
            self.assertEqual(public_address(answer), udp.getsockname())
        # Over TCP: the connection's peer, or the client a transfer relay names.
        answer, own = post(self.addr, login_request(4, machine=b"\x03" * 16))
        self.assertEqual(public_address(answer), own)
        relayed = "ServerAddr: %s\r\n" % transfer_server.encode_server_addr("10.1.2.3", 7001)
        answer, _ = post(self.addr, login_request(4, machine=b"\x03" * 16), relayed)
        self.assertEqual(public_address(answer), ("10.1.2.3", 7001))

    def test_table_names_the_login_server_for_commands_1_11_and_43(self):
        table = login_server.with_login_servers(ack_server.default_table([("127.0.0.1", 9)]), [self.addr])
        groups = {g["group"] for g in table["groups"]}
        self.assertTrue({2, 11, 17, 12} <= groups)
        # Another run's ports give another serial: a kept table is replaced.
        other = login_server.with_login_servers(ack_server.default_table([("127.0.0.1", 9)]),
                                                [(self.addr[0], self.addr[1] + 1)])
        self.assertNotEqual(table["serial"], other["serial"])


class SimulatedClient:
    """A client behind a simulated router: one socket for a router that keeps
    the client's port for every server, one per server for a router that
    changes it; the router lets in the probes of the sources in `lets_in`
    (None: any). It answers every probe it gets, 49 with 15 and an echo with
    the echo, as the client does."""

    def __init__(self, ip, lets_in, sockets=1):
        self.lets_in = lets_in
        self.user_id = 0x1234
        self.finals = []
        self._got_final = threading.Condition()
        self._socks = []
        for _ in range(sockets):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((ip, 0))
            s.settimeout(POLL_SECONDS)
            self._socks.append(s)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._answer, args=(s,), daemon=True) for s in self._socks]

    @property
    def ack_socket(self):
        return self._socks[0]

    @property
    def login_socket(self):
        return self._socks[-1]

    def ask(self, sock, address, payload):
        """The answer payload to one request sent before the probes begin."""
        sock.settimeout(DEADLINE)
        sock.sendto(ack_server.encode_packet(101, self.user_id, 1, payload), address)
        answer = ack_server.decode_packet(sock.recvfrom(8192)[0])[3]
        sock.settimeout(POLL_SECONDS)
        return answer

    def start(self):
        for t in self._threads:
            t.start()

    def wait_for_final(self):
        with self._got_final:
            self._got_final.wait_for(lambda: self.finals, DEADLINE)
            return self.finals[0] if self.finals else None

    def close(self):
        self._stop.set()
        for t in self._threads:
            if t.is_alive():
                t.join()
        for s in self._socks:
            s.close()

    def _answer(self, sock):
        while not self._stop.is_set():
            try:
                data, source = sock.recvfrom(8192)
            except socket.timeout:
                continue
            if self.lets_in is not None and source not in self.lets_in:
                continue  # dropped by the router
            if data[0] == login_server.KIND_NAT_PROBE:
                sock.sendto(data[:17] + bytes(4), source)
                continue
            payload = ack_server.decode_packet(data)[3]
            _, token, nat = struct.unpack_from("<HIB", payload, 0)
            if payload[9] == login_server.NAT_FINAL:
                with self._got_final:
                    self.finals.append(nat)
                    self._got_final.notify_all()
            answer = struct.pack("<HIIH", login_server.CMD_NAT_ANSWER, self.user_id, token, 7000)
            sock.sendto(ack_server.encode_packet(100, self.user_id, 2, answer), source)


class NatCheckTest(unittest.TestCase):
    """The check with an ACK server and a prober on another address, for the
    kinds of router; reachable clients become spare relays."""

    def setUp(self):
        self.known = clients.Clients()
        self.acks = ack_server.AckServers([("127.0.0.1", 0)], known=self.known)
        self.server = login_server.LoginServers([("127.0.0.1", 0)], nat_probe=True, probers=[("127.0.0.2", 0)],
                                                known=self.known)
        self.login = self.server.addresses[0]

    def tearDown(self):
        self.server.shutdown()
        self.acks.shutdown()

    def test_the_router_kinds(self):
        anyone = None
        only_the_login = {self.login}
        cases = [
            # name, client address, local address it reports, lets in, sockets, type
            ("public", "127.0.0.11", "127.0.0.11", anyone, 1, login_server.NAT_PUBLIC),
            ("full cone", "127.0.0.12", "10.0.0.12", anyone, 1, login_server.NAT_FULL_CONE),
            ("restricted", "127.0.0.13", "10.0.0.13", only_the_login, 1, login_server.NAT_RESTRICTED),
            ("symmetric", "127.0.0.14", "10.0.0.14", only_the_login, 2, login_server.NAT_SYMMETRIC),
        ]
        seen = {}
        for number, (name, ip, local_ip, lets_in, sockets, want) in enumerate(cases):
            with self.subTest(name):
                client = SimulatedClient(ip, lets_in, sockets)
                try:
                    client.ask(client.ack_socket, self.acks.addresses[0], struct.pack("<HIII", 9, 0, 6400, 0))
                    answer = client.ask(client.login_socket, self.login,
                                        login_request(4, machine=bytes([number + 1]) * 16, local_ip=local_ip))
                    client.user_id = user_id = struct.unpack_from("<I", answer, 4)[0]
                    client.start()
                    self.assertEqual(client.wait_for_final(), want)
                    result = self.server.wait_for_event("nat_result", DEADLINE, where=lambda e: e["user_id"] == user_id)
                    self.assertEqual(result[0]["nat_type"], want, result[0]["why"])
                    self.assertTrue(self.server.wait_for_event(
                        "nat_answer", DEADLINE, where=lambda e: e["user_id"] == user_id and e["probe"] == "final"))
                    seen[name] = client.login_socket.getsockname()
                finally:
                    client.close()
        # Spare relays, at the addresses the server saw, newest first: the reachable ones only.
        self.assertEqual([(r["ip"], r["port"]) for r in self.known.spare_relays()],
                         [seen["full cone"], seen["public"]])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as asker:
            asker.settimeout(DEADLINE)
            asker.sendto(ack_server.encode_packet(100, 77, 3, struct.pack("<HHI", 57, 6400, 77) + bytes(1)),
                         self.login)
            answer = ack_server.decode_packet(asker.recvfrom(2048)[0])[3]
        self.assertEqual(answer, struct.pack("<H", 144) + socket.inet_aton(seen["full cone"][0]) +
                         struct.pack("<H", seen["full cone"][1]))


if __name__ == "__main__":
    unittest.main()
