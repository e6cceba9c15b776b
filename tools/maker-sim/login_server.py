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
  word 0, dword 0, short string, long string. The public address and port
  are the ones the request came from: the UDP sender, or over TCP the
  connection's peer (an HTTP proxy, when the client uses one), or the client
  that a transfer relay names in "ServerAddr". A refused login: word 1, word
  145, word code.
- 2 logout: answered with a word 0.
- 11 keep-alive (33 bytes): dword 1, dword 0, word 0, long string, dword 0,
  byte NAT (0: unchanged).
- 54 address update, 57 spare-relay query and 66 relay report: answered as
  the relay part of the IP server answers them (relay_server.py), over the
  simulator's client registry (clients.py).
- 15: the answer to a NAT probe (command 49).

The NAT check (on with nat_probe), after every login over UDP: a non-final
probe of command 49 and a kind-110 echo from the login's socket and from each
prober socket (other addresses, or other ports of the login's address); then
the type (classify), told in a final probe from the login's socket. Without
probers nothing is awaited; with them the answers are, up to nat_wait
seconds. A client found reachable (type below 2) becomes a spare relay at the
address its answer to the final probe came from.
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
import clients
import relay_server
import tcp_server
import transfer_server

CMD_LOGIN = 1
CMD_LOGOUT = 2
CMD_KEEP_ALIVE = 11
CMD_NAT_ANSWER = 15
CMD_NAT_PROBE = 49
CMD_UPDATE_IP = 54
CMD_SPARE_RELAYS = 57
CMD_REPORT_RELAY = 66
# Commands of the relay part, answered by its code.
RELAY_COMMANDS = (CMD_UPDATE_IP, CMD_SPARE_RELAYS, CMD_REPORT_RELAY)
STATUS_SUCCESS = 144
STATUS_FAILURE = 145
KIND_NAT_PROBE = 110
NAT_PROBE_SIZE = 21
NAT_FINAL = 255
# The client's NAT types (the final probe's byte).
NAT_PUBLIC = 0
NAT_FULL_CONE = 1
NAT_RESTRICTED = 2
NAT_SYMMETRIC = 3
# How long the check waits for the answers to the probes of other addresses.
NAT_WAIT_SECONDS = 3.0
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


def classify(local_ip, observed, elsewhere, answered, login, far, near):
    """(NAT type, why) of a client whose UDP login came from `observed` and
    that reported `local_ip` as its own address. `elsewhere` holds {server:
    port} where other servers saw it, `answered` the sources whose probe came
    back, `login` the login's own source, `far` and `near` the probers on
    other addresses and on the login's address."""
    if local_ip == observed[0]:
        return NAT_PUBLIC, "public: its own address %s is the one the login saw" % local_ip
    moved = sorted("%d at %s" % (port, server) for server, port in elsewhere.items() if port != observed[1])
    if moved:
        return NAT_SYMMETRIC, "symmetric: port %d at the login, %s" % (observed[1], ", ".join(moved))
    deciders = list(far) or list(near)
    if not deciders:
        return NAT_FULL_CONE, "taken as reachable: no other server address to probe from"
    heard = [name for name in deciders if name in answered]
    if heard:
        return NAT_FULL_CONE, "full cone: the probe from %s was answered" % ", ".join(heard)
    return NAT_RESTRICTED, "restricted: the probe from %s was not answered%s" % (
        ", ".join(deciders), "" if login in answered else ", nor the login's")


def observed_over_tcp(peer, headers):
    """The address a request over TCP came from: the client a transfer relay
    names in "ServerAddr", else the connection's peer."""
    return transfer_server.decode_server_addr(headers.get("serveraddr")) or tuple(peer[:2])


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
    def __init__(self, endpoints, accounts=None, nat_probe=False, keepalive_nat=0, verbose=False, probers=(),
                 known=None, nat_wait=NAT_WAIT_SECONDS):
        self._udp = []
        self._tcp = []
        self._probers = []
        try:
            for host, port in endpoints:
                # One port number for both: a free one for both when 0 is asked.
                for _ in range(50):
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    try:
                        u.bind((host, port))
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
            for endpoint in probers:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self._probers.append(s)
                s.bind(endpoint)
                s.settimeout(POLL_SECONDS)
        except OSError:
            for s in self._udp + self._tcp + self._probers:
                s.close()
            raise
        self.addresses = [u.getsockname() for u in self._udp]
        self.prober_addresses = [s.getsockname() for s in self._probers]
        # name -> (password digest hex, user id)
        self._accounts = accounts or {}
        self._nat_probe = nat_probe or bool(probers)
        self._nat_wait = nat_wait
        self._keepalive_nat = keepalive_nat
        self._verbose = verbose
        self._clients = known if known is not None else clients.Clients()
        self._relay_role = relay_server.RelayRole(_EventSink(self._log), known=self._clients)
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._events = []
        self._temp_ids = {}
        self._sequence = 0
        # Probe token -> (check, source name, final) until its answer comes.
        self._tokens = {}
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve_udp, args=(i,), daemon=True)
                         for i in range(len(self._udp))]
        self._threads += [threading.Thread(target=self._serve_prober, args=(i,), daemon=True)
                          for i in range(len(self._probers))]
        for t in self._threads:
            t.start()
        self._stream = tcp_server.StreamServer(self._tcp, self._answer_tcp, self._control)

    def shutdown(self):
        self._stop.set()
        with self._changed:
            self._changed.notify_all()
        for t in self._threads:
            t.join()
        self._stream.shutdown()
        for u in self._udp + self._probers:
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

    def wait_for_event(self, name, timeout, count=1, where=None):
        """The events of that name (and for which where(event) holds), waiting
        up to timeout seconds until there are `count`."""
        def matching():
            return [e for e in self._events if e["event"] == name and (where is None or where(e))]
        with self._changed:
            self._changed.wait_for(lambda: len(matching()) >= count, timeout)
            return matching()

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

    def _answer(self, payload, peer, transport, here, observed):
        if len(payload) < 2:
            return None
        command = struct.unpack_from("<H", payload, 0)[0]
        where = "%s:%d" % peer[:2]
        if command == CMD_LOGIN:
            return self._login(payload, where, transport, observed)
        if command == CMD_LOGOUT and len(payload) >= 6:
            self._log(event="logout", peer=where, user_id=struct.unpack_from("<I", payload, 2)[0], transport=transport)
            return struct.pack("<H", 0)
        if command == CMD_KEEP_ALIVE:
            user_id = struct.unpack_from("<I", payload, 2)[0] if len(payload) >= 6 else 0
            self._log(event="keepalive", peer=where, user_id=user_id, size=len(payload), transport=transport)
            return struct.pack("<IIH", 1, 0, 0) + _long("") + struct.pack("<IB", 0, self._keepalive_nat)
        if command in RELAY_COMMANDS:
            return self._relay_role.handle(payload, observed, transport)
        if command == CMD_NAT_ANSWER and len(payload) >= 12:
            _, user_id, token, port = struct.unpack_from("<HIIH", payload, 0)
            probe = self._took_answer(token, here, observed) if transport == "udp" else None
            self._log(event="nat_answer", peer=where, user_id=user_id, token=token, port=port, at=here, probe=probe)
            return None
        self._log(event="unknown", peer=where, command=command)
        return None

    def _login(self, payload, where, transport, observed):
        try:
            req = parse_login(payload)
        except (struct.error, IndexError):
            self._log(event="malformed", peer=where)
            return None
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
        self._log(event="login", peer=where, transport=transport, status=status, answered_id=user_id,
                  observed="%s:%d" % observed, **req)
        if status != STATUS_SUCCESS:
            return struct.pack("<HHH", 1, STATUS_FAILURE, 1)
        self._clients.logged_in(user_id, observed if transport == "udp" else None, req["nat_type"])
        server_time = int(time.time()) - ack_server.EPOCH_2000
        out = struct.pack("<HHII4sIIHBBB", 1, STATUS_SUCCESS, user_id, 0x5A5A0000 | (user_id & 0xFFFF),
                          socket.inet_aton(observed[0]), server_time, 0, observed[1],
                          FLAG_ZONE if not temporary else 0, 1 if temporary else 0, 0)
        out += bytes([5, 3, 100, 25, 1]) + struct.pack("<HI", 0, 0) + bytes(16) + struct.pack("<IBB", 0, 0, 0)
        out += _short(name) + _short(name) + _long("") + struct.pack("<IHI", 0, 0, 0) + _short("") + _long("")
        return out

    def _answer_tcp(self, payload, peer, headers):
        return self._answer(payload, peer, "tcp", None, observed_over_tcp(peer, headers))

    def _next_sequence(self):
        with self._lock:
            self._sequence += 1
            return self._sequence

    def _name(self, index):
        return "%s:%d" % self.addresses[index]

    def _serve_udp(self, index):
        sock = self._udp[index]
        here = self._name(index)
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
                if self._took_echo(data, peer, here):
                    continue
                packet = ack_server.decode_packet(data)
                if packet is None:
                    self._log(event="dropped", peer="%s:%d" % peer, size=len(data))
                    continue
                kind, sender_id, sequence, payload = packet
                self._clients.saw(here, peer, sender_id)
                answer = self._answer(payload, peer, "udp", here, peer)
                if answer is not None:
                    sock.sendto(ack_server.encode_packet(kind, sender_id, sequence, answer), peer)
                if (self._nat_probe and payload[:2] == struct.pack("<H", CMD_LOGIN) and answer is not None
                        and answer[2:4] == struct.pack("<H", STATUS_SUCCESS)):
                    user_id = struct.unpack_from("<I", answer, 4)[0]
                    local_ip = parse_login(payload)["local_ip"]
                    threading.Thread(target=self._check_nat, args=(index, peer, user_id, sender_id, local_ip),
                                     daemon=True).start()
            except Exception as e:  # a bad datagram never stops the server
                self._log(event="error", error=str(e))

    def _serve_prober(self, index):
        sock = self._probers[index]
        here = "%s:%d" % self.prober_addresses[index]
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
                if self._took_echo(data, peer, here):
                    continue
                packet = ack_server.decode_packet(data)
                payload = packet[3] if packet else b""
                if payload[:2] == struct.pack("<H", CMD_NAT_ANSWER) and len(payload) >= 12:
                    self._answer(payload, peer, "udp", here, peer)
                else:
                    self._log(event="dropped", peer="%s:%d" % peer, size=len(data), at=here)
            except Exception as e:  # a bad datagram never stops the prober
                self._log(event="error", error=str(e))

    # --- the NAT check ---

    def _register(self, check, source, final):
        token = self._next_sequence()
        with self._lock:
            self._tokens[token] = (check, source, final)
            check["tokens"].append(token)
        return token

    def _send_probe(self, sock, source, peer, check, final=False, nat_type=0):
        token = self._register(check, source, final)
        probe = struct.pack("<HIBBBB", CMD_NAT_PROBE, token, nat_type, 0, 0, NAT_FINAL if final else 0)
        sock.sendto(ack_server.encode_packet(ack_server.KIND_SCHEME1, 0, self._next_sequence(), probe), peer)
        self._log(event="nat_probe", peer="%s:%d" % peer, token=token, final=final, source=source,
                  **({"nat_type": nat_type} if final else {}))
        if not final:
            # The echo carries a token of its own where the client leaves the bytes as they are.
            echo = struct.pack("<BI", KIND_NAT_PROBE, self._register(check, source, False)) + bytes(range(5, 21))
            sock.sendto(echo, peer)

    def _took_answer(self, token, at, peer):
        """What the answer to probe `token` arriving at `at` was for: "probe",
        "final", or None for no probe of a running check sent from there."""
        with self._changed:
            entry = self._tokens.get(token)
            if entry is None or entry[1] != at:
                return None
            del self._tokens[token]
            check, source, final = entry
            if not final:
                check["answered"].add(source)
                self._changed.notify_all()
        if final and check["nat_type"] < clients.FIRST_UNREACHABLE_NAT:
            self._clients.learn_relay(peer[0], peer[1], check["user_id"])
        return "final" if final else "probe"

    def _took_echo(self, data, peer, here):
        """Whether data is the answer to a kind-110 echo (logged, and counted
        for its check when its token is one)."""
        if not data or data[0] != KIND_NAT_PROBE or len(data) != NAT_PROBE_SIZE:
            return False
        probe = self._took_answer(struct.unpack_from("<I", data, 1)[0], here, peer)
        self._log(event="nat_echo", peer="%s:%d" % peer, data=data.hex(), at=here, probe=probe)
        return True

    def _check_nat(self, index, peer, user_id, sender_id, local_ip):
        """Probes the client whose login came from peer, finds its NAT type and
        tells it in a final probe."""
        here = self._name(index)
        login_ip = self.addresses[index][0]
        probers = ["%s:%d" % a for a in self.prober_addresses]
        far = [n for n, a in zip(probers, self.prober_addresses) if a[0] != login_ip]
        near = [n for n, a in zip(probers, self.prober_addresses) if a[0] == login_ip]
        senders = {sender_id, user_id}
        check = {"user_id": user_id, "answered": set(), "nat_type": None, "tokens": []}

        def elsewhere():
            return self._clients.ports_elsewhere(peer[0], senders, here)

        def decided():
            # Called with the lock held: a type that no answer can change, or the one answer that decides.
            return (self._stop.is_set() or local_ip == peer[0] or any(n in check["answered"] for n in far or near)
                    or any(port != peer[1] for port in elsewhere().values()))

        try:
            self._send_probe(self._udp[index], here, peer, check)
            for name, sock in zip(probers, self._probers):
                self._send_probe(sock, name, peer, check)
            with self._changed:
                if probers:
                    self._changed.wait_for(decided, self._nat_wait)
                answered = set(check["answered"])
                # Late answers find no check.
                for token in check["tokens"]:
                    self._tokens.pop(token, None)
            if self._stop.is_set():
                return
            ports = elsewhere()
            nat_type, why = classify(local_ip, peer, ports, answered, here, far, near)
            with self._lock:
                check["nat_type"] = nat_type
            # Known before the final probe, so that the address update it sets off finds it.
            self._clients.nat_checked(user_id, nat_type)
            self._send_probe(self._udp[index], here, peer, check, final=True, nat_type=nat_type)
            self._log(event="nat_result", user_id=user_id, peer="%s:%d" % peer, local_ip=local_ip,
                      nat_type=nat_type, why=why, answered=sorted(answered), ports=ports)
        except OSError as e:
            if not self._stop.is_set():
                self._log(event="error", error="NAT check of %s:%d: %s" % (peer[0], peer[1], e))


class _EventSink:
    """The event log interface of the relay role, writing into the login log."""

    def __init__(self, log):
        self.add = log


def parse_account(text):
    """NAME:PASSWORD:ID as (name, (MD5 hex of the password's MD5 text, id))."""
    name, password, uid = text.rsplit(":", 2)
    inner = hashlib.md5(password.encode()).hexdigest()
    return name, (bytes.fromhex(inner).hex(), int(uid))
