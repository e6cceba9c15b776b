"""Self-test of the transfer relay: a post forwarded by its "ServerAddr", the
sender's address handed on, and the refusals."""

import socket
import struct
import unittest

import tcp_server
import transfer_server


def post(addr, body, server_addr=None, proxy_uri=None):
    """(status, body) of one POST to addr."""
    uri = proxy_uri or "/"
    head = "POST %s HTTP/1.0\r\nContent-Length: %d\r\n" % (uri, len(body))
    if server_addr is not None:
        head += "ServerAddr: %s\r\n" % server_addr
    with socket.create_connection(addr, timeout=5) as conn:
        conn.sendall(head.encode() + b"\r\n" + body)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk
        end = reply.index(b"\r\n\r\n") + 4
        lines = reply[:end].decode().split("\r\n")
        length = int([l.split(":")[1] for l in lines if l.lower().startswith("content-length")][0])
        while len(reply) < end + length:
            reply += conn.recv(4096)
        return int(lines[0].split(" ")[1]), reply[end:end + length]


class TransferServerTest(unittest.TestCase):
    def setUp(self):
        self.seen = []

        self.peers = []

        def answer(payload, peer, headers):
            self.seen.append(headers.get("serveraddr"))
            self.peers.append(peer[0])
            return b"\x90\x00" + payload

        self.target_socket = tcp_server.listen("127.0.0.1", 0)
        self.target = self.target_socket.getsockname()
        self.stream = tcp_server.StreamServer([self.target_socket], answer)
        self.relay = transfer_server.start([("127.0.0.1", 0)])
        self.addr = self.relay.addresses[0]

    def tearDown(self):
        self.relay.shutdown()
        self.stream.shutdown()

    def test_server_addr_text(self):
        self.assertEqual(transfer_server.encode_server_addr("127.0.0.1", 7000), "7F000001581B")
        self.assertEqual(transfer_server.decode_server_addr("7f000001581b"), ("127.0.0.1", 7000))
        for bad in ("", "7F000001581", "7F000001581BX", "zz0000015810", "000000000000"):
            self.assertIsNone(transfer_server.decode_server_addr(bad), bad)

    def test_a_post_reaches_its_server_addr_and_the_answer_comes_back(self):
        frame = tcp_server.encode_frame(1, b"\x09\x00hello")
        for uri in (None, "http://%s:%d/" % self.addr):  # directly, and as an HTTP proxy would pass it
            status, body = post(self.addr, frame, transfer_server.encode_server_addr(*self.target), uri)
            self.assertEqual(status, 200)
            self.assertEqual(tcp_server.decode_frame(body), (1, b"\x90\x00\x09\x00hello"))
        # The server learns who sent it: the relay's client, in the same form.
        client_ip, client_port = transfer_server.decode_server_addr(self.seen[0])
        self.assertEqual(client_ip, "127.0.0.1")
        self.assertNotEqual(client_port, self.addr[1])
        forwards = self.relay.wait_for_event("forward", 5, count=2)
        self.assertEqual([f["target"] for f in forwards], ["%s:%d" % self.target] * 2)

    def test_refusals(self):
        frame = tcp_server.encode_frame(0, b"\x09\x00")
        closed = tcp_server.listen("127.0.0.1", 0)
        gone = closed.getsockname()
        closed.close()
        cases = [(None, 400), ("0A000009581B", 403), (transfer_server.encode_server_addr(*gone), 502)]
        for server_addr, want in cases:
            self.assertEqual(post(self.addr, frame, server_addr)[0], want, server_addr)
        self.assertEqual(self.seen, [])

    def test_the_networks_it_may_forward_to_and_the_address_it_forwards_from(self):
        # Only the networks given; the forwarded connection leaves from the relay's own address.
        other = transfer_server.start([("127.0.0.3", 0)], allow=[transfer_server.parse_network("127.0.0.1/32")])
        try:
            frame = tcp_server.encode_frame(0, b"\x09\x00")
            elsewhere = transfer_server.encode_server_addr("127.0.0.2", self.target[1])
            self.assertEqual(post(other.addresses[0], frame, elsewhere)[0], 403)
            self.assertEqual(post(other.addresses[0], frame, transfer_server.encode_server_addr(*self.target))[0], 200)
            self.assertEqual(self.peers, ["127.0.0.3"])
        finally:
            other.shutdown()


if __name__ == "__main__":
    unittest.main()
