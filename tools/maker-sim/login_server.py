"""The login and presence server of the own protocol, with its NAT prober.

One endpoint serves UDP (kinds 100 and 101) and, on the same port number,
HTTP-wrapped TCP (tcp_server.py). Commands, every integer little-endian:

- 1 login: word 1, dword user id, dword local IPv4, word local port, byte NAT
  type, byte 0, byte kind code (3 remembered id, 0 name, 2 id, 4 machine),
  6 bytes MAC, word version, word 0, 16 bytes password digest, short string
  account name, 16 bytes machine digest, word channel. Answer: word 1, word
  144, dword user id, dword login key, dword public IPv4, dword server time,
  dword 0, word public port, byte flags, byte temporary, byte 0, bytes 5, 3,
  100, 25, 1, word 0, dword 0, 16 zero bytes, dword 0, byte 0, byte 0, short
  string user name, short string nick name, long string message, dword 0,
  word 0, dword 0, short string, long string. A refused login: word 1, word
  145, word code.
- 2 logout: answered with a word 0.
- 11 keep-alive (33 bytes): dword 1, dword 0, word 0, long string, dword 0,
  byte NAT (0: unchanged).
- 54 address update and 57 spare-relay query: command 43's group server;
  54 is only logged, 57 gets word 145 (no spare relay).
- 15: the answer to a NAT probe (command 49), logged.

With the prober on, every login over UDP is followed by two probes of
command 49 (kind 100, the second one final) and one kind-110 datagram.
Events are kept for tests (wait_for_event) and shown at GET /__login/log.
"""

import hashlib
import json
import socket
import struct
import sys
import threading
import time
import zlib

import ack_server
import tcp_server

CMD_LOGIN = 1
CMD_LOGOUT = 2
CMD_KEEP_ALIVE = 11
CMD_NAT_ANSWER = 15
CMD_NAT_PROBE = 49
CMD_UPDATE_IP = 54
CMD_SPARE_RELAYS = 57
STATUS_SUCCESS = 144
STATUS_FAILURE = 145
KIND_NAT_PROBE = 110
NAT_PROBE_SIZE = 21
# Groups of the table: commands 1 and 2, 11, and 43 (with 54 and 57 sent to its server).
LOGIN_GROUP = 2
KEEP_ALIVE_GROUP = 11
IP_SERVER_GROUP = 17
TEMP_ID_BASE = 500000
FLAG_ZONE = 16
POLL_SECONDS = 0.2


def with_login_servers(table, addresses):
    """The table with groups 2, 11 and 17 naming the login servers.

    Its serial then follows what the table names: the ports change from run
    to run, and a client that kept an earlier run's table (same serial) would
    keep sending to servers that are gone.
    """
    if not addresses:
        return table
    table = dict(table)
    groups = [g for g in table.get("groups", []) if g["group"] not in (LOGIN_GROUP, KEEP_ALIVE_GROUP, IP_SERVER_GROUP)]
    servers = [{"ip": h, "udp": p, "tcp": p, "http": 0, "operator": 1, "line": i}
               for i, (h, p) in enumerate(addresses)]
    for group in (LOGIN_GROUP, KEEP_ALIVE_GROUP, IP_SERVER_GROUP):
        groups.append({"group": group, "lists": [[s] for s in servers]})
    table["groups"] = groups
    table["serial"] = zlib.crc32(json.dumps(table, sort_keys=True).encode()) & 0x7FFFFFFF or 1
    return table


def _short(text):
    raw = text.encode("gbk")[:255]
    return bytes([len(raw)]) + raw


def _long(text):
    raw = text.encode("gbk")[:65535]
    return struct.pack("<H", len(raw)) + raw


def parse_login(payload):
    (command, user_id, local_ip, local_port, nat, _, kind_code) = struct.unpack_from("<HI4sHBBB", payload, 0)
    mac = payload[15:21]
    version, _ = struct.unpack_from("<HH", payload, 21)
    digest = payload[25:41]
    name_len = payload[41]
    name = payload[42:42 + name_len].decode("gbk", "replace")
    pos = 42 + name_len
    machine = payload[pos:pos + 16]
    channel = struct.unpack_from("<H", payload, pos + 16)[0]
    return {"user_id": user_id, "local_ip": socket.inet_ntoa(local_ip), "local_port": local_port, "nat_type": nat,
            "kind_code": kind_code, "mac": mac.hex(), "version": version, "digest": digest.hex(), "name": name,
            "machine": machine.hex(), "channel": channel, "size": len(payload)}


class LoginServers:
    def __init__(self, endpoints, accounts=None, nat_probe=False, keepalive_nat=0, verbose=False):
        self._udp = []
        self._tcp = []
        for host, port in endpoints:
            # One port number for both: a free one for both when 0 is asked.
            for _ in range(50):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind((host, port))
                try:
                    t = tcp_server.listen(host, u.getsockname()[1])
                except OSError:
                    u.close()
                    if port:
                        raise
                    continue
                break
            u.settimeout(POLL_SECONDS)
            self._udp.append(u)
            self._tcp.append(t)
        self.addresses = [u.getsockname() for u in self._udp]
        # name -> (password digest hex, user id)
        self._accounts = accounts or {}
        self._nat_probe = nat_probe
        self._keepalive_nat = keepalive_nat
        self._verbose = verbose
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._events = []
        self._temp_ids = {}
        self._sequence = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve_udp, args=(i,), daemon=True)
                         for i in range(len(self._udp))]
        for t in self._threads:
            t.start()
        self._stream = tcp_server.StreamServer(self._tcp, self._answer_tcp, self._control)

    def shutdown(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        self._stream.shutdown()
        for u in self._udp:
            u.close()

    # --- events ---

    def _log(self, **event):
        if self._verbose:
            print("maker-sim login: %s" % json.dumps(event), file=sys.stderr, flush=True)
        with self._changed:
            self._events.append(event)
            self._changed.notify_all()

    def events(self, name=None):
        with self._lock:
            return [e for e in self._events if name is None or e["event"] == name]

    def wait_for_event(self, name, timeout, count=1):
        with self._changed:
            self._changed.wait_for(lambda: len([e for e in self._events if e["event"] == name]) >= count, timeout)
            return [e for e in self._events if e["event"] == name]

    def _control(self, path):
        if path.startswith("/__login/log"):
            with self._lock:
                events = list(self._events)
                if "clear=1" in path:
                    self._events.clear()
            return 200, {"ok": True, "events": events}
        if path.startswith("/__login/ping"):
            return 200, {"ok": True}
        return 404, {"ok": False, "error": "unknown page"}

    # --- answers ---

    def _answer(self, payload, peer, transport):
        if len(payload) < 2:
            return None
        command = struct.unpack_from("<H", payload, 0)[0]
        where = "%s:%d" % peer
        if command == CMD_LOGIN:
            return self._login(payload, where, transport)
        if command == CMD_LOGOUT and len(payload) >= 6:
            self._log(event="logout", peer=where, user_id=struct.unpack_from("<I", payload, 2)[0], transport=transport)
            return struct.pack("<H", 0)
        if command == CMD_KEEP_ALIVE:
            user_id = struct.unpack_from("<I", payload, 2)[0] if len(payload) >= 6 else 0
            self._log(event="keepalive", peer=where, user_id=user_id, size=len(payload), transport=transport)
            return struct.pack("<IIH", 1, 0, 0) + _long("") + struct.pack("<IB", 0, self._keepalive_nat)
        if command == CMD_UPDATE_IP and len(payload) >= 13:
            _, version, user_id, port, lost, server_time = struct.unpack_from("<HHIHBI", payload, 0)
            self._log(event="update_ip", peer=where, user_id=user_id, port=port, lost=lost, transport=transport)
            return None
        if command == CMD_SPARE_RELAYS:
            self._log(event="spare_relays", peer=where, size=len(payload), transport=transport)
            return struct.pack("<H", STATUS_FAILURE)
        if command == CMD_NAT_ANSWER and len(payload) >= 12:
            _, user_id, token, port = struct.unpack_from("<HIIH", payload, 0)
            self._log(event="nat_answer", peer=where, user_id=user_id, token=token, port=port)
            return None
        self._log(event="unknown", peer=where, command=command)
        return None

    def _login(self, payload, where, transport):
        try:
            req = parse_login(payload)
        except (struct.error, IndexError):
            self._log(event="malformed", peer=where)
            return None
        host = where.rpartition(":")[0]
        temporary = req["kind_code"] == 4
        user_id, name, status = req["user_id"], req["name"], STATUS_SUCCESS
        if temporary:
            with self._lock:
                user_id = self._temp_ids.setdefault(req["machine"], TEMP_ID_BASE + len(self._temp_ids))
            name = ""
        elif req["kind_code"] == 0:
            known = self._accounts.get(name)
            if known and known[0] != req["digest"]:
                status = STATUS_FAILURE
            user_id = known[1] if known else 100000 + int(hashlib.md5(name.encode()).hexdigest()[:5], 16)
        else:
            for account, (digest, uid) in self._accounts.items():
                if uid == user_id:
                    name = account
                    if digest != req["digest"]:
                        status = STATUS_FAILURE
        self._log(event="login", peer=where, transport=transport, status=status, answered_id=user_id, **req)
        if status != STATUS_SUCCESS:
            return struct.pack("<HHH", 1, STATUS_FAILURE, 1)
        server_time = int(time.time()) - ack_server.EPOCH_2000
        out = struct.pack("<HHII4sIIHBBB", 1, STATUS_SUCCESS, user_id, 0x5A5A0000 | (user_id & 0xFFFF),
                          socket.inet_aton(host), server_time, 0, 7000, FLAG_ZONE if not temporary else 0,
                          1 if temporary else 0, 0)
        out += bytes([5, 3, 100, 25, 1]) + struct.pack("<HI", 0, 0) + bytes(16) + struct.pack("<IBB", 0, 0, 0)
        out += _short(name) + _short(name) + _long("") + struct.pack("<IHI", 0, 0, 0) + _short("") + _long("")
        return out

    def _answer_tcp(self, payload, peer, headers):
        return self._answer(payload, peer, "tcp")

    def _next_sequence(self):
        with self._lock:
            self._sequence += 1
            return self._sequence

    def _serve_udp(self, index):
        sock = self._udp[index]
        while not self._stop.is_set():
            try:
                data, peer = sock.recvfrom(8192)
            except socket.timeout:
                continue
            except OSError:
                if self._stop.is_set():
                    return
                continue
            try:
                if data and data[0] == KIND_NAT_PROBE and len(data) == NAT_PROBE_SIZE:
                    self._log(event="nat_echo", peer="%s:%d" % peer, data=data.hex())
                    continue
                packet = ack_server.decode_packet(data)
                if packet is None:
                    self._log(event="dropped", peer="%s:%d" % peer, size=len(data))
                    continue
                kind, user_id, sequence, payload = packet
                answer = self._answer(payload, peer, "udp")
                if answer is not None:
                    sock.sendto(ack_server.encode_packet(kind, user_id, sequence, answer), peer)
                if answer is not None and payload[:2] == struct.pack("<H", CMD_LOGIN) and self._nat_probe:
                    self.probe(index, peer)
            except Exception as e:  # a bad datagram never stops the server
                self._log(event="error", error=str(e))

    def probe(self, index, peer, nat_type=1):
        """Command 49 twice (the second final) and one kind-110 datagram to peer."""
        sock = self._udp[index]
        for final in (False, True):
            token = self._next_sequence()
            probe = struct.pack("<HIBBBB", CMD_NAT_PROBE, token, nat_type, 0, 0, 255 if final else 0)
            sock.sendto(ack_server.encode_packet(ack_server.KIND_SCHEME1, 0, self._next_sequence(), probe), peer)
            self._log(event="nat_probe", peer="%s:%d" % peer, token=token, final=final)
        sock.sendto(bytes([KIND_NAT_PROBE]) + bytes(range(1, 21)), peer)


def parse_account(text):
    """NAME:PASSWORD:ID as (name, (MD5 hex of the password's MD5 text, id))."""
    name, password, uid = text.rsplit(":", 2)
    inner = hashlib.md5(password.encode()).hexdigest()
    return name, (bytes.fromhex(inner).hex(), int(uid))
