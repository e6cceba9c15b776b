"""Search servers of the own protocol (the hash servers of commands 44 to 47),
for tests and the demo run.

A search server answers the search for a file digest (command 257) with the
owners it knows: status 144 and one 11-byte entry per owner (dword user id,
dword IPv4, word port, byte kind), as many as one answer holds; status 145
and no entries when it knows none. The requester itself is never among the
owners it is given. It also takes the share reports of command 38, records
them and answers each file with the number of owners it knows for the digest;
a report does not make the reporter an owner (tests say who owns what).

Each endpoint is one UDP socket and, on the same port number, a TCP listener
for the HTTP-wrapped transport: a POST whose body is a 10-byte frame and the
packet is answered by an HTTP response framed alike. GETs of the control
pages under "/__search/" on that listener tell the servers which peers own
which digests (see README.md). All endpoints share one owner registry.

UDP answers go back in the request's kind with its user id and sequence, as
the ACK servers do (ack_server.py has the packet layer).
"""

import json
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit

import ack_server

CMD_SEARCH = 257
CMD_REPORT = 38
CMD_REPORT_ANSWER = 46
SEARCH_REQUEST_SIZE = 23
SEARCH_ANSWER_HEAD = 20
OWNER_ENTRY_SIZE = 11
DIGEST_SIZE = 16
SEARCH_FOUND = 144
# The status the protocol uses elsewhere for "none" (the spare-relay query).
SEARCH_NONE = 145
REPORT_HEAD = 16
REPORT_FILE_FIXED = 24

# The server-table group of commands 44 to 47: the search and the share
# report (service 46) go to its servers.
SEARCH_GROUP = 18

# A UDP answer must stay below the size the client drops; a TCP body holds at
# most one payload of the client's receive record.
MAX_UDP_OWNERS = (ack_server.MAX_DATAGRAM - ack_server.HEADER_SCHEME2 - SEARCH_ANSWER_HEAD) // OWNER_ENTRY_SIZE
MAX_TCP_PAYLOAD = 65536
MAX_TCP_OWNERS = (MAX_TCP_PAYLOAD - SEARCH_ANSWER_HEAD) // OWNER_ENTRY_SIZE

FRAME_HEAD = 10
FRAME_CRC = 0
FRAME_SCRAMBLED = 1

CONTROL_PREFIX = "/__search/"
BIND_TRIES = 20


class ControlError(Exception):
    pass


# --- Wire formats ------------------------------------------------------------

def parse_search(payload):
    """(digest, requester user id, NAT type) of a search request, or None."""
    if len(payload) < SEARCH_REQUEST_SIZE or struct.unpack_from("<H", payload, 0)[0] != CMD_SEARCH:
        return None
    digest = bytes(payload[2:2 + DIGEST_SIZE])
    requester, nat = struct.unpack_from("<iB", payload, 2 + DIGEST_SIZE)
    return digest, requester, nat


def build_search_answer(digest, owners, limit):
    """Answer 257 listing up to `limit` owners (user id, IPv4 text, port, kind)."""
    owners = owners[:limit]
    out = bytearray(struct.pack("<H", CMD_SEARCH) + digest +
                    struct.pack("<H", SEARCH_FOUND if owners else SEARCH_NONE))
    for user_id, ip, port, kind in owners:
        out += struct.pack("<i", user_id) + socket.inet_aton(ip) + struct.pack("<HB", port, kind)
    return bytes(out)


def parse_report(payload):
    """The fields of a share report (command 38), or None. A report cut short
    keeps the files read whole."""
    if len(payload) < REPORT_HEAD or struct.unpack_from("<H", payload, 0)[0] != CMD_REPORT:
        return None
    _, user_id, sequence, slot, _, count = struct.unpack_from("<HiIiBB", payload, 0)
    files, pos = [], REPORT_HEAD
    for _ in range(count):
        if pos + REPORT_FILE_FIXED + 1 > len(payload):
            break
        digest = bytes(payload[pos:pos + DIGEST_SIZE])
        size, time_length, kind = struct.unpack_from("<IHH", payload, pos + DIGEST_SIZE)
        name_len = payload[pos + REPORT_FILE_FIXED]
        name_end = pos + REPORT_FILE_FIXED + 1 + name_len
        if name_end > len(payload):
            break
        name = bytes(payload[pos + REPORT_FILE_FIXED + 1:name_end]).decode("gbk", "replace")
        files.append({"digest": digest.hex().upper(), "size": size, "time_length": time_length,
                      "type": kind, "name": name})
        pos = name_end
    return {"user_id": user_id, "sequence": sequence, "slot": slot, "count": count, "files": files}


def build_report_answer(sequence, counts):
    return struct.pack("<HI", CMD_REPORT, sequence) + b"".join(struct.pack("<i", c) for c in counts)


def encode_frame(check_kind, payload):
    """The TCP frame: kind byte, value byte 0, dword length, dword check, payload
    (scrambled by scheme 2 for kind 1)."""
    check = ack_server.crc32(payload)
    body = ack_server._xor_stream(payload, check) if check_kind == FRAME_SCRAMBLED else payload
    return struct.pack("<BBII", check_kind, 0, len(payload), check) + body


def decode_frame(body):
    """(check kind, payload) of a valid frame of kind 0 or 1, or None."""
    if len(body) < FRAME_HEAD:
        return None
    check_kind, _, length, check = struct.unpack_from("<BBII", body, 0)
    if length + FRAME_HEAD != len(body):
        return None
    payload = bytes(body[FRAME_HEAD:])
    if check_kind == FRAME_SCRAMBLED:
        payload = ack_server._xor_stream(payload, check)
    elif check_kind != FRAME_CRC:
        return None
    if ack_server.crc32(payload) != check:
        return None
    return check_kind, payload


def parse_digest(text):
    try:
        digest = bytes.fromhex(text)
    except (TypeError, ValueError):
        digest = b""
    if len(digest) != DIGEST_SIZE:
        raise ControlError("a digest is 32 hex digits: %r" % (text,))
    return digest


def with_search_servers(table, addresses):
    """The ACK servers' table with group 18 naming the search servers (and the
    hash servers after them), one list each (so the client picks list digest
    byte sum mod count for a search and a report alike), unless the table has
    that group already."""
    groups = table.setdefault("groups", [])
    if addresses and not any(g.get("group") == SEARCH_GROUP for g in groups):
        groups.append({"group": SEARCH_GROUP,
                       "lists": [[{"ip": ip, "udp": port, "tcp": port, "http": port, "operator": 1,
                                   "line": i}] for i, (ip, port) in enumerate(addresses)]})
    return table


# --- The registry ------------------------------------------------------------

class Owners:
    """Owners per digest in the order they were added; one entry per user id.

    An owner given by hand keeps its address and kind. One learnt from a
    report (learn) is made at each search by `resolve(user id, (ip, port))`,
    which gives (ip, port, kind) from what the servers know of the client by
    then (its NAT type, its relay); without it the report's address and
    kind LEARNED_KIND are used.
    """

    LEARNED_KIND = 0

    def __init__(self, resolve=None):
        self.resolve = resolve
        self._lock = threading.Lock()
        self._by_digest = {}

    def add(self, digest, user_id, ip, port, kind):
        if kind is None or not 0 <= kind <= 0xFF:
            raise ControlError("kind out of range")
        self._put(digest, user_id, ip, port, kind)

    def learn(self, digest, user_id, ip, port):
        """user_id owns digest as its report from (ip, port) says."""
        self._put(digest, user_id, ip, port, None)

    def _put(self, digest, user_id, ip, port, kind):
        socket.inet_pton(socket.AF_INET, ip)  # dotted quads only
        if not (-2**31 <= user_id < 2**31 and 0 <= port <= 0xFFFF):
            raise ControlError("user id or port out of range")
        with self._lock:
            entries = self._by_digest.setdefault(digest, {})
            entries[user_id] = (user_id, ip, port, kind)

    def _made(self, entry):
        user_id, ip, port, kind = entry
        if kind is not None:
            return entry
        if self.resolve is None:
            return user_id, ip, port, self.LEARNED_KIND
        return (user_id,) + tuple(self.resolve(user_id, (ip, port)))

    def remove(self, digest, user_id=None):
        with self._lock:
            if user_id is None:
                self._by_digest.pop(digest, None)
            else:
                self._by_digest.get(digest, {}).pop(user_id, None)

    def clear(self):
        with self._lock:
            self._by_digest.clear()

    def find(self, digest, requester=None):
        with self._lock:
            entries = [e for e in self._by_digest.get(digest, {}).values() if e[0] != requester]
        return [self._made(e) for e in entries]


class EventLog:
    """Events in order, as JSON-able dicts, optionally appended to a file."""

    def __init__(self, path=None, verbose=False):
        self._path = path
        self._verbose = verbose
        self._changed = threading.Condition()
        self._events = []

    def add(self, **event):
        if self._verbose:
            print("maker-sim search: %s" % json.dumps(event), file=sys.stderr, flush=True)
        with self._changed:
            self._events.append(event)
            self._changed.notify_all()
            if self._path:
                with open(self._path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(event) + "\n")

    def take(self, clear=False):
        with self._changed:
            events = list(self._events)
            if clear:
                self._events.clear()
            return events

    def wait_for(self, name, count, timeout):
        """The events of that name, waiting up to timeout seconds until there are `count`."""
        def matching():
            return [e for e in self._events if e["event"] == name]
        with self._changed:
            self._changed.wait_for(lambda: len(matching()) >= count, timeout)
            return matching()


# --- The servers -------------------------------------------------------------

class _TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, servers):
        self.servers = servers
        super().__init__(address, _HttpHandler)


class _HttpHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _reply(self, code, body, content_type=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        if content_type:
            self.send_header("Content-Type", content_type)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        servers = self.server.servers
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_TCP_PAYLOAD + FRAME_HEAD:
            self._reply(400, b"")
            return
        body = self.rfile.read(length)
        here = "%s:%d" % self.server.server_address
        frame = decode_frame(body)
        if frame is None:
            servers.log.add(event="dropped", server=here, transport="tcp",
                            peer="%s:%d" % self.client_address, size=len(body))
            self._reply(400, b"")
            return
        check_kind, payload = frame
        answer = servers.handle(payload, "tcp", here, self.client_address, MAX_TCP_OWNERS)
        if answer is None:
            return  # silent, as over UDP: the connection just closes
        self._reply(200, encode_frame(check_kind, answer))

    def do_GET(self):
        url = urlsplit(self.path)
        if not url.path.startswith(CONTROL_PREFIX):
            self._reply(404, b"")
            return
        try:
            code, answer = 200, self.server.servers.control(url.path[len(CONTROL_PREFIX):],
                                                              dict(parse_qsl(url.query)))
        except (ControlError, ValueError, OSError, KeyError) as e:
            code, answer = 400, {"ok": False, "error": str(e)}
        self._reply(code, json.dumps(answer).encode("utf-8"), "application/json")


class SearchServers:
    """One UDP socket and one TCP listener (same port number) per endpoint,
    each served by a daemon thread, over one owner registry."""

    def __init__(self, endpoints, log_path=None, verbose=False, known=None):
        # The simulator's client registry (clients.py): UDP senders are
        # sightings there, and learnt owners are made from it.
        self.clients = known
        self.owners = Owners(known.owner if known is not None else None)
        self.log = EventLog(log_path, verbose)
        # The hash servers' handling of reports (hash_server.py) once they run:
        # reports then make their senders owners.
        self.reports = None
        # The relay servers (relay_server.py) once they run: their control
        # pages are reached here under "relay/".
        self.relays = None
        self._mute_lock = threading.Lock()
        self._mute = 0
        self._udp, self._tcp = [], []
        try:
            for host, port in endpoints:
                udp, tcp = self._bind(host, port)
                self._udp.append(udp)
                self._tcp.append(tcp)
        except OSError:
            self._close()
            raise
        self.addresses = [s.getsockname() for s in self._udp]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve_udp, args=(i,), name="search-%d" % i, daemon=True)
                         for i in range(len(self._udp))]
        self._threads += [threading.Thread(target=t.serve_forever, args=(ack_server.POLL_SECONDS,),
                                           name="search-tcp-%d" % i, daemon=True)
                          for i, t in enumerate(self._tcp)]
        for t in self._threads:
            t.start()

    def _bind(self, host, port):
        """A UDP socket and a TCP listener on one port; port 0 tries free ones
        until a port is free for both."""
        for _ in range(BIND_TRIES if port == 0 else 1):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind((host, port))
                udp.settimeout(ack_server.POLL_SECONDS)
                return udp, _TcpServer(udp.getsockname(), self)
            except OSError:
                udp.close()
                if port != 0:
                    raise
        raise OSError("no port free for both UDP and TCP on %s" % host)

    def _close(self):
        for t in self._tcp:
            t.server_close()
        for s in self._udp:
            s.close()

    def shutdown(self):
        self._stop.set()
        for t in self._tcp:
            t.shutdown()
        for t in self._threads:
            t.join()
        self._close()

    # Control, from the pages or from Python.
    def mute(self, times):
        """The next `times` searches get no answer."""
        with self._mute_lock:
            self._mute = max(0, times)

    def _take_mute(self):
        with self._mute_lock:
            if self._mute <= 0:
                return False
            self._mute -= 1
            return True

    def control(self, page, query):
        if page == "ping":
            return {"ok": True}
        if page.startswith("relay/") and self.relays is not None:
            return self.relays.control(page[len("relay/"):], query)
        if page == "add":
            self.owners.add(parse_digest(query.get("digest")), int(query["user"]), query["ip"],
                            int(query["port"]), int(query.get("kind", "0")))
        elif page == "remove":
            user = query.get("user")
            self.owners.remove(parse_digest(query.get("digest")), None if user is None else int(user))
        elif page == "clear":
            self.owners.clear()
            self.mute(0)
        elif page == "mute":
            self.mute(int(query.get("times", "1")))
        elif page == "log":
            return {"ok": True, "events": self.log.take(query.get("clear") == "1")}
        else:
            raise ControlError("no control page %r" % page)
        return {"ok": True}

    # The protocol.
    def handle(self, payload, transport, here, peer, limit, kind=None, user_id=0, sequence=0):
        """The answer payload to one received packet, or None for none."""
        where = {"server": here, "transport": transport, "peer": "%s:%d" % peer[:2]}
        if kind is not None:
            where.update(kind=kind, user_id=user_id, sequence=sequence)
        command = struct.unpack_from("<H", payload, 0)[0] if len(payload) >= 2 else None
        if command == CMD_SEARCH:
            search = parse_search(payload)
            if search is None:
                self.log.add(event="malformed", command=command, size=len(payload), **where)
                return None
            digest, requester, nat = search
            muted = self._take_mute()
            owners = [] if muted else self.owners.find(digest, requester)[:limit]
            self.log.add(event="search", digest=digest.hex().upper(), requester=requester, nat_type=nat,
                         muted=muted, status=None if muted else (SEARCH_FOUND if owners else SEARCH_NONE),
                         owners=len(owners), **where)
            return None if muted else build_search_answer(digest, owners, limit)
        if command in (CMD_REPORT, CMD_REPORT_ANSWER) and self.reports is not None:
            return self.reports.handle(payload, where)
        if command == CMD_REPORT:
            report = parse_report(payload)
            if report is None:
                self.log.add(event="malformed", command=command, size=len(payload), **where)
                return None
            counts = [len(self.owners.find(bytes.fromhex(f["digest"]))) for f in report["files"]]
            self.log.add(event="report", reporter=report["user_id"], batch=report["sequence"],
                         slot=report["slot"], count=report["count"], files=report["files"], **where)
            return build_report_answer(report["sequence"], counts)
        self.log.add(event="unknown", command=command, size=len(payload), **where)
        return None

    def _serve_udp(self, index):
        sock = self._udp[index]
        here = "%s:%d" % self.addresses[index]
        while not self._stop.is_set():
            try:
                data, peer = sock.recvfrom(ack_server.RECEIVE_SIZE)
            except socket.timeout:
                continue
            except OSError:
                if self._stop.is_set():
                    return
                continue
            try:
                packet = ack_server.decode_packet(data)
                if packet is None:
                    self.log.add(event="dropped", server=here, transport="udp", peer="%s:%d" % peer,
                                 size=len(data))
                    continue
                kind, user_id, sequence, payload = packet
                if self.clients is not None:
                    self.clients.saw(here, peer, user_id)
                answer = self.handle(payload, "udp", here, peer, MAX_UDP_OWNERS, kind, user_id, sequence)
                if answer is not None:
                    sock.sendto(ack_server.encode_packet(kind, user_id, sequence, answer), peer)
            except Exception as e:  # a bad datagram never stops the server
                self.log.add(event="error", server=here, error=str(e))


def start(endpoints, log_path=None, verbose=False, known=None):
    """Binds every endpoint (UDP and TCP on one port) and serves them on daemon
    threads, over the client registry `known` when given."""
    return SearchServers(endpoints, log_path, verbose, known)
