"""Self-test of the relay part of the IP server: a client becomes a spare relay
by answering a final NAT probe of a reachable type or by its address update,
spare-relay answers name the newest relays but never the asker, entries
expire, relay reports are recorded, and the probes go out over UDP; on
127.0.0.1 with free ports."""

import os
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ack_server  # noqa: E402
import relay_server  # noqa: E402
import search_server  # noqa: E402

A = ("127.0.0.2", 7002)
B = ("127.0.0.3", 7003)


def query(user_id, wanted):
    return struct.pack("<HHI", 57, 6400, user_id) + bytes(wanted)


def addresses(answer):
    status = struct.unpack_from("<H", answer, 0)[0]
    if status != 144:
        return status, []
    return status, [(socket.inet_ntoa(answer[p:p + 4]), struct.unpack_from("<H", answer, p + 4)[0])
                    for p in range(2, len(answer), 6)]


def token_of(probe):
    return struct.unpack_from("<I", probe, 2)[0]


class RoleTest(unittest.TestCase):
    def setUp(self):
        self.now = [1000.0]
        self.role = relay_server.RelayRole(search_server.EventLog(), lifetime=100, clock=lambda: self.now[0])

    def answer_probe(self, peer, nat, user_id):
        probes = self.role.next_probe(peer[0], peer[1], nat)
        self.assertEqual(probes[1][9], 255)
        self.assertEqual(probes[0][9], 0)
        self.assertEqual(probes[1][6], nat)
        return self.role.handle(struct.pack("<HIIH", 15, user_id, token_of(probes[1]), peer[1]), peer)

    def test_only_reachable_answers_make_relays_and_the_asker_is_left_out(self):
        self.assertIsNone(self.answer_probe(A, 1, 11))
        self.answer_probe(B, 3, 12)
        # An answer that names a token probed for someone else counts for nobody.
        probes = self.role.next_probe(A[0], A[1], 0)
        self.role.handle(struct.pack("<HIIH", 15, 13, token_of(probes[1]), 7099), ("127.0.0.9", 7099))
        self.assertEqual(addresses(self.role.handle(query(12, 2), B)), (144, [A]))
        self.assertEqual(addresses(self.role.handle(query(11, 2), A)), (145, []))

    def test_address_updates_newest_first_and_expiry(self):
        self.role.handle(struct.pack("<HHIHBI", 54, 6400, 11, A[1], 0, 0), A)
        self.now[0] += 50
        self.role.handle(struct.pack("<HHIHBI", 54, 6400, 12, B[1], 0, 0), B)
        self.assertEqual(addresses(self.role.handle(query(20, 2), ("127.0.0.9", 1))), (144, [B, A]))
        self.assertEqual(addresses(self.role.handle(query(20, 1), ("127.0.0.9", 1))), (144, [B]))
        self.now[0] += 60
        self.assertEqual(addresses(self.role.handle(query(20, 2), ("127.0.0.9", 1))), (144, [B]))

    def test_what_the_nat_check_found_and_the_askers_id_count(self):
        # An update from a client the check found unreachable names no relay,
        # and an update over TCP names no address for datagrams.
        self.role.clients.nat_checked(13, 3)
        self.role.handle(struct.pack("<HHIHBI", 54, 6400, 13, 7009, 0, 0), ("127.0.0.9", 7009))
        self.role.handle(struct.pack("<HHIHBI", 54, 6400, 14, 7010, 0, 0), ("127.0.0.10", 7010), "tcp")
        self.role.handle(struct.pack("<HHIHBI", 54, 6400, 11, A[1], 0, 0), A)
        self.assertEqual(self.role.relays(), [{"ip": A[0], "port": A[1], "user_id": 11}])
        # The asker is left out by its id too, whatever port it asks from.
        self.assertEqual(addresses(self.role.handle(query(11, 2), (A[0], 7099))), (145, []))

    def test_relay_reports_are_recorded(self):
        report = struct.pack("<HII", 66, 12, 0x5A5A) + socket.inet_aton(A[0]) + struct.pack("<H", A[1])
        self.assertIsNone(self.role.handle(report, B))
        self.assertEqual(self.role.reports[12], A)


class ServerTest(unittest.TestCase):
    def test_probes_go_out_and_queries_are_answered_in_the_requests_kind(self):
        servers = relay_server.RelayServers([("127.0.0.1", 0)])
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind(("127.0.0.2", 0))
        client.settimeout(5)
        try:
            here = client.getsockname()
            servers.control("probe", {"ip": here[0], "port": str(here[1]), "nat": "1"})
            tokens = []
            for _ in range(2):
                kind, _, _, payload = ack_server.decode_packet(client.recv(2048))
                self.assertEqual((kind, struct.unpack_from("<H", payload)[0]), (100, 49))
                tokens.append(token_of(payload))
            server = servers.addresses[0]
            answer = struct.pack("<HIIH", 15, 11, tokens[1], here[1])
            client.sendto(ack_server.encode_packet(100, 11, 5, answer), server)
            client.sendto(ack_server.encode_packet(101, 11, 6, query(11, 2)), server)
            kind, user_id, sequence, payload = ack_server.decode_packet(client.recv(2048))
            self.assertEqual((kind, user_id, sequence), (101, 11, 6))
            self.assertEqual(addresses(payload), (145, []))
            self.assertEqual(servers.control("relays", {})["relays"],
                             [{"ip": here[0], "port": here[1], "user_id": 11}])
        finally:
            client.close()
            servers.shutdown()

    def test_the_table_names_them_for_the_ip_server_and_without_login_servers_for_command_1(self):
        table = {"groups": [{"group": 2, "lists": []}, {"group": 12, "lists": []}]}
        groups = {g["group"] for g in relay_server.with_relay_servers(table, [("127.0.0.1", 9)])["groups"]}
        self.assertEqual(groups, {2, 12, 17})
        kept = relay_server.with_relay_servers(table, [("127.0.0.1", 9)], login_servers=True)
        self.assertIn({"group": 2, "lists": []}, kept["groups"])


if __name__ == "__main__":
    unittest.main()
