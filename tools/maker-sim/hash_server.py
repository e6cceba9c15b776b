"""Hash servers of the own protocol: the servers that clients report their
shared files to (command 38) and that answer each report, as command 38 or
46, with the number of owners known for each file.

A report makes its sender an owner of every file it lists for REPORT_LIFETIME
seconds (clients report once a day), so the searches of other clients
(command 257) find it. The owner entry is made at each search from what the
servers know of the sender by then (clients.py): kind its NAT type, and the
address of its relay when it cannot be reached and reported one, else the
address its UDP login came from; a sender that never logged in is named at
the address the report came from with kind 0. Owners are kept in the
registry of the search servers (search_server.py); a hash server is a server
of group 18 like a search server, answers searches as well, and so every
server of that group learns from reports.

The answer lists, per file of the report in its order, a dword owner count
(the reporter included); a report cut short is answered for the files read
whole, and an unreadable one not at all.
"""

import struct
import threading
import time

import search_server

CMD_REPORT = search_server.CMD_REPORT
CMD_REPORT_ANSWER = 46
# How long a reporter stays an owner of what it reported (seconds).
REPORT_LIFETIME = 2 * 86400


class HashRole:
    """What a server of group 18 does with reports: learns owners, answers counts."""

    def __init__(self, owners, log, lifetime=REPORT_LIFETIME, clock=time.monotonic):
        self.owners = owners
        self.log = log
        self._lifetime = lifetime
        self._clock = clock
        self._lock = threading.Lock()
        self._expiry = {}  # (digest, user id) -> when the owner entry ends

    def expire(self):
        """Drops the owners whose report is older than the lifetime."""
        now = self._clock()
        with self._lock:
            gone = [key for key, end in self._expiry.items() if end <= now]
            for key in gone:
                del self._expiry[key]
        for digest, user_id in gone:
            self.owners.remove(digest, user_id)

    def handle(self, payload, where):
        """The answer payload to a report, or None."""
        command = struct.unpack_from("<H", payload, 0)[0] if len(payload) >= 2 else None
        # Both commands carry the same report; the answer has the request's.
        report = search_server.parse_report(struct.pack("<H", CMD_REPORT) + payload[2:]) if command in (
            CMD_REPORT, CMD_REPORT_ANSWER) else None
        if report is None:
            self.log.add(event="malformed", command=command, size=len(payload), **where)
            return None
        ip, port = where["peer"].rsplit(":", 1)
        self.expire()
        end = self._clock() + self._lifetime
        counts = []
        for f in report["files"]:
            digest = bytes.fromhex(f["digest"])
            self.owners.learn(digest, report["user_id"], ip, int(port))
            with self._lock:
                self._expiry[(digest, report["user_id"])] = end
            counts.append(len(self.owners.find(digest)))
        self.log.add(event="report", reporter=report["user_id"], batch=report["sequence"], slot=report["slot"],
                     count=report["count"], files=report["files"], learned=True, **where)
        return struct.pack("<HI", command, report["sequence"]) + b"".join(struct.pack("<i", c) for c in counts)


def start(endpoints, searches=None, log_path=None, verbose=False, known=None):
    """Hash servers on the endpoints (UDP, and TCP on the same port), sharing
    the owner registry and log of `searches` when given; the search servers
    then learn from reports too. `known` is the client registry."""
    servers = search_server.SearchServers(endpoints, log_path, verbose, known)
    if searches is not None:
        servers.owners = searches.owners
        servers.log = searches.log
    role = HashRole(servers.owners, servers.log)
    servers.reports = role
    if searches is not None:
        searches.reports = role
    return servers
