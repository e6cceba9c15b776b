#!/usr/bin/python3 -B
"""A peer of the transfer protocol that knows the wire formats and nothing else.

It is written from the message layouts alone and shares no code with the
engine, so that a test trading files between the two shows that the engine
keeps to the wire format (and not merely that it agrees with itself).
It keeps one UDP socket and one TCP listener on the same port of its address
and can, at the same time:

- serve files: a connect request (50) is answered with a connect answer (51),
  a block request (52) with block data ('2'): over UDP one raw datagram per
  block, over TCP the HTTP response on the request's connection, one '2'
  message with all the blocks in a check-kind-50 frame; a 52 without
  indices ends the upload and is not answered;
- download a file from an owner it is given: a 50, then 52s of at most
  MAX_REQUEST_BLOCKS blocks each until every block came, then a 52 without
  indices; over UDP (kind-101 or kind-100 datagrams) or over TCP (each
  message an HTTP/1.0 POST of its own with "Connection: close").

Everything it sees and does is one line on standard output,
"event key=value ...":

  ready ip= port= user= pid=
  shared digest= size= name=
  connect via= user= digest= size= tag= nat= status=        a 50 and its answer
  request via= user= digest= tag= n= served= conn=          a 52 with indices
  close via= user= digest=                                  a 52 without
  granted via= status= size= name= tries=                   the 51 of a download
  lost via= command= detail=                                an answer of the owner that did not come
  done digest= path= bytes= requests= most= repeats= wall_s= via=
  failed digest= reason=
  note what= detail=         a message or field beyond the layouts
  deviation what= detail=    anything that breaks the wire format
  error text=                bye

It ends on "quit", at the end of its input, or on SIGTERM.

  wire_peer.py --dir DIR --ip 127.0.0.X --user N [--port P] [--tag T]
               [--kind 100|101] [--timeout S] [--serve FILE ...] [--cmd COMMAND ...]
  commands: serve FILE
            get udp|tcp DIGEST SIZE OWNER_IP OWNER_PORT OWNER_USER NAME
            quit
"""

import argparse
import hashlib
import os
import queue
import random
import signal
import socket
import struct
import sys
import threading
import time

# --- Checksums -------------------------------------------------------------------------------


def _crc32_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


def _crc16_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32_TABLE = _crc32_table()
CRC16_TABLE = _crc16_table()


def crc32(data):
    """Reflected CRC-32, start FFFFFFFF, no final inversion; FFFFFFFF for no data."""
    crc = 0xFFFFFFFF
    table = CRC32_TABLE
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def crc16(data):
    """Reflected CRC-16 with the CCITT polynomial, start FFFF, no final XOR."""
    crc = 0xFFFF
    table = CRC16_TABLE
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


# --- Scrambling ------------------------------------------------------------------------------

# Scheme 1: the packet key that every program of the system shares, cycled.
PACKET_KEY = bytes([0x47, 0x29, 0x3A, 0x78, 0xE2, 0x85, 0x89, 0xD1,
                    0xCF, 0x31, 0xF7, 0xA5, 0x51, 0x6C, 0x08, 0x15])
# Scheme 2: the CRC-32 table's 256 entries, each little-endian, as 1024 bytes.
KEY_STREAM = b"".join(struct.pack("<I", v) for v in CRC32_TABLE)


def scheme1(data):
    key = PACKET_KEY
    return bytes(b ^ key[i % 16] for i, b in enumerate(data))


def scheme2(data, crc):
    stream = KEY_STREAM
    return bytes(b ^ stream[(crc + i) % 1024] for i, b in enumerate(data))


# --- Packet kinds ----------------------------------------------------------------------------

KIND_BLOCK = 50     # '2': block data, sent raw
KIND_SCHEME1 = 100  # 'd'
KIND_SCHEME2 = 101  # 'e'
PACKET_HEADER = 13
SCHEME1_MARKER = 1
# The engine drops datagrams of this size or more.
MAX_DATAGRAM = 1480


def build_packet(kind, user, sequence, payload):
    if kind == KIND_SCHEME1:
        body = scheme1(struct.pack("<iIBB", user, sequence, SCHEME1_MARKER, SCHEME1_MARKER) + payload)
        return struct.pack("<BH", kind, crc16(body)) + body
    plain = struct.pack("<iI", user, sequence) + payload
    check = crc32(plain)
    return struct.pack("<BI", kind, check) + scheme2(plain, check)


def parse_packet(data):
    """(kind, sender id, sequence, payload) of a checked kind-100 or 101 datagram, or None."""
    if len(data) < PACKET_HEADER:
        return None
    kind = data[0]
    if kind == KIND_SCHEME1:
        body = data[3:]
        if struct.unpack_from("<H", data, 1)[0] != crc16(body):
            return None
        plain = scheme1(body)
        user, sequence = struct.unpack_from("<iI", plain, 0)
        return kind, user, sequence, plain[10:]
    if kind == KIND_SCHEME2:
        check = struct.unpack_from("<I", data, 1)[0]
        plain = scheme2(data[5:], check)
        if crc32(plain) != check:
            return None
        user, sequence = struct.unpack_from("<iI", plain, 0)
        return kind, user, sequence, plain[8:]
    return None


# --- Peer messages ---------------------------------------------------------------------------

MSG_CONNECT = 50
MSG_ANSWER = 51
MSG_REQUEST = 52
BLOCK_SIZE = 1024
CONNECT_SIZE = 28
# A 50 of this many bytes or fewer is ignored.
CONNECT_MIN_IGNORED = 26
ANSWER_HEADER = 28
REQUEST_HEADER = 24
BLOCK_HEADER = 32
ENTRY_HEADER = 6
STATUS_OK = 0
# A request for this one index alone asks for nothing.
PROBE_A = -3
PROBE_B = -2
STATUS_NO_FILE = 1
NAT_OPEN = 0
# The most blocks one request asks for, as the format allows.
MAX_REQUEST_BLOCKS = 16
# One TCP block message holds at most 65536 bytes, its total-length word 65535.
TCP_MESSAGE_MAX = 65536
TCP_TOTAL_MAX = 65535
MAX_SERVED_UDP = 128


def connect_request(digest, size, user, tag, nat=NAT_OPEN):
    return struct.pack("<H16siiBB", MSG_CONNECT, digest, size, user, tag, nat)


def connect_answer(digest, size, user, tag, status, name):
    name = name[:255]
    return struct.pack("<H16siiBBB", MSG_ANSWER, digest, size, user, tag, status, len(name)) + name


def block_request(digest, user, tag, indices):
    return struct.pack("<H16siBB", MSG_REQUEST, digest, user, tag, len(indices)) + \
        b"".join(struct.pack("<i", i) for i in indices)


def block_datagram(digest, owner, tag, index, data):
    rest = struct.pack("<16siBiH", digest, owner, tag, index, len(data)) + data
    return struct.pack("<BI", KIND_BLOCK, crc32(rest)) + rest


def block_message_tcp(digest, owner, tag, entries):
    """One '2' message with the entries (index, bytes) for a TCP answer."""
    body = b"".join(struct.pack("<iH", i, len(d)) + d for i, d in entries)
    rest = struct.pack("<16siBiH", digest, owner, tag, len(entries), len(body)) + body
    return struct.pack("<BI", KIND_BLOCK, crc32(rest)) + rest


def command_of(payload):
    return struct.unpack_from("<H", payload, 0)[0] if len(payload) >= 2 else -1


def parse_connect_request(p):
    digest, size, user, tag = struct.unpack_from("<16siiB", p, 2)
    nat = p[27] if len(p) > 27 else 255
    return digest, size, user, tag, nat


def parse_connect_answer(p):
    """(digest, size, owner, tag, status, name, bytes past the name) of a 51 of 28 bytes or more."""
    digest, size, owner, tag = struct.unpack_from("<16siiB", p, 2)
    status = p[27]
    name, rest = b"", b""
    if len(p) > ANSWER_HEADER:
        n = p[ANSWER_HEADER]
        name = p[ANSWER_HEADER + 1:ANSWER_HEADER + 1 + n]
        rest = p[ANSWER_HEADER + 1 + n:]
    return digest, size, owner, tag, status, name, rest


def parse_block_request(p):
    digest, user, tag, n = struct.unpack_from("<16siBB", p, 2)
    indices = [struct.unpack_from("<i", p, REQUEST_HEADER + 4 * k)[0]
               for k in range(n) if REQUEST_HEADER + 4 * k + 4 <= len(p)]
    return digest, user, tag, n, indices


def parse_block_packet(data, tcp):
    """(digest, owner, tag, [(index, bytes)]) of a '2' packet whose CRC matches; None otherwise.

    A deviation from the layout raises ValueError with what is wrong.
    """
    if len(data) < BLOCK_HEADER or data[0] != KIND_BLOCK:
        raise ValueError("a '2' packet of %d bytes" % len(data))
    if struct.unpack_from("<I", data, 1)[0] != crc32(data[5:]):
        return None
    digest, owner, tag, first, second = struct.unpack_from("<16siBiH", data, 5)
    body = data[BLOCK_HEADER:]
    if not tcp:
        if second != len(body) or second > BLOCK_SIZE:
            raise ValueError("length word %d with %d data bytes" % (second, len(body)))
        return digest, owner, tag, [(first, body)]
    if second != len(body):
        raise ValueError("total length %d with %d entry bytes" % (second, len(body)))
    entries, at = [], 0
    while at + ENTRY_HEADER <= len(body):
        index, length = struct.unpack_from("<iH", body, at)
        at += ENTRY_HEADER
        if length > BLOCK_SIZE or at + length > len(body):
            raise ValueError("entry %d of %d bytes at %d" % (index, length, at - ENTRY_HEADER))
        entries.append((index, body[at:at + length]))
        at += length
    if at != len(body) or len(entries) != first:
        raise ValueError("%d entries (%d bytes left over), count says %d" % (len(entries), len(body) - at, first))
    return digest, owner, tag, entries


# --- The TCP frame and its HTTP wrapping ----------------------------------------------------------

FRAME_HEADER = 10
FRAME_PLAIN = 0
FRAME_SCRAMBLED = 1
FRAME_BLOCK = 50
MAX_HEAD = 8192
MAX_BODY = 262144


def frame(kind, payload):
    if kind == FRAME_SCRAMBLED:
        check = crc32(payload)
        return struct.pack("<BBII", kind, 0, len(payload), check) + scheme2(payload, check)
    if kind == FRAME_PLAIN:
        return struct.pack("<BBII", kind, 0, len(payload), crc32(payload)) + payload
    return struct.pack("<BBII", FRAME_BLOCK, 0, len(payload), 0) + payload


def unframe(body):
    """(check kind, payload) of a valid frame; ValueError saying what is wrong otherwise."""
    if len(body) < FRAME_HEADER:
        raise ValueError("a body of %d bytes" % len(body))
    kind, value, length, check = struct.unpack_from("<BBII", body, 0)
    payload = body[FRAME_HEADER:]
    if length != len(payload):
        raise ValueError("length field %d with %d payload bytes" % (length, len(payload)))
    if value != 0:
        raise ValueError("value byte %d" % value)
    if kind == FRAME_PLAIN:
        if crc32(payload) != check:
            raise ValueError("check-kind-0 CRC")
        return kind, payload
    if kind == FRAME_SCRAMBLED:
        plain = scheme2(payload, check)
        if crc32(plain) != check:
            raise ValueError("check-kind-1 CRC")
        return kind, plain
    if kind == FRAME_BLOCK:
        if check != 0:
            raise ValueError("check-kind-50 frame with check %08X" % check)
        return kind, payload
    raise ValueError("check kind %d" % kind)


def http_post(host, port, body):
    head = "POST / HTTP/1.0\r\nConnection: close\r\nContent-Type: */*\r\nContent-Length: %d\r\n" % len(body)
    head += "Host: %s\r\n" % host if port == 80 else "Host: %s:%d\r\n" % (host, port)
    return (head + "\r\n").encode("ascii") + body


def http_answer(version, body, keep_alive):
    head = "%s 200 OK\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n" % (
        version, len(body), "Keep-Alive" if keep_alive else "close")
    return head.encode("ascii") + body


def read_http(conn, buf, deadline):
    """(start line, headers, body, rest of the buffer); None when the peer closed or time ran out first.

    ValueError for a message no HTTP peer would send.
    """
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_HEAD:
            raise ValueError("a head of more than %d bytes" % MAX_HEAD)
        chunk = _recv(conn, deadline)
        if not chunk:
            return None
        buf += chunk
    end = buf.index(b"\r\n\r\n")
    lines = buf[:end].decode("latin-1").split("\r\n")
    buf = buf[end + 4:]
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise ValueError("header line %r" % line)
        headers[name.strip().lower()] = value.strip()
    try:
        length = int(headers.get("content-length", ""))
    except ValueError:
        raise ValueError("Content-Length %r" % headers.get("content-length")) from None
    if length < 0 or length > MAX_BODY:
        raise ValueError("Content-Length %d" % length)
    while len(buf) < length:
        chunk = _recv(conn, deadline)
        if not chunk:
            return None
        buf += chunk
    return lines[0], headers, buf[:length], buf[length:]


def _recv(conn, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        return b""
    conn.settimeout(left)
    try:
        return conn.recv(65536)
    except (socket.timeout, ConnectionError):
        return b""


# --- The peer --------------------------------------------------------------------------------


def token(text):
    return str(text).replace(" ", "?").replace("\n", "?")


def block_count(size):
    return (size + BLOCK_SIZE - 1) // BLOCK_SIZE


class Peer:
    # How long one HTTP exchange of a download may take, and how long a
    # served connection may stay silent.
    EXCHANGE_SECONDS = 5.0
    CONNECTION_IDLE_SECONDS = 10.0
    # A download's connect attempts and the wait for each answer.
    CONNECT_TRIES = 8
    CONNECT_WAIT = 1.0
    # The wait for the blocks of one UDP request, after it went and after each block.
    REQUEST_WAIT = 1.0
    BLOCK_WAIT = 0.3

    def __init__(self, options):
        self.o = options
        self.out_lock = threading.Lock()
        self.files = {}         # digest -> (path, size, name)
        self.files_lock = threading.Lock()
        self.inboxes = {}       # digest -> queue of what came for a running UDP download
        self.inbox_lock = threading.Lock()
        self.sequence = random.randrange(1, 0x1FFFFFFF)
        self.sequence_lock = threading.Lock()
        self.stop = threading.Event()
        self.udp, self.tcp = self._bind()
        self.port = self.udp.getsockname()[1]

    # --- Output

    def emit(self, event, **fields):
        line = event + "".join(" %s=%s" % (k, token(v)) for k, v in fields.items())
        with self.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def deviation(self, what, detail):
        self.emit("deviation", what=what, detail=detail)

    # --- Sockets

    def _bind(self):
        """One UDP socket and one TCP listener on the same port of our address."""
        for _ in range(50):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((self.o.ip, self.o.port))
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                tcp.bind((self.o.ip, udp.getsockname()[1]))
            except OSError:
                udp.close()
                tcp.close()
                if self.o.port:
                    raise
                continue
            tcp.listen(16)
            return udp, tcp
        raise OSError("no port free for both UDP and TCP on %s" % self.o.ip)

    def start(self):
        for target in (self._udp_loop, self._accept_loop):
            t = threading.Thread(target=target, daemon=True)
            t.start()
        self.emit("ready", ip=self.o.ip, port=self.port, user=self.o.user, pid=os.getpid())

    def close(self):
        self.stop.set()
        for s in (self.udp, self.tcp):
            try:
                s.close()
            except OSError:
                pass

    def next_sequence(self):
        with self.sequence_lock:
            self.sequence = (self.sequence + 1) & 0xFFFFFFFF
            return self.sequence

    def send_packet(self, address, payload, kind=KIND_SCHEME2):
        self.udp.sendto(build_packet(kind, self.o.user, self.next_sequence(), payload), address)

    # --- Files we own

    def share(self, path):
        with open(path, "rb") as f:
            data = f.read()
        digest = hashlib.md5(data).digest()
        name = os.path.basename(path).encode("latin-1", "replace")
        with self.files_lock:
            self.files[digest] = (path, len(data), name)
        self.emit("shared", digest=digest.hex(), size=len(data), name=name.decode("latin-1"))

    def owned(self, digest):
        with self.files_lock:
            return self.files.get(digest)

    def read_blocks(self, digest, indices, most, limit_bytes):
        """[(index, bytes)] of the asked blocks that lie in the file, in the asked order: at most
        most blocks, whose entries take at most limit_bytes (None: no limit)."""
        own = self.owned(digest)
        if not own:
            return []
        path, size, _ = own
        entries, used = [], 0
        with open(path, "rb") as f:
            for i in indices:
                if i < 0 or i * BLOCK_SIZE >= size:
                    continue
                f.seek(i * BLOCK_SIZE)
                data = f.read(BLOCK_SIZE)
                if not data or len(entries) == most:
                    continue
                if limit_bytes is not None and used + ENTRY_HEADER + len(data) > limit_bytes:
                    continue
                used += ENTRY_HEADER + len(data)
                entries.append((i, data))
        return entries

    # --- Serving: what comes to us as an owner

    def answer_connect(self, payload, via):
        """The 51 for a 50, or None when the 50 is too short to be read."""
        if len(payload) <= CONNECT_MIN_IGNORED:
            self.deviation("connect", "a 50 of %d bytes" % len(payload))
            return None
        if len(payload) != CONNECT_SIZE:
            self.deviation("connect", "a 50 of %d bytes, not %d" % (len(payload), CONNECT_SIZE))
        digest, size, user, tag, nat = parse_connect_request(payload)
        own = self.owned(digest)
        if own and (size == 0 or size == own[1]):
            status, answer = STATUS_OK, connect_answer(digest, own[1], self.o.user, tag, STATUS_OK, own[2])
        else:
            status = STATUS_NO_FILE
            answer = connect_answer(digest, 0, self.o.user, tag, STATUS_NO_FILE, b"")
        self.emit("connect", via=via, user=user, digest=digest.hex(), size=size, tag=tag, nat=nat, status=status)
        return answer

    def serve_request(self, payload, via, conn):
        """The blocks a 52 asks for as [(index, bytes)]; None for a 52 without indices."""
        if len(payload) < REQUEST_HEADER:
            self.deviation("request", "a 52 of %d bytes" % len(payload))
            return None
        digest, user, tag, n, indices = parse_block_request(payload)
        if len(payload) != REQUEST_HEADER + 4 * n:
            self.deviation("request", "a 52 of %d bytes for %d indices" % (len(payload), n))
        if n == 0:
            self.emit("close", via=via, user=user, digest=digest.hex())
            return None
        own = self.owned(digest)
        if own and indices not in ([PROBE_A], [PROBE_B]):
            outside = [i for i in indices if i < 0 or i >= block_count(own[1])]
            if outside:
                self.deviation("request", "indices %s outside a file of %d blocks" % (outside, block_count(own[1])))
        if via == "tcp":
            entries = self.read_blocks(digest, indices, len(indices), min(TCP_MESSAGE_MAX - BLOCK_HEADER, TCP_TOTAL_MAX))
        else:
            entries = self.read_blocks(digest, indices, MAX_SERVED_UDP, None)
        self.emit("request", via=via, user=user, digest=digest.hex(), tag=tag, n=n, served=len(entries), conn=conn)
        return digest, tag, entries

    def _udp_loop(self):
        while not self.stop.is_set():
            try:
                data, address = self.udp.recvfrom(65536)
            except OSError:
                return
            try:
                self._datagram(data, address)
            except Exception as e:  # a bad datagram must not end the peer
                self.emit("error", text="datagram from %s:%d: %r" % (address[0], address[1], e))

    def _datagram(self, data, address):
        if not data:
            return
        if data[0] == KIND_BLOCK:
            try:
                block = parse_block_packet(data, tcp=False)
            except ValueError as e:
                self.deviation("block", str(e))
                return
            if block is None:
                self.deviation("block", "a '2' datagram whose CRC-32 does not match")
                return
            self._to_download(block[0], ("block", address, block))
            return
        packet = parse_packet(data)
        if packet is None:
            self.deviation("datagram", "kind %d of %d bytes that fails its check" % (data[0], len(data)))
            return
        kind, sender, _, payload = packet
        cmd = command_of(payload)
        if cmd in (MSG_CONNECT, MSG_ANSWER, MSG_REQUEST) and kind != KIND_SCHEME2:
            self.deviation("datagram", "message %d in a kind-%d datagram" % (cmd, kind))
        if cmd == MSG_CONNECT:
            answer = self.answer_connect(payload, "udp")
            if answer is not None:
                self._same_sender(sender, payload, 22, "connect")
                self.send_packet(address, answer)
        elif cmd == MSG_REQUEST:
            served = self.serve_request(payload, "udp", "-")
            if served is None:
                return
            digest, tag, entries = served
            self._same_sender(sender, payload, 18, "request")
            for index, chunk in entries:
                self.udp.sendto(block_datagram(digest, self.o.user, tag, index, chunk), address)
        elif cmd == MSG_ANSWER:
            if len(payload) < ANSWER_HEADER:
                self.deviation("answer", "a 51 of %d bytes" % len(payload))
                return
            self._same_sender(sender, payload, 22, "answer")
            self._to_download(payload[2:18], ("answer", address, payload))
        else:
            self.emit("note", what="datagram", detail="kind %d command %d of %d bytes" % (kind, cmd, len(payload)))

    def _same_sender(self, sender, payload, offset, what):
        # The datagram's sender id and the user id inside the message name the same client.
        inside = struct.unpack_from("<i", payload, offset)[0]
        if inside != sender:
            self.deviation(what, "sender id %d in the header, %d in the message" % (sender, inside))

    def _to_download(self, digest, item):
        with self.inbox_lock:
            inbox = self.inboxes.get(digest)
        if inbox is not None:
            inbox.put(item)

    def _accept_loop(self):
        while not self.stop.is_set():
            try:
                conn, address = self.tcp.accept()
            except OSError:
                return
            t = threading.Thread(target=self._connection, args=(conn, address), daemon=True)
            t.start()

    def _connection(self, conn, address):
        buf = b""
        try:
            while not self.stop.is_set():
                try:
                    message = read_http(conn, buf, time.monotonic() + self.CONNECTION_IDLE_SECONDS)
                except ValueError as e:
                    self.deviation("http", str(e))
                    return
                if message is None:
                    return
                line, headers, body, buf = message
                keep = headers.get("connection", "").lower() == "keep-alive"
                words = line.split(" ")
                if len(words) != 3 or words[0] != "POST" or not words[2].startswith("HTTP/1."):
                    self.deviation("http", "request line %r" % line)
                    return
                if words[1] != "/" or words[2] != "HTTP/1.0":
                    self.deviation("http", "request line %r of a direct post" % line)
                host = headers.get("host")
                if host != "%s:%d" % (self.o.ip, self.port):
                    self.deviation("http", "Host %r for %s:%d" % (host, self.o.ip, self.port))
                answer = self._posted(body, "keep-alive" if keep else "close")
                if answer is not None:
                    conn.sendall(http_answer(words[2], answer, keep))
                if not keep:
                    return
        except OSError as e:
            self.emit("error", text="connection from %s:%d: %s" % (address[0], address[1], e))
        finally:
            conn.close()

    def _posted(self, body, mode):
        """The HTTP body that answers a posted frame, or None."""
        try:
            kind, payload = unframe(body)
        except ValueError as e:
            self.deviation("frame", str(e))
            return None
        cmd = command_of(payload)
        if cmd == MSG_CONNECT:
            answer = self.answer_connect(payload, "tcp")
            # Answers are framed as their request was.
            return None if answer is None else frame(kind, answer)
        if cmd == MSG_REQUEST:
            served = self.serve_request(payload, "tcp", mode)
            if served is None or not served[2]:
                return None
            digest, tag, entries = served
            return frame(FRAME_BLOCK, block_message_tcp(digest, self.o.user, tag, entries))
        self.emit("note", what="frame", detail="check kind %d command %d of %d bytes" % (kind, cmd, len(payload)))
        return None

    # --- Downloading

    def download(self, via, digest, size, owner_ip, owner_port, owner_user, name):
        started = time.monotonic()
        job = Download(self, via, digest, size, (owner_ip, owner_port), owner_user, name)
        try:
            ok, reason = job.run(started + self.o.timeout)
        except Exception as e:
            ok, reason = False, "%r" % e
        if not ok:
            self.emit("failed", digest=digest.hex(), reason=reason)
            return
        self.emit("done", digest=digest.hex(), path=job.path, bytes=size, requests=job.requests, most=job.most,
                  repeats=job.repeats, wall_s="%.3f" % (time.monotonic() - started), via=via)


class Download:
    """One file fetched from one owner."""

    def __init__(self, peer, via, digest, size, owner, owner_user, name):
        self.peer = peer
        self.via = via
        self.digest = digest
        self.size = size
        self.owner = owner
        self.owner_user = owner_user
        self.path = os.path.join(peer.o.dir, name)
        self.tag = peer.o.tag
        self.blocks = {}
        self.requests = 0
        self.most = 0
        self.repeats = 0  # blocks that came more than once

    def run(self, deadline):
        if self.via == "udp":
            inbox = queue.Queue()
            with self.peer.inbox_lock:
                self.peer.inboxes[self.digest] = inbox
            try:
                ok, reason = self._run_udp(inbox, deadline)
            finally:
                with self.peer.inbox_lock:
                    self.peer.inboxes.pop(self.digest, None)
        else:
            ok, reason = self._run_tcp(deadline)
        if not ok:
            return ok, reason
        data = b"".join(self.blocks[i] for i in range(block_count(self.size)))
        if len(data) != self.size:
            return False, "%d bytes arrived of %d" % (len(data), self.size)
        if hashlib.md5(data).digest() != self.digest:
            return False, "the digest of what arrived differs"
        with open(self.path, "wb") as f:
            f.write(data)
        return True, ""

    # --- What the owner sends back

    def _answer(self, payload):
        """Checks a 51 against the 50 it answers; its status (or None when it is not for us)."""
        digest, size, owner, tag, status, name, rest = parse_connect_answer(payload)
        if digest != self.digest:
            return None
        if owner != self.owner_user:
            self.peer.deviation("answer", "owner id %d, not %d" % (owner, self.owner_user))
        if tag != self.tag:
            self.peer.deviation("answer", "tag %d, the request's was %d" % (tag, self.tag))
        if status == STATUS_OK and size != self.size:
            self.peer.deviation("answer", "size %d of a file of %d bytes" % (size, self.size))
        if rest:
            self.peer.emit("note", what="answer", detail="%d bytes past the file name: %s" % (len(rest), rest.hex()))
        self.granted = (status, size, name.decode("latin-1"))
        return status

    def _blocks(self, owner, tag, entries, asked):
        """Takes the blocks of one '2' message; the indices taken."""
        if owner != self.owner_user:
            self.peer.deviation("block", "owner id %d, not %d" % (owner, self.owner_user))
        if tag != self.tag:
            self.peer.deviation("block", "tag %d, the request's was %d" % (tag, self.tag))
        taken = []
        for index, data in entries:
            if index not in asked:
                self.peer.deviation("block", "block %d that was not asked for" % index)
                continue
            expected = min(BLOCK_SIZE, self.size - index * BLOCK_SIZE)
            if len(data) != expected:
                self.peer.deviation("block", "block %d of %d bytes, not %d" % (index, len(data), expected))
                continue
            if index in self.blocks:
                self.repeats += 1
            self.blocks[index] = data
            taken.append(index)
        return taken

    def _missing(self):
        return [i for i in range(block_count(self.size)) if i not in self.blocks]

    def _request(self, indices):
        self.requests += 1
        self.most = max(self.most, len(indices))
        return block_request(self.digest, self.peer.o.user, self.tag, indices)

    def _emit_granted(self, tries):
        status, size, name = self.granted
        self.peer.emit("granted", via=self.via, status=status, size=size, name=name or "-", tries=tries)

    # --- Over UDP

    def _run_udp(self, inbox, deadline):
        kind = self.peer.o.kind
        request = connect_request(self.digest, self.size, self.peer.o.user, self.tag)
        status = None
        tries = 0
        while status is None and tries < Peer.CONNECT_TRIES and time.monotonic() < deadline:
            tries += 1
            self.peer.send_packet(self.owner, request, kind)
            wait_until = min(deadline, time.monotonic() + Peer.CONNECT_WAIT)
            while status is None:
                item = _take(inbox, wait_until)
                if item is None:
                    break
                what, address, body = item
                if what == "answer" and address == self.owner:
                    status = self._answer(body)
            if status is None:
                self.peer.emit("lost", via="udp", command=MSG_CONNECT, detail="no answer within %.1f s" % Peer.CONNECT_WAIT)
        if status is None:
            return False, "no answer to %d connect requests" % tries
        self._emit_granted(tries)
        if status != STATUS_OK:
            return False, "connect status %d" % status

        while True:
            missing = self._missing()
            if not missing:
                break
            if time.monotonic() >= deadline:
                return False, "%d blocks missing at the deadline" % len(missing)
            asked = set(missing[:MAX_REQUEST_BLOCKS])
            self.peer.send_packet(self.owner, self._request(sorted(asked)), kind)
            wait_until = min(deadline, time.monotonic() + Peer.REQUEST_WAIT)
            while asked - set(self.blocks):
                item = _take(inbox, wait_until)
                if item is None:
                    break
                what, address, body = item
                if what != "block":
                    continue
                if address != self.owner:
                    self.peer.deviation("block", "from %s:%d, the owner is %s:%d" % (address + self.owner))
                _, owner, tag, entries = body
                if self._blocks(owner, tag, entries, asked):
                    wait_until = min(deadline, time.monotonic() + Peer.BLOCK_WAIT)
            left = asked - set(self.blocks)
            if left:
                self.peer.emit("lost", via="udp", command=MSG_REQUEST,
                               detail="%d of %d blocks did not come" % (len(left), len(asked)))
        self.peer.send_packet(self.owner, self._request([]), kind)
        return True, ""

    # --- Over TCP, one POST per message

    def _post(self, payload, deadline):
        """The frame of the owner's answer as (check kind, payload), or None (logged)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # From our own address: the owner knows us by it.
            s.bind((self.peer.o.ip, 0))
            s.settimeout(max(0.1, min(Peer.EXCHANGE_SECONDS, deadline - time.monotonic())))
            s.connect(self.owner)
            s.sendall(http_post(self.owner[0], self.owner[1], frame(FRAME_SCRAMBLED, payload)))
            if command_of(payload) == MSG_REQUEST and payload[23] == 0:
                # Nothing answers the end of an upload.
                s.shutdown(socket.SHUT_WR)
                return None
            message = read_http(s, b"", min(deadline, time.monotonic() + Peer.EXCHANGE_SECONDS))
            if message is None:
                self.peer.emit("lost", via="tcp", command=command_of(payload),
                               detail="the connection ended without an answer")
                return None
            line, _, body, rest = message
            words = line.split(" ", 2)
            if len(words) < 2 or not words[0].startswith("HTTP/1.") or words[1] != "200":
                self.peer.deviation("http", "status line %r" % line)
                return None
            # An answer carries the version of its request.
            if line != "HTTP/1.0 200 OK":
                self.peer.deviation("http", "status line %r for an HTTP/1.0 request" % line)
            if rest:
                self.peer.deviation("http", "%d bytes after the answer" % len(rest))
            return unframe(body)
        except ValueError as e:
            self.peer.deviation("answer-frame", str(e))
            return None
        except OSError as e:
            self.peer.emit("lost", via="tcp", command=command_of(payload), detail=str(e))
            return None
        finally:
            s.close()

    def _run_tcp(self, deadline):
        request = connect_request(self.digest, self.size, self.peer.o.user, self.tag)
        status = None
        tries = 0
        while status is None and tries < Peer.CONNECT_TRIES and time.monotonic() < deadline:
            tries += 1
            answer = self._post(request, deadline)
            if answer is None:
                continue
            kind, payload = answer
            if kind != FRAME_SCRAMBLED:
                self.peer.deviation("answer-frame", "check kind %d for a request framed with 1" % kind)
            if command_of(payload) != MSG_ANSWER or len(payload) < ANSWER_HEADER:
                self.peer.deviation("answer", "command %d of %d bytes" % (command_of(payload), len(payload)))
                continue
            status = self._answer(payload)
        if status is None:
            return False, "no answer to %d connect requests" % tries
        self._emit_granted(tries)
        if status != STATUS_OK:
            return False, "connect status %d" % status

        while True:
            missing = self._missing()
            if not missing:
                break
            if time.monotonic() >= deadline:
                return False, "%d blocks missing at the deadline" % len(missing)
            asked = set(missing[:MAX_REQUEST_BLOCKS])
            answer = self._post(self._request(sorted(asked)), deadline)
            if answer is None:
                continue
            kind, payload = answer
            if kind != FRAME_BLOCK:
                self.peer.deviation("block-frame", "check kind %d for block data" % kind)
                continue
            try:
                block = parse_block_packet(payload, tcp=True)
            except ValueError as e:
                self.peer.deviation("block", str(e))
                continue
            if block is None:
                self.peer.deviation("block", "a '2' message whose CRC-32 does not match")
                continue
            _, owner, tag, entries = block
            self._blocks(owner, tag, entries, asked)
        self._post(self._request([]), deadline)
        return True, ""


def _take(inbox, until):
    left = until - time.monotonic()
    if left <= 0:
        return None
    try:
        return inbox.get(timeout=left)
    except queue.Empty:
        return None


# --- Commands --------------------------------------------------------------------------------


def run_command(peer, line):
    words = line.split()
    if not words:
        return True
    try:
        if words[0] == "quit":
            return False
        if words[0] == "serve" and len(words) == 2:
            peer.share(words[1])
        elif words[0] == "get" and len(words) == 8 and words[1] in ("udp", "tcp"):
            digest = bytes.fromhex(words[2])
            if len(digest) != 16:
                raise ValueError("not a digest: " + words[2])
            args = (words[1], digest, int(words[3]), words[4], int(words[5]), int(words[6]), words[7])
            threading.Thread(target=peer.download, args=args, daemon=True).start()
        else:
            peer.emit("error", text="unknown command: " + line)
    except (OSError, ValueError) as e:
        peer.emit("error", text="%s: %s" % (line, e))
    return True


def main(argv):
    parser = argparse.ArgumentParser(description="A peer that speaks nothing but the wire formats.")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ip", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", type=int, required=True)
    parser.add_argument("--tag", type=int, default=0, help="the tag byte of the requests it sends")
    parser.add_argument("--kind", type=int, default=KIND_SCHEME2, choices=(KIND_SCHEME1, KIND_SCHEME2),
                        help="the packet kind of the requests it sends over UDP")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds a download may take")
    parser.add_argument("--serve", action="append", default=[])
    parser.add_argument("--cmd", action="append", default=[])
    o = parser.parse_args(argv)
    os.makedirs(o.dir, exist_ok=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    peer = Peer(o)
    try:
        for path in o.serve:
            peer.share(path)
        peer.start()
        going = all(run_command(peer, c) for c in o.cmd)
        while going:
            line = sys.stdin.readline()
            if not line:
                break
            going = run_command(peer, line)
    finally:
        peer.close()
        peer.emit("bye")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
