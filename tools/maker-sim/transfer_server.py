"""Transfer relays of the own protocol: HTTP-wrapped TCP forwarded by "ServerAddr".

A client posts "POST / HTTP/1.0" (or, through an HTTP proxy, the absolute
"POST http://relay:port/ HTTP/1.0") whose "ServerAddr: " header holds 12
hex digits: the 4 bytes of the destination IPv4 in network order, then the
2 bytes of its port in little-endian memory order (port 7000 is "581B").
The relay posts the body unchanged to that destination in a request of its
own, whose "ServerAddr: " names the client's address the same way (so that a
receiver that trusts the relay sees who spoke), and hands the response back
with its status and body. Several requests may follow on one connection.
The forwarded connection leaves from the relay's own address.

A request without a readable "ServerAddr" gets 400, a destination outside
the networks the relay may forward to (DEFAULT_ALLOW, loopback, unless
others are given) 403, a destination that cannot be reached or closes
without answering 502. Every forward is an event, shown at GET
/__transfer/log on the relay's port.
"""

import ipaddress
import json
import socket
import struct
import sys
import threading

import tcp_server

CONNECT_SECONDS = 5
ANSWER_SECONDS = 30
MAX_HEAD = tcp_server.MAX_HEAD
MAX_BODY = tcp_server.MAX_BODY
DEFAULT_ALLOW = (ipaddress.IPv4Network("127.0.0.0/8"),)


def parse_network(text):
    """A CIDR text ("10.0.0.0/8", or one address) as an IPv4 network."""
    return ipaddress.IPv4Network(text, strict=False)


def encode_server_addr(ip, port):
    """The 12 hex digits for a dotted IPv4 and a port."""
    return (socket.inet_aton(ip) + struct.pack("<H", port)).hex().upper()


def decode_server_addr(text):
    """(dotted IPv4, port) of a "ServerAddr" value, or None."""
    text = (text or "").strip()
    if len(text) != 12:
        return None
    try:
        raw = bytes.fromhex(text)
    except ValueError:
        return None
    ip, port = socket.inet_ntoa(raw[:4]), struct.unpack("<H", raw[4:])[0]
    if ip == "0.0.0.0" or port == 0:
        return None
    return ip, port


def with_transfer_servers(table, addresses):
    """The table with the relays as its transfer servers (after any it names)."""
    if not addresses:
        return table
    table = dict(table)
    table["transfer"] = list(table.get("transfer", [])) + [
        {"ip": h, "port": p, "operator": 1, "line": i, "text1": "", "text2": ""}
        for i, (h, p) in enumerate(addresses)]
    return table


def _read_response(sock):
    """(status, head bytes, body) of one HTTP response, or None."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_HEAD:
            return None
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    lines = buf[:end - 4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    try:
        status = int(parts[1])
    except (IndexError, ValueError):
        return None
    length = 0
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep and name.strip().lower() == "content-length":
            try:
                length = int(value.strip())
            except ValueError:
                return None
    if length < 0 or length > MAX_BODY:
        return None
    body = buf[end:]
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return status, body[:length]


class TransferServers:
    """One listening socket per endpoint; a daemon thread per connection."""

    def __init__(self, endpoints, verbose=False, allow=DEFAULT_ALLOW):
        self._listeners = [tcp_server.listen(h, p) for h, p in endpoints]
        self.addresses = [s.getsockname() for s in self._listeners]
        self._allow = tuple(allow) or DEFAULT_ALLOW
        self._verbose = verbose
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._events = []
        self._stop = threading.Event()
        self._threads = []
        for s in self._listeners:
            s.settimeout(tcp_server.POLL_SECONDS)
            t = threading.Thread(target=self._accept, args=(s, s.getsockname()[0]), daemon=True)
            t.start()
            self._threads.append(t)

    def shutdown(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        for s in self._listeners:
            s.close()

    # --- events ---

    def _log(self, **event):
        if self._verbose:
            print("maker-sim transfer: %s" % json.dumps(event), file=sys.stderr, flush=True)
        with self._changed:
            self._events.append(event)
            self._changed.notify_all()

    def events(self):
        with self._lock:
            return list(self._events)

    def wait_for_event(self, name, timeout, count=1):
        with self._changed:
            self._changed.wait_for(lambda: len([e for e in self._events if e["event"] == name]) >= count, timeout)
            return [e for e in self._events if e["event"] == name]

    def _control(self, path):
        if path.startswith("/__transfer/log"):
            with self._lock:
                events = list(self._events)
                if "clear=1" in path:
                    self._events.clear()
            return 200, {"ok": True, "events": events}
        if path.startswith("/__transfer/ping"):
            return 200, {"ok": True}
        return 404, {"ok": False, "error": "unknown page"}

    # --- serving ---

    def _accept(self, listener, own_ip):
        while not self._stop.is_set():
            try:
                conn, peer = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, peer, own_ip), daemon=True).start()

    @staticmethod
    def _answer(conn, status, reason, body=b"", keep=True):
        conn.sendall(("HTTP/1.0 %d %s\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n"
                      % (status, reason, len(body), "Keep-Alive" if keep else "close")).encode() + body)

    def _serve(self, conn, peer, own_ip):
        conn.settimeout(ANSWER_SECONDS)
        buf = b""
        try:
            while not self._stop.is_set():
                head, buf = tcp_server._read_head(conn, buf)
                if head is None:
                    return
                line, headers = head
                if line.startswith("GET "):
                    parts = line.split(" ")
                    status, obj = self._control(parts[1] if len(parts) > 1 else "/")
                    body = json.dumps(obj).encode()
                    self._answer(conn, status, "OK", body, keep=False)
                    return
                try:
                    length = int(headers.get("content-length", "0") or 0)
                except ValueError:
                    return
                if length < 0 or length > MAX_BODY:
                    return
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                if not self._forward(conn, peer, own_ip, headers, body):
                    return
        except (OSError, ValueError):
            return
        finally:
            conn.close()

    def allows(self, ip):
        address = ipaddress.IPv4Address(ip)
        return any(address in network for network in self._allow)

    def _forward(self, conn, peer, own_ip, headers, body):
        """Posts body to the "ServerAddr" destination and answers with its response."""
        client = "%s:%d" % peer
        target = decode_server_addr(headers.get("serveraddr"))
        via_proxy = "via" in headers or "proxy-connection" in headers
        if target is None:
            self._log(event="refused", client=client, reason="no ServerAddr", size=len(body))
            self._answer(conn, 400, "Bad Request", keep=False)
            return False
        where = "%s:%d" % target
        if not self.allows(target[0]):
            self._log(event="refused", client=client, target=where, reason="not allowed", size=len(body))
            self._answer(conn, 403, "Forbidden", keep=False)
            return False
        request = ("POST / HTTP/1.0\r\nConnection: close\r\nContent-Type: */*\r\nContent-Length: %d\r\n"
                   "Host: %s\r\nServerAddr: %s\r\n\r\n" % (len(body), where, encode_server_addr(*peer))).encode()
        answer = None
        try:
            with socket.create_connection(target, timeout=CONNECT_SECONDS, source_address=(own_ip, 0)) as out:
                out.settimeout(ANSWER_SECONDS)
                out.sendall(request + body)
                answer = _read_response(out)
        except OSError:
            answer = None
        if answer is None:
            self._log(event="forward", client=client, target=where, size=len(body), status=502, via_proxy=via_proxy)
            self._answer(conn, 502, "Bad Gateway", keep=False)
            return False
        status, reply = answer
        self._log(event="forward", client=client, target=where, size=len(body), status=status,
                  answer_size=len(reply), via_proxy=via_proxy)
        self._answer(conn, status, "OK" if status == 200 else "Error", reply)
        return True


def start(endpoints, verbose=False, allow=DEFAULT_ALLOW):
    """Relays on the endpoints that forward to the networks `allow`."""
    return TransferServers(endpoints, verbose, allow)
