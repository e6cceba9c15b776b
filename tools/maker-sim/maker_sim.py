#!/usr/bin/python3
"""Stand-in for the maker's servers, for tests and the demo run.

Serves the HTTP API from a catalogue folder on a loopback address, and with
--udp-ack the ACK servers of the own protocol (ack_server.py). When it
listens, it writes the ports it got as JSON to the ready file (written
whole, then renamed into place), and it runs until it gets SIGTERM or
SIGINT, or, with --exit-with-parent, until the process that started it ends.
"""

import argparse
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
import http_api  # noqa: E402
import search_server  # noqa: E402

# The key and initialisation vector of the API's "data" texts unless the
# options name others (the client's defaults).
DEFAULT_DES_KEY = "3A91C47E0B5DF268"
DEFAULT_DES_IV = "D407B93E5C1AF826"

PARENT_POLL_SECONDS = 0.5


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback)")
    p.add_argument("--port", type=int, default=0, help="HTTP port; 0 picks a free one")
    p.add_argument("--data", required=True, help="catalogue folder")
    p.add_argument("--ready-file", help="where to write {\"http\": port, ...} once listening")
    p.add_argument("--des-key", default=DEFAULT_DES_KEY, help="DES key, 16 hex digits")
    p.add_argument("--des-iv", default=DEFAULT_DES_IV, help="DES IV, 16 hex digits")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="end when the process that started the simulator ends")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    # The ACK servers of the own protocol (ack_server.py).
    p.add_argument("--udp-ack", action="append", default=[], metavar="HOST:PORT", type=ack_server.parse_endpoint,
                   help="serve an ACK server on UDP there (repeatable; port 0 picks a free one)")
    p.add_argument("--ack-table", help="JSON table the ACK servers hand out (default: built from --udp-ack)")
    p.add_argument("--ack-log", help="append every ACK server event to this file as a JSON line")
    p.add_argument("--ack-status-probe", action="store_true",
                   help="after each ACK answer, ask the client for its status record")
    p.add_argument("--udp-search", action="append", default=[], metavar="HOST:PORT", type=ack_server.parse_endpoint,
                   help="serve a search server on UDP and TCP there (search_server.py; repeatable)")
    p.add_argument("--search-log", help="append every search server event to this file as a JSON line")
    return p.parse_args(argv)


def write_ready_file(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f)
    os.replace(tmp, path)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        key = bytes.fromhex(args.des_key)
        iv = bytes.fromhex(args.des_iv)
        cat = catalogue.Catalogue(args.data)
    except (ValueError, catalogue.CatalogueError) as e:
        print("maker-sim: %s" % e, file=sys.stderr)
        return 2
    acks = searches = None
    try:
        if args.udp_search:
            searches = search_server.start(args.udp_search, args.search_log, args.verbose)
    except OSError as e:
        print("maker-sim: search server: %s" % e, file=sys.stderr)
        return 2
    if args.udp_ack:
        try:
            table = ack_server.load_table(args.ack_table) if args.ack_table else ack_server.default_table(args.udp_ack)
            table = search_server.with_search_servers(table, searches.addresses if searches else [])
            acks = ack_server.AckServers(args.udp_ack, table, args.ack_log, args.ack_status_probe, args.verbose)
        except (OSError, ack_server.TableError) as e:
            print("maker-sim: ACK server: %s" % e, file=sys.stderr)
            return 2

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    # Protocol servers of later parts start here beside the HTTP API, each
    # adding its ports to the ready file.
    server = http_api.start(args.host, args.port, cat, key, iv, args.verbose)
    ports = {"host": args.host, "http": server.server_address[1], "pid": os.getpid()}
    if acks:
        ports["udp_ack"] = ["%s:%d" % a for a in acks.addresses]
    if searches:
        ports["udp_search"] = ["%s:%d" % a for a in searches.addresses]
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
    if acks:
        acks.shutdown()
    if searches:
        searches.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
