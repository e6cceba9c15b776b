"""The IP server of the own protocol (command 43's group, 17) as far as the
relays need it: it finds out which clients others can reach, hands their
addresses out as spare relays, and takes the clients' reports of the relay
they use.

Commands, every integer little-endian, UDP kinds 100 and 101 (answers go back
in the request's kind with its user id and sequence):

- 57 spare-relay query: word 57, word version, dword user id, one byte per
  relay wanted. Answer: word 144 and up to that many 6-byte addresses (dword
  IPv4, word port) of reachable clients, newest first, never the asker
  itself (by address or user id); word 145 when none is known.
- 54 address update (sent only by reachable clients): word 54, word version,
  dword user id, word public port, byte lost flag, dword server time. The
  address the update came from becomes a spare relay, unless the login
  server's NAT check found the sender unreachable. No answer.
- 66 relay report: word 66, dword user id, dword login key, dword relay IPv4,
  word relay port. Recorded for the owner entries (clients.py); no answer.
- 15 NAT answer: word 15, dword user id, dword probe token, word public port.
  The answer to a final probe that gave a NAT type below 2 makes the sender
  a spare relay.

The NAT check is driven by the tests: the control page "probe" sends a
client the two probes of command 49 (the second final) with the NAT type
asked for. Control pages are reached through the search servers' listener as
"/__search/relay/<page>": probe?ip=&port=&nat=, relays, log[?clear=1].
A spare relay stays known for RELAY_LIFETIME seconds after it last spoke.
What is learnt lives in the simulator's shared client registry (clients.py),
which the login servers use as well, and every datagram is a sighting there.
"""

import socket
import struct
import threading
import time

import ack_server
import clients
import search_server

CMD_NAT_ANSWER = 15
CMD_NAT_PROBE = 49
CMD_UPDATE_IP = 54
CMD_SPARE_RELAYS = 57
CMD_REPORT_RELAY = 66
STATUS_FOUND = 144
STATUS_NONE = 145
NAT_FINAL = 255
FIRST_UNREACHABLE_NAT = clients.FIRST_UNREACHABLE_NAT
IP_SERVER_GROUP = 17
LOGIN_GROUP = 2
RELAY_LIFETIME = clients.RELAY_LIFETIME


def spare_relays_answer(known, payload, peer):
    """(answer, user id, wanted, relays) to a spare-relay query 57 from peer."""
    _, _, user_id = struct.unpack_from("<HHI", payload, 0)
    wanted = len(payload) - 8
    found = known.spare_relays(exclude=tuple(peer[:2]), exclude_user=user_id)[:wanted]
    if not found:
        return struct.pack("<H", STATUS_NONE), user_id, wanted, found
    return (struct.pack("<H", STATUS_FOUND) + b"".join(
        socket.inet_aton(r["ip"]) + struct.pack("<H", r["port"]) for r in found), user_id, wanted, found)


class RelayRole:
    """What the IP server does with relays, and its answers, over a client
    registry (its own unless one is given)."""

    def __init__(self, log, lifetime=RELAY_LIFETIME, clock=time.monotonic, known=None):
        self.log = log
        self.clients = known if known is not None else clients.Clients(lifetime, clock)
        self._lock = threading.Lock()
        self._probes = {}  # token -> (ip, port, nat type)
        self._token = 0

    @property
    def reports(self):
        """user id -> (relay ip, relay port) of the relay reports (66)."""
        return self.clients.relay_reports

    def relays(self, exclude=None):
        """The spare relays known now, newest first."""
        return self.clients.spare_relays(exclude)

    def next_probe(self, ip, port, nat):
        """The two probes of command 49 for a client, the second final."""
        probes = []
        with self._lock:
            for final in (False, True):
                self._token += 1
                if final:
                    self._probes[self._token] = (ip, port, nat)
                probes.append(struct.pack("<HIBBBB", CMD_NAT_PROBE, self._token, nat, 0, 0,
                                          NAT_FINAL if final else 0))
        self.log.add(event="nat_probe", peer="%s:%d" % (ip, port), nat_type=nat)
        return probes

    def handle(self, payload, peer, transport="udp"):
        """The answer payload to one received packet, or None. Only a UDP
        address update names an address others can send datagrams to."""
        if len(payload) < 2:
            return None
        command = struct.unpack_from("<H", payload, 0)[0]
        ip, port = peer[0], peer[1]
        where = "%s:%d" % (ip, port)
        if command == CMD_SPARE_RELAYS and len(payload) >= 8:
            answer, user_id, wanted, found = spare_relays_answer(self.clients, payload, peer)
            self.log.add(event="spare_relays", peer=where, user_id=user_id, wanted=wanted,
                         relays=["%s:%d" % (r["ip"], r["port"]) for r in found], transport=transport)
            return answer
        if command == CMD_UPDATE_IP and len(payload) >= 13:
            _, _, user_id, public_port, lost, _ = struct.unpack_from("<HHIHBI", payload, 0)
            learned = transport == "udp" and not self.clients.found_unreachable(user_id)
            if learned:
                self.clients.learn_relay(ip, port, user_id)
            self.log.add(event="update_ip", peer=where, user_id=user_id, port=public_port, lost=lost,
                         relay=learned, transport=transport)
            return None
        if command == CMD_REPORT_RELAY and len(payload) >= 16:
            _, user_id, key, relay_ip, relay_port = struct.unpack_from("<HII4sH", payload, 0)
            relay = socket.inet_ntoa(relay_ip)
            self.clients.report_relay(user_id, (relay, relay_port))
            self.log.add(event="relay_report", peer=where, user_id=user_id, login_key=key,
                         relay="%s:%d" % (relay, relay_port), transport=transport)
            return None
        if command == CMD_NAT_ANSWER and len(payload) >= 12:
            _, user_id, token, public_port = struct.unpack_from("<HIIH", payload, 0)
            with self._lock:
                probe = self._probes.pop(token, None)
            reachable = probe is not None and probe[:2] == (ip, port) and probe[2] < FIRST_UNREACHABLE_NAT
            if reachable:
                self.clients.learn_relay(ip, port, user_id)
            self.log.add(event="nat_answer", peer=where, user_id=user_id, token=token, reachable=reachable)
            return None
        self.log.add(event="unknown", peer=where, command=command, size=len(payload))
        return None


class RelayServers:
    """One UDP socket per endpoint, served by a daemon thread, over one RelayRole."""

    def __init__(self, endpoints, log=None, verbose=False, known=None):
        self.log = log or search_server.EventLog(None, verbose)
        self.role = RelayRole(self.log, known=known)
        self._udp = []
        try:
            for host, port in endpoints:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((host, port))
                s.settimeout(ack_server.POLL_SECONDS)
                self._udp.append(s)
        except OSError:
            for s in self._udp:
                s.close()
            raise
        self.addresses = [s.getsockname() for s in self._udp]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve, args=(s,), name="relay-%d" % i, daemon=True)
                         for i, s in enumerate(self._udp)]
        for t in self._threads:
            t.start()

    def shutdown(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        for s in self._udp:
            s.close()

    def probe(self, ip, port, nat):
        socket.inet_pton(socket.AF_INET, ip)  # dotted quads only
        if not (0 < port <= 0xFFFF and 0 <= nat <= 0xFF):
            raise search_server.ControlError("port or NAT type out of range")
        for probe in self.role.next_probe(ip, port, nat):
            self._udp[0].sendto(ack_server.encode_packet(ack_server.KIND_SCHEME1, 0, 0, probe), (ip, port))

    def control(self, page, query):
        if page == "probe":
            self.probe(query["ip"], int(query["port"]), int(query.get("nat", "1")))
        elif page == "relays":
            return {"ok": True, "relays": self.role.relays()}
        elif page == "log":
            return {"ok": True, "events": self.log.take(query.get("clear") == "1")}
        else:
            raise search_server.ControlError("no relay control page %r" % page)
        return {"ok": True}

    def _serve(self, sock):
        name = "%s:%d" % sock.getsockname()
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
                    self.log.add(event="dropped", peer="%s:%d" % peer, size=len(data))
                    continue
                kind, user_id, sequence, payload = packet
                self.role.clients.saw(name, peer, user_id)
                answer = self.role.handle(payload, peer)
                if answer is not None:
                    sock.sendto(ack_server.encode_packet(kind, user_id, sequence, answer), peer)
            except Exception as e:  # a bad datagram never stops the server
                self.log.add(event="error", error=str(e))


def with_relay_servers(table, addresses, login_servers=False):
    """The table with group 17 naming the relay servers and, when no login
    server takes command 1, group 2 too, so that the relay reports reach them."""
    if not addresses:
        return table
    table = dict(table)
    replaced = (IP_SERVER_GROUP,) if login_servers else (IP_SERVER_GROUP, LOGIN_GROUP)
    groups = [g for g in table.get("groups", []) if g["group"] not in replaced]
    servers = [{"ip": h, "udp": p, "tcp": 0, "http": 0, "operator": 1, "line": i}
               for i, (h, p) in enumerate(addresses)]
    for group in replaced:
        groups.append({"group": group, "lists": [[s] for s in servers]})
    table["groups"] = groups
    return table


def start(endpoints, searches=None, verbose=False, known=None):
    """Relay servers on the endpoints over the client registry `known`; with
    `searches`, their log and control pages are the search servers' (under
    "relay/")."""
    servers = RelayServers(endpoints, searches.log if searches is not None else None, verbose, known)
    if searches is not None:
        searches.relays = servers
    return servers
