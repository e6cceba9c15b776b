#!/usr/bin/python3
"""Stand-in for the maker's servers, for tests and the demo run.

Serves the HTTP API from a catalogue folder on the address it is given, and
the servers of the own protocol that its options name, each on its own
address (ack_server.py and the others). When it listens, it writes the
addresses it got as JSON to the ready file (written whole, then renamed into
place), and it runs until it gets SIGTERM or SIGINT, or, with
--exit-with-parent, until the process that started it ends. All its servers
share one registry of what they know of the clients (clients.py).
"""

import argparse
import errno
import json
import os
import signal
import sys
import threading

# No __pycache__ beside the sources of the repository.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ack_server  # noqa: E402
import catalogue  # noqa: E402
import clients  # noqa: E402
import http_api  # noqa: E402
import login_server  # noqa: E402
import relay_server  # noqa: E402
import hash_server  # noqa: E402
import search_server  # noqa: E402
import tcp_server  # noqa: E402
import transfer_server  # noqa: E402

# The key and initialisation vector of the API's "data" texts unless the
# options name others (the client's defaults).
DEFAULT_DES_KEY = "3A91C47E0B5DF268"
DEFAULT_DES_IV = "D407B93E5C1AF826"

PARENT_POLL_SECONDS = 0.5


def endpoint(text):
    try:
        return ack_server.parse_endpoint(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def network(text):
    try:
        return transfer_server.parse_network(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError("%r: %s" % (text, e))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1", help="address of the HTTP API (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="HTTP port; 0 picks a free one")
    p.add_argument("--port-fallback", action="store_true",
                   help="when the HTTP port is taken, take a free one instead (said in one line)")
    p.add_argument("--data", required=True, help="catalogue folder")
    p.add_argument("--ready-file", help="where to write {\"http\": port, ...} once listening")
    p.add_argument("--des-key", default=DEFAULT_DES_KEY, help="DES key, 16 hex digits")
    p.add_argument("--des-iv", default=DEFAULT_DES_IV, help="DES IV, 16 hex digits")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="end when the process that started the simulator ends")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    p.add_argument("--untrusted-http", metavar="HOST:PORT", type=endpoint,
                   help="serve the same pages on a second address that the client does not trust "
                        "(another address; port 0 picks a free one)")
    # The ACK servers of the own protocol (ack_server.py).
    p.add_argument("--udp-ack", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve an ACK server on UDP there (repeatable; port 0 picks a free one)")
    p.add_argument("--ack-table", help="JSON table the ACK servers hand out (default: built from --udp-ack)")
    p.add_argument("--ack-log", help="append every ACK server event to this file as a JSON line")
    p.add_argument("--ack-status-probe", action="store_true",
                   help="after each ACK answer, ask the client for its status record")
    p.add_argument("--udp-search", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve a search server on UDP and TCP there (search_server.py; repeatable)")
    p.add_argument("--search-log", help="append every search server event to this file as a JSON line")
    # The login and presence servers (login_server.py) and ACK servers over HTTP-wrapped TCP only.
    p.add_argument("--login", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve a login server on UDP and TCP there (repeatable; port 0 picks a free one)")
    p.add_argument("--login-account", action="append", default=[], metavar="NAME:PASSWORD:ID",
                   type=login_server.parse_account, help="an account the login servers know")
    p.add_argument("--nat-probe", action="store_true", help="check the client's NAT (49, 110) after each UDP login")
    p.add_argument("--nat-prober", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="probe from there too (another address of this host, or another port of the login's "
                        "address; repeatable; port 0 picks a free one), which tells the NAT kinds apart; "
                        "implies --nat-probe")
    p.add_argument("--keepalive-nat", type=int, default=0, help="the NAT byte of keep-alive answers (0: unchanged)")
    p.add_argument("--tcp-ack", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve an ACK server over HTTP-wrapped TCP only there (repeatable)")
    p.add_argument("--transfer", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve a transfer relay (HTTP-wrapped TCP forwarded by ServerAddr) there (repeatable); "
                        "the ACK servers' tables list it as a transfer server")
    p.add_argument("--transfer-allow", action="append", default=[], metavar="CIDR", type=network,
                   help="a network the transfer relays may forward to (repeatable; default 127.0.0.0/8 only)")
    p.add_argument("--udp-hash", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve a hash server on UDP and TCP there (hash_server.py; repeatable); reports then "
                        "make their senders owners for the search servers too")
    p.add_argument("--udp-relay", action="append", default=[], metavar="HOST:PORT", type=endpoint,
                   help="serve the IP server's relay part on UDP there (relay_server.py; repeatable): spare "
                        "relays (57) from the clients found reachable, relay reports (66); its control pages "
                        "are the search servers' \"/__search/relay/\"")
    return p.parse_args(argv)


def write_ready_file(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f)
    os.replace(tmp, path)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.nat_prober and not args.login:
        print("maker-sim: --nat-prober probes for the login servers: give --login", file=sys.stderr)
        return 2
    try:
        key = bytes.fromhex(args.des_key)
        iv = bytes.fromhex(args.des_iv)
        cat = catalogue.Catalogue(args.data)
    except (ValueError, catalogue.CatalogueError) as e:
        print("maker-sim: %s" % e, file=sys.stderr)
        return 2
    known = clients.Clients()
    acks = searches = hashes = None
    try:
        if args.udp_search:
            searches = search_server.start(args.udp_search, args.search_log, args.verbose, known)
    except OSError as e:
        print("maker-sim: search server: %s" % e, file=sys.stderr)
        return 2
    try:
        if args.udp_hash:
            hashes = hash_server.start(args.udp_hash, searches, args.search_log, args.verbose, known)
    except OSError as e:
        print("maker-sim: hash server: %s" % e, file=sys.stderr)
        return 2
    logins = tcp_acks = transfers = None
    try:
        if args.transfer:
            transfers = transfer_server.start(args.transfer, args.verbose,
                                              args.transfer_allow or transfer_server.DEFAULT_ALLOW)
    except OSError as e:
        print("maker-sim: transfer relay: %s" % e, file=sys.stderr)
        return 2
    transfer_addresses = transfers.addresses if transfers else []
    try:
        if args.login:
            logins = login_server.LoginServers(args.login, dict(args.login_account), args.nat_probe,
                                               args.keepalive_nat, args.verbose, args.nat_prober, known)
    except OSError as e:
        print("maker-sim: login server: %s" % e, file=sys.stderr)
        return 2
    relays = None
    try:
        if args.udp_relay:
            relays = relay_server.start(args.udp_relay, searches, args.verbose, known)
    except OSError as e:
        print("maker-sim: relay server: %s" % e, file=sys.stderr)
        return 2
    def with_servers(table):
        """The table with the servers of this run in their groups: the ACK
        servers over UDP and over TCP hand out the same routes."""
        group18 = (searches.addresses if searches else []) + (hashes.addresses if hashes else [])
        table = search_server.with_search_servers(table, group18)
        table = login_server.with_login_servers(table, logins.addresses if logins else [])
        table = transfer_server.with_transfer_servers(table, transfer_addresses)
        return relay_server.with_relay_servers(table, relays.addresses if relays else [], logins is not None)

    if args.tcp_ack:
        try:
            base = ack_server.load_table(args.ack_table) if args.ack_table else ack_server.default_table(args.tcp_ack)
            base = with_servers(base)
            tcp_acks = tcp_server.TcpAckServers(args.tcp_ack, lambda: base)
        except (OSError, ack_server.TableError) as e:
            print("maker-sim: TCP ACK server: %s" % e, file=sys.stderr)
            return 2
    if args.udp_ack:
        try:
            table = ack_server.load_table(args.ack_table) if args.ack_table else ack_server.default_table(args.udp_ack)
            table = with_servers(table)
            acks = ack_server.AckServers(args.udp_ack, table, args.ack_log, args.ack_status_probe, args.verbose,
                                         known)
        except (OSError, ack_server.TableError) as e:
            print("maker-sim: ACK server: %s" % e, file=sys.stderr)
            return 2

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    # Protocol servers of later parts start here beside the HTTP API, each
    # adding its ports to the ready file.
    try:
        server = http_api.start(args.host, args.port, cat, key, iv, args.verbose)
    except OSError as e:
        if not (args.port_fallback and args.port and e.errno == errno.EADDRINUSE):
            print("maker-sim: HTTP API on %s:%d: %s" % (args.host, args.port, e.strerror or e), file=sys.stderr)
            return 2
        server = http_api.start(args.host, 0, cat, key, iv, args.verbose)
        print("maker-sim: port %d is in use (another run?); the HTTP API takes port %d instead"
              % (args.port, server.server_address[1]), file=sys.stderr, flush=True)
    ports = {"host": args.host, "http": server.server_address[1], "pid": os.getpid()}
    untrusted = None
    if args.untrusted_http:
        try:
            untrusted = http_api.start(args.untrusted_http[0], args.untrusted_http[1], cat, key, iv, args.verbose)
        except OSError as e:
            print("maker-sim: untrusted address: %s" % e, file=sys.stderr)
            server.shutdown()
            server.server_close()
            return 2
        # One set of sessions, records and accounts behind both addresses.
        untrusted.web = server.web
        untrusted.services = server.services
        server.untrusted_address = untrusted.server_address
        ports["untrusted_http"] = "%s:%d" % untrusted.server_address[:2]
    if acks:
        ports["udp_ack"] = ["%s:%d" % a for a in acks.addresses]
    if searches:
        ports["udp_search"] = ["%s:%d" % a for a in searches.addresses]
    if logins:
        ports["login"] = ["%s:%d" % a for a in logins.addresses]
        if logins.prober_addresses:
            ports["nat_prober"] = ["%s:%d" % a for a in logins.prober_addresses]
    if tcp_acks:
        ports["tcp_ack"] = ["%s:%d" % a for a in tcp_acks.addresses]
    if transfers:
        ports["transfer"] = ["%s:%d" % a for a in transfers.addresses]
    if hashes:
        ports["udp_hash"] = ["%s:%d" % a for a in hashes.addresses]
    if relays:
        ports["udp_relay"] = ["%s:%d" % a for a in relays.addresses]
    if args.ready_file:
        write_ready_file(args.ready_file, ports)
    print("maker-sim: HTTP API on http://%s:%d/" % (args.host, ports["http"]), file=sys.stderr, flush=True)

    parent = os.getppid()
    while not stop.is_set():
        stop.wait(PARENT_POLL_SECONDS)
        if args.exit_with_parent and os.getppid() != parent:
            break
    server.shutdown()
    server.server_close()
    if untrusted:
        untrusted.shutdown()
        untrusted.server_close()
    for servers in (logins, tcp_acks, transfers):
        if servers:
            servers.shutdown()
    if acks:
        acks.shutdown()
    if searches:
        searches.shutdown()
    if hashes:
        hashes.shutdown()
    if relays:
        relays.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
