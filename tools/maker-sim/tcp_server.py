"""HTTP-wrapped TCP on the server side of the own protocol.

A client posts "POST / HTTP/1.0" whose body is a 10-byte frame and a
packet's payload: byte check kind (0 = CRC-32 of the payload, 1 = the
payload scrambled by scheme 2 and the CRC-32 of the plain payload), byte 0,
dword payload length, dword check. The answer is a 200 response whose body
is the answer framed in the request's check kind; a body that is no valid
frame gets 400. "GET /<prefix>/..." pages go to a control function; the
TCP-only ACK servers answer "/__ack/log" with their events.
"""

import json
import socket
import struct
import threading

import ack_server

FRAME_HEADER = 10
MAX_HEAD = 8192
MAX_BODY = 262144
POLL_SECONDS = 0.2


def encode_frame(kind, payload):
    if kind == 1:
        check = ack_server.crc32(payload)
        return struct.pack("<BBII", 1, 0, len(payload), check) + ack_server._xor_stream(payload, check)
    return struct.pack("<BBII", 0, 0, len(payload), ack_server.crc32(payload)) + payload


def decode_frame(body):
    """(check kind, payload) of a valid frame, or None."""
    if len(body) < FRAME_HEADER:
        return None
    kind, _, length, check = struct.unpack_from("<BBII", body, 0)
    if length + FRAME_HEADER != len(body):
        return None
    payload = body[FRAME_HEADER:]
    if kind == 0 and ack_server.crc32(payload) == check:
        return 0, payload
    if kind == 1:
        plain = ack_server._xor_stream(payload, check)
        if ack_server.crc32(plain) == check:
            return 1, plain
    return None


def _read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_HEAD:
            return None, buf
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    lines = buf[:end - 4].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return (lines[0], headers), buf[end:]


class StreamServer:
    """Serves every listening socket on a daemon thread, one thread per connection.

    handler(payload, peer, headers) returns the answer payload, or None for
    no answer (the connection then closes). control(path_and_query) returns
    (status, JSON object) for GET pages.
    """

    def __init__(self, sockets, handler, control=None):
        self._listeners = sockets
        self._handler = handler
        self._control = control
        self._stop = threading.Event()
        self._threads = []
        for s in self._listeners:
            s.settimeout(POLL_SECONDS)
            t = threading.Thread(target=self._accept, args=(s,), daemon=True)
            t.start()
            self._threads.append(t)

    def shutdown(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        for s in self._listeners:
            s.close()

    def _accept(self, listener):
        while not self._stop.is_set():
            try:
                conn, peer = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, peer), daemon=True).start()

    def _serve(self, conn, peer):
        conn.settimeout(30)
        buf = b""
        try:
            while not self._stop.is_set():
                head, buf = _read_head(conn, buf)
                if head is None:
                    return
                line, headers = head
                if line.startswith("GET "):
                    path = line.split(" ")[1] if len(line.split(" ")) > 1 else "/"
                    status, obj = self._control(path) if self._control else (404, {"ok": False})
                    body = json.dumps(obj).encode()
                    conn.sendall(("HTTP/1.0 %d OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                  "Connection: close\r\n\r\n" % (status, len(body))).encode() + body)
                    return
                length = int(headers.get("content-length", "0") or 0)
                if length < 0 or length > MAX_BODY:
                    return
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                frame = decode_frame(body)
                if frame is None:
                    conn.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                kind, payload = frame
                answer = self._handler(payload, peer, headers)
                if answer is None:
                    return
                out = encode_frame(kind, answer)
                conn.sendall(("HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: Keep-Alive\r\n\r\n"
                              % len(out)).encode() + out)
        except (OSError, ValueError):
            return
        finally:
            conn.close()


def listen(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    return s


class TcpAckServers:
    """ACK servers over HTTP-wrapped TCP only (no UDP socket on their ports)."""

    def __init__(self, endpoints, table_builder):
        self._sockets = [listen(h, p) for h, p in endpoints]
        self.addresses = [s.getsockname() for s in self._sockets]
        self._table_builder = table_builder
        self.events = []
        self._lock = threading.Lock()
        self._server = StreamServer(self._sockets, self._answer, self._control)

    def _control(self, path):
        if path.startswith("/__ack/log"):
            with self._lock:
                return 200, {"ok": True, "events": list(self.events)}
        return 404, {"ok": False, "error": "unknown page"}

    def _answer(self, payload, peer, headers):
        if len(payload) < ack_server.ACK_REQUEST_SIZE:
            return None
        command, _, version, serial = struct.unpack_from("<HIII", payload, 0)
        if command != ack_server.CMD_ACK:
            return None
        table = self._table_builder()
        with self._lock:
            # An HTTP proxy names itself in "Via" (and may drop Proxy-Connection).
            self.events.append({"event": "ack", "peer": "%s:%d" % peer, "serial": serial,
                                "proxy": "proxy-connection" in headers or "via" in headers,
                                "relayed": "serveraddr" in headers})
        import zlib
        return zlib.compress(ack_server.build_reply(table, self.addresses, serial))

    def shutdown(self):
        self._server.shutdown()
