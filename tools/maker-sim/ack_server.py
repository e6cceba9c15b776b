"""ACK servers of the own protocol on UDP, for tests and the demo run.

An ACK server answers command 9 (the ACK request) with the server table,
zlib-compressed (RFC 1950), in a datagram of the request's kind that carries
the request's user id and sequence, so that it reaches the waiting request.
When the request names the table's own serial, the answer stops after the
recommend items (the client keeps its table).

After an answer the server may ask the client for its status record
(command 65535, second word 1) and log the 33-byte answer.

The table comes from a JSON file (see load_table) or, without one, is built
from the bound endpoints: command 9's group (12) and the ACK-server list name
the endpoints themselves. Every event is appended as one JSON line to the
event log when one is given, so that a test can wait for it.

Wire formats: every integer little-endian, IPv4 addresses as their four bytes
in order (network order), ports as words.
Kind 100: byte 100, word CRC-16 of bytes 3.., then bytes 3.. XORed with the
16-byte key cycled: dword user id, dword sequence, bytes 1, 1, payload.
Kind 101: byte 101, dword CRC-32 of the plain bytes 5.., then bytes 5.. XORed
with the CRC-32 table (as 1024 bytes) from (CRC + position) mod 1024: dword
user id, dword sequence, payload.
"""

import json
import socket
import struct
import sys
import threading
import time
import zlib

# The scheme-1 key that every program of the system shares.
SCRAMBLER_KEY = bytes([0x47, 0x29, 0x3A, 0x78, 0xE2, 0x85, 0x89, 0xD1,
                       0xCF, 0x31, 0xF7, 0xA5, 0x51, 0x6C, 0x08, 0x15])

KIND_SCHEME1 = 100
KIND_SCHEME2 = 101
HEADER_SCHEME1 = 13
HEADER_SCHEME2 = 13
SCHEME1_MARKER = 1
# Datagrams of this size or more are dropped by the client.
MAX_DATAGRAM = 1479
RECEIVE_SIZE = 8192

CMD_ACK = 9
CMD_NETWORK = 65535
NETWORK_STATUS_REQUEST = 1
NETWORK_STATUS_VERSION = 4
STATUS_RECORD_SIZE = 33
ACK_REQUEST_SIZE = 14
ACK_TABLE = 144
CLIENT_VERSION = 6400
# The group that serves command 9.
ACK_COMMAND_GROUP = 12

MAX_GROUPS = 64
MAX_SERVERS_PER_LIST = 8
MAX_TEXT = 255
# Seconds from 1970-01-01 to 2000-01-01, the epoch of the server time.
EPOCH_2000 = 946684800

POLL_SECONDS = 0.2


def _crc16_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
        table.append(crc)
    return table


def _crc32_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC16_TABLE = _crc16_table()
CRC32_KEY_STREAM = b"".join(struct.pack("<I", v) for v in _crc32_table())


def crc16(data):
    """Reflected CCITT, start FFFF, no final XOR."""
    crc = 0xFFFF
    for b in data:
        crc = CRC16_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def crc32(data):
    """The standard CRC-32 without its final inversion (FFFFFFFF for no data)."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def _xor_key(data):
    return bytes(b ^ SCRAMBLER_KEY[i % len(SCRAMBLER_KEY)] for i, b in enumerate(data))


def _xor_stream(data, crc):
    n = len(CRC32_KEY_STREAM)
    return bytes(b ^ CRC32_KEY_STREAM[(crc + i) % n] for i, b in enumerate(data))


def encode_packet(kind, user_id, sequence, payload):
    ids = struct.pack("<iI", user_id, sequence)
    if kind == KIND_SCHEME1:
        body = _xor_key(ids + bytes([SCHEME1_MARKER, SCHEME1_MARKER]) + payload)
        return struct.pack("<BH", kind, crc16(body)) + body
    if kind == KIND_SCHEME2:
        plain = ids + payload
        check = crc32(plain)
        return struct.pack("<BI", kind, check) + _xor_stream(plain, check)
    raise ValueError("kind %d is not written here" % kind)


def decode_packet(data):
    """(kind, user id, sequence, payload) of a checked datagram, or None."""
    if not data:
        return None
    kind = data[0]
    if kind == KIND_SCHEME1 and len(data) >= HEADER_SCHEME1:
        body = data[3:]
        if struct.unpack_from("<H", data, 1)[0] != crc16(body):
            return None
        plain = _xor_key(body)
        user_id, sequence = struct.unpack_from("<iI", plain, 0)
        return kind, user_id, sequence, plain[10:]
    if kind == KIND_SCHEME2 and len(data) >= HEADER_SCHEME2:
        check = struct.unpack_from("<I", data, 1)[0]
        plain = _xor_stream(data[5:], check)
        if crc32(plain) != check:
            return None
        user_id, sequence = struct.unpack_from("<iI", plain, 0)
        return kind, user_id, sequence, plain[8:]
    return None


# --- The table ---------------------------------------------------------------

class TableError(Exception):
    pass


def load_table(path):
    """The table file, JSON:

    {"serial": 7,                      # the table's serial number
     "server_time": 780000000,         # optional; seconds since 2000-01-01, else now
     "recommend": [[sid, level], ...],
     "groups": [{"group": 12, "lists": [[server, ...], ...]}, ...],
     "transfer": [relay, ...], "relay": [relay, ...],
     "ack": [server, ...],             # optional; else the bound endpoints
     "fault": "extra_byte",            # optional: one byte after the ACK items
     "answer_from": 1}                 # optional: answer from endpoint 1's socket

    server: {"ip": "127.0.0.2", "udp": 8801, "tcp": 8801, "http": 80,
             "operator": 1, "line": 0, "extra": 0, "flag": 0}
            or {"endpoint": 0, ...}: the address and UDP port of a bound endpoint
    relay:  {"ip": ..., "port": ..., "operator": 1, "line": 0,
             "extra": [0, 0, 0], "text1": "", "text2": ""}
    """
    try:
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
    except (OSError, ValueError) as e:
        raise TableError("table %s: %s" % (path, e))
    if not isinstance(table, dict):
        raise TableError("table %s: not an object" % path)
    return table


def default_table(endpoints):
    servers = [{"endpoint": i, "line": i, "operator": 1} for i in range(len(endpoints))]
    return {"serial": 1, "recommend": [],
            "groups": [{"group": ACK_COMMAND_GROUP, "lists": [[s] for s in servers]}],
            "transfer": [], "relay": [], "ack": servers}


def _ip_bytes(text):
    try:
        return socket.inet_aton(text)
    except OSError:
        raise TableError("not an IPv4 address: %r" % (text,))


def _server_item(server, endpoints):
    ip, udp = server.get("ip"), server.get("udp", 0)
    if "endpoint" in server:
        ip, udp = endpoints[server["endpoint"]]
    return (_ip_bytes(ip) +
            struct.pack("<HHHBBBB", udp, server.get("tcp", 0), server.get("http", 0),
                        server.get("operator", 1), server.get("line", 0),
                        server.get("extra", 0), server.get("flag", 0)))


def _short_text(text):
    raw = text.encode("gbk")[:MAX_TEXT]
    return bytes([len(raw)]) + raw


def _relay_item(relay):
    extra = bytes(relay.get("extra", [0, 0, 0]))
    if len(extra) != 3:
        raise TableError("a relay's extra bytes are three")
    return (_ip_bytes(relay["ip"]) +
            struct.pack("<HBB", relay.get("port", 0), relay.get("operator", 1), relay.get("line", 0)) +
            extra + _short_text(relay.get("text1", "")) + _short_text(relay.get("text2", "")))


def _count(items, limit, what):
    if len(items) > limit:
        raise TableError("%d %s, at most %d" % (len(items), what, limit))
    return len(items)


def build_reply(table, endpoints, request_serial, now=None):
    """The inflated ACK reply for a request that named request_serial."""
    server_time = table.get("server_time")
    if server_time is None:
        server_time = int(time.time() if now is None else now) - EPOCH_2000
    serial = table.get("serial", 0)
    recommend = table.get("recommend", [])
    out = bytearray(struct.pack("<HIIH", ACK_TABLE, server_time, serial, len(recommend)))
    for sid, level in recommend:
        out += bytes([(sid >> 8) & 0xFF, sid & 0xFF, level])
    if request_serial == serial:
        return bytes(out)
    groups = table.get("groups", [])
    out += struct.pack("<H", _count(groups, MAX_GROUPS, "groups"))
    for group in groups:
        lists = group.get("lists", [])
        out += struct.pack("<HB", group["group"], _count(lists, 255, "lists"))
        for servers in lists:
            out.append(_count(servers, MAX_SERVERS_PER_LIST, "servers in a list"))
            for server in servers:
                out += _server_item(server, endpoints)
    for key in ("transfer", "relay"):
        relays = table.get(key, [])
        out.append(_count(relays, 255, key + " servers"))
        for relay in relays:
            out += _relay_item(relay)
    acks = table.get("ack")
    if acks is None:
        acks = [{"endpoint": i, "line": i, "operator": 1} for i in range(len(endpoints))]
    out.append(_count(acks, 255, "ACK servers"))
    for server in acks:
        out += _server_item(server, endpoints)
    if table.get("fault") == "extra_byte":
        out.append(0)
    return bytes(out)


def parse_status_record(payload):
    """The fields of a client's 33-byte status record, or None."""
    if len(payload) < STATUS_RECORD_SIZE:
        return None
    (command, version, user_id, local_ip, udp_port, tcp_port, public_ip, public_port, nat,
     relay_user, relay_ip, relay_port) = struct.unpack_from("<HHI4sHH4sHBI4sH", payload, 0)
    if command != CMD_NETWORK or version != NETWORK_STATUS_VERSION:
        return None
    return {"user_id": user_id, "local_ip": socket.inet_ntoa(local_ip), "udp_port": udp_port,
            "tcp_port": tcp_port, "public_ip": socket.inet_ntoa(public_ip), "public_port": public_port,
            "nat_type": nat, "relay_user_id": relay_user, "relay_ip": socket.inet_ntoa(relay_ip),
            "relay_port": relay_port}


# --- The servers -------------------------------------------------------------

class AckServers:
    """One UDP socket per endpoint, each served by a daemon thread."""

    def __init__(self, endpoints, table=None, log_path=None, status_probe=False, verbose=False, known=None):
        # The simulator's client registry (clients.py): every sender is a sighting there.
        self._clients = known
        self._sockets = []
        for host, port in endpoints:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((host, port))
            s.settimeout(POLL_SECONDS)
            self._sockets.append(s)
        self.addresses = [s.getsockname() for s in self._sockets]
        self._table = table if table is not None else default_table(self.addresses)
        self._log_path = log_path
        self._log_lock = threading.Lock()
        self._events = []
        self._events_changed = threading.Condition(self._log_lock)
        self._status_probe = status_probe
        self._verbose = verbose
        self._sequence = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve, args=(i,), name="ack-%d" % i, daemon=True)
                         for i in range(len(self._sockets))]
        for t in self._threads:
            t.start()

    def shutdown(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        for s in self._sockets:
            s.close()

    def wait_for_event(self, name, timeout):
        """The events of that name so far, waiting up to timeout seconds for the first."""
        with self._events_changed:
            self._events_changed.wait_for(lambda: any(e["event"] == name for e in self._events), timeout)
            return [e for e in self._events if e["event"] == name]

    def _log(self, **event):
        if self._verbose:
            print("maker-sim ack: %s" % json.dumps(event), file=sys.stderr, flush=True)
        with self._events_changed:
            self._events.append(event)
            self._events_changed.notify_all()
            if self._log_path:
                with open(self._log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(event) + "\n")

    def _next_sequence(self):
        with self._log_lock:
            self._sequence += 1
            return self._sequence

    def _serve(self, index):
        sock = self._sockets[index]
        while not self._stop.is_set():
            try:
                data, peer = sock.recvfrom(RECEIVE_SIZE)
            except socket.timeout:
                continue
            except OSError:
                if self._stop.is_set():
                    return
                continue
            try:
                self._handle(index, data, peer)
            except Exception as e:  # a bad datagram or table never stops the server
                self._log(event="error", server=self._name(index), error=str(e))

    def _name(self, index):
        return "%s:%d" % self.addresses[index]

    def _handle(self, index, data, peer):
        packet = decode_packet(data)
        if packet is None:
            self._log(event="dropped", server=self._name(index), peer="%s:%d" % peer, size=len(data))
            return
        kind, user_id, sequence, payload = packet
        if self._clients is not None:
            self._clients.saw(self._name(index), peer, user_id)
        if len(payload) < 2:
            return
        command = struct.unpack_from("<H", payload, 0)[0]
        if command == CMD_ACK and len(payload) >= ACK_REQUEST_SIZE:
            self._answer_ack(index, kind, user_id, sequence, payload, peer)
        elif command == CMD_NETWORK:
            record = parse_status_record(payload)
            if record is not None:
                self._log(event="status", server=self._name(index), peer="%s:%d" % peer, **record)

    def _answer_ack(self, index, kind, user_id, sequence, payload, peer):
        _, _, version, serial = struct.unpack_from("<HIII", payload, 0)
        reply = zlib.compress(build_reply(self._table, self.addresses, serial))
        datagram = encode_packet(kind, user_id, sequence, reply)
        if len(datagram) > MAX_DATAGRAM:
            raise TableError("the compressed table needs %d bytes, a datagram holds %d"
                             % (len(datagram), MAX_DATAGRAM))
        sender = self._sockets[self._table.get("answer_from", index)]
        sender.sendto(datagram, peer)
        self._log(event="ack", server=self._name(index), peer="%s:%d" % peer, user_id=user_id,
                  sequence=sequence, version=version, serial=serial,
                  full=serial != self._table.get("serial", 0))
        if self._status_probe:
            request = struct.pack("<HH", CMD_NETWORK, NETWORK_STATUS_REQUEST)
            sock = self._sockets[index]
            sock.sendto(encode_packet(KIND_SCHEME2, 0, self._next_sequence(), request), peer)
            self._log(event="status_request", server=self._name(index), peer="%s:%d" % peer)


def parse_endpoint(text):
    """HOST:PORT (PORT 0 picks a free one) as (host, port). The tables and the
    ready file name the address that a server listens on, so HOST is the
    dotted IPv4 address clients reach it at: no name, not 0.0.0.0."""
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise ValueError("not HOST:PORT: %r" % text)
    try:
        socket.inet_pton(socket.AF_INET, host)
    except OSError:
        raise ValueError("%r: HOST is a dotted IPv4 address" % text)
    if host == "0.0.0.0":
        raise ValueError("%r: the tables name this address to the clients; give the one they reach" % text)
    number = int(port)
    if not 0 <= number <= 0xFFFF:
        raise ValueError("%r: port out of range" % text)
    return host, number


def start(endpoints, table_path=None, log_path=None, status_probe=False, verbose=False):
    """Binds every endpoint and serves them on daemon threads."""
    table = load_table(table_path) if table_path else None
    return AckServers(endpoints, table, log_path, status_probe, verbose)
