"""What the servers of one simulator know of the clients, shared by all of them.

- Sightings: the address and port each UDP server saw a sender come from,
  per source address and sender id (the user id of the packet header). A
  client sends from one socket to every server, so a router that gives it
  another port for every destination (symmetric NAT) shows up as different
  ports of one sender at different servers.
- Per user id: the address its last UDP login came from, its NAT type (the
  one its login reported, then the one the NAT check found) and the relay it
  reported (command 66). The owner entries that the search servers hand out
  for what a client reported are made from these.
- Spare relays: clients that others can reach, at the address they were seen
  from, each known for `lifetime` seconds after it last spoke.

Lock order: callers may hold their own lock while calling in; nothing here
calls out.
"""

import threading
import time

RELAY_LIFETIME = 600
# NAT types below this one can be reached from outside.
FIRST_UNREACHABLE_NAT = 2
# The owner kind of a reporter that never logged in.
UNKNOWN_KIND = 0


class Clients:
    def __init__(self, lifetime=RELAY_LIFETIME, clock=time.monotonic):
        self._lifetime = lifetime
        self._clock = clock
        self._lock = threading.Lock()
        self._seen = {}  # (ip, sender id) -> {server name: port}
        self._users = {}  # user id -> {"observed": (ip, port) or None, "nat_type": n, "checked": bool}
        self.relay_reports = {}  # user id -> (relay ip, relay port)
        self._reachable = {}  # (ip, port) -> (user id, until), oldest first

    # --- sightings ---

    def saw(self, server, peer, sender_id):
        with self._lock:
            self._seen.setdefault((peer[0], sender_id), {})[server] = peer[1]

    def ports_elsewhere(self, ip, sender_ids, server):
        """{server name: port} of the sightings of any of sender_ids from ip at
        servers other than `server`."""
        with self._lock:
            out = {}
            for sender in sender_ids:
                for name, port in self._seen.get((ip, sender), {}).items():
                    if name != server:
                        out[name] = port
            return out

    # --- users ---

    def logged_in(self, user_id, observed, nat_type):
        """A login; `observed` is the UDP address it came from (None over TCP),
        `nat_type` the one the client reported."""
        with self._lock:
            user = self._users.setdefault(user_id, {"observed": None})
            user["nat_type"] = nat_type
            user["checked"] = False
            if observed is not None:
                user["observed"] = tuple(observed)

    def nat_checked(self, user_id, nat_type):
        with self._lock:
            user = self._users.setdefault(user_id, {"observed": None})
            user["nat_type"] = nat_type
            user["checked"] = True

    def found_unreachable(self, user_id):
        """Whether the NAT check found this user behind a NAT others cannot pass."""
        with self._lock:
            user = self._users.get(user_id)
            return bool(user and user["checked"] and user["nat_type"] >= FIRST_UNREACHABLE_NAT)

    def report_relay(self, user_id, relay):
        """The relay a client uses; address 0 or port 0 means none."""
        with self._lock:
            if relay[0] == "0.0.0.0" or relay[1] == 0:
                self.relay_reports.pop(user_id, None)
            else:
                self.relay_reports[user_id] = tuple(relay)

    def owner(self, user_id, source):
        """(ip, port, kind) under which others reach the owner `user_id` whose
        report came from `source`: kind is its NAT type; the address is its
        relay when it cannot be reached itself and reported one, else the
        address its UDP login came from, else `source`."""
        with self._lock:
            user = self._users.get(user_id)
            if user is None:
                return source[0], source[1], UNKNOWN_KIND
            kind = user["nat_type"]
            relay = self.relay_reports.get(user_id)
            if kind >= FIRST_UNREACHABLE_NAT and relay:
                return relay[0], relay[1], kind
            ip, port = user["observed"] or source
            return ip, port, kind

    # --- spare relays ---

    def learn_relay(self, ip, port, user_id):
        with self._lock:
            self._reachable.pop((ip, port), None)
            self._reachable[(ip, port)] = (user_id, self._clock() + self._lifetime)

    def spare_relays(self, exclude=None, exclude_user=None):
        """The spare relays known now, newest first, without the address
        `exclude` and the user `exclude_user`."""
        now = self._clock()
        with self._lock:
            for key in [k for k, (_, until) in self._reachable.items() if until <= now]:
                del self._reachable[key]
            return [{"ip": ip, "port": port, "user_id": user}
                    for (ip, port), (user, _) in reversed(list(self._reachable.items()))
                    if (ip, port) != exclude and (exclude_user is None or user != exclude_user)]
