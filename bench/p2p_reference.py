#!/usr/bin/python3
"""Usage: /usr/bin/python3 bench/p2p_reference.py [--mib N | --file PATH] [--timeout S] [--transport tcp|utp]

Reference half of the loopback transfer benchmark: one file (N MiB, default
256, made here; or PATH) moved by libtorrent (Debian's python3-libtorrent)
from three seeding sessions to one downloading session on 127.0.0.1, with
distinct ports, no DHT, LSD, UPnP or NAT-PMP, no rate limits and the peers
added by hand. The seeders run in this process; the downloader runs in a
child process, so that the CPU time and peak memory measured are its own.
The downloaded bytes are compared with the original afterwards.

Prints one JSON line:
    {"mib": ..., "wall_s": ..., "cpu_s": ..., "peak_rss_mib": ..., "vm_hwm_mib": ...,
     "transport": ..., "mib_per_s": ...}
wall_s runs from adding the torrent to the downloader until it has every
piece; cpu_s (user + system) and peak_rss_mib cover the whole child process,
vm_hwm_mib is the child's own VmHWM (the file's pages that the library maps
count in it).
Exits 1 when the run fails or does not end within the timeout (300 s).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import libtorrent as lt

MIB = 1024 * 1024
SEEDERS = 3
DEFAULT_MIB = 256
DEFAULT_TIMEOUT_S = 300.0
CHUNK = 4 * MIB
ALERT_WAIT_MS = 100
POLL_S = 0.05


def session_settings(transport):
    utp = transport == "utp"
    return {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "upload_rate_limit": 0, "download_rate_limit": 0,
        # Every peer is on 127.0.0.1.
        "allow_multiple_connections_per_ip": True,
        "enable_outgoing_utp": utp, "enable_incoming_utp": utp,
        "enable_outgoing_tcp": not utp, "enable_incoming_tcp": not utp,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    }


def add_torrent(session, torrent_path, save_path):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent_path)
    params.save_path = save_path
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    return session.add_torrent(params)


def make_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib * MIB // CHUNK):
            f.write(os.urandom(CHUNK))
        f.write(os.urandom(mib * MIB % CHUNK))


def make_torrent(data_path, torrent_path):
    files = lt.file_storage()
    lt.add_files(files, data_path)
    creator = lt.create_torrent(files, 0, lt.create_torrent.v1_only)
    lt.set_piece_hashes(creator, os.path.dirname(data_path))
    with open(torrent_path, "wb") as f:
        f.write(lt.bencode(creator.generate()))


def same_bytes(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(CHUNK), fb.read(CHUNK)
            if x != y:
                return False
            if not x:
                return True


def download(args):
    """The child: fetch the torrent from the seeders' ports; print the wall time."""
    deadline = time.monotonic() + args.timeout
    session = lt.session(session_settings(args.transport))
    started = time.monotonic()
    handle = add_torrent(session, args.torrent, args.save)
    for port in args.ports:
        handle.connect_peer(("127.0.0.1", port))
    finished = None
    while finished is None and time.monotonic() < deadline:
        session.wait_for_alert(ALERT_WAIT_MS)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert):
                finished = time.monotonic()
            elif isinstance(alert, (lt.torrent_error_alert, lt.file_error_alert)):
                print("p2p_reference: downloader: %s" % alert.message(), file=sys.stderr)
                return 1
    if finished is None:
        print("p2p_reference: downloader: timed out", file=sys.stderr)
        return 1
    # Closing the session writes out and closes the files.
    del handle, session
    print(json.dumps({"wall_s": finished - started, "vm_hwm_mib": vm_hwm_mib()}), flush=True)
    return 0


def vm_hwm_mib():
    """The peak resident set of this process, from /proc (as for our downloader)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return round(int(line.split()[1]) / 1024, 1)
    return 0.0


def wait_for_seeding(handles, deadline):
    while time.monotonic() < deadline:
        states = [h.status() for h in handles]
        errors = [s.errc.message() for s in states if s.errc.value()]
        if errors:
            raise RuntimeError("seeder: %s" % errors[0])
        if all(s.is_seeding for s in states):
            return
        time.sleep(POLL_S)
    raise TimeoutError("the seeders did not finish checking the file in time")


def run(args):
    deadline = time.monotonic() + args.timeout
    work = tempfile.mkdtemp(prefix="p2p-reference-")
    child = None
    try:
        if args.file:
            source = os.path.abspath(args.file)
            mib = os.path.getsize(source) / MIB
        else:
            mib = args.mib
            source = os.path.join(work, "seed", "p2p-reference.bin")
            os.makedirs(os.path.dirname(source))
            make_file(source, mib)
        torrent = os.path.join(work, "file.torrent")
        make_torrent(source, torrent)

        seeders = [lt.session(session_settings(args.transport)) for _ in range(SEEDERS)]
        handles = [add_torrent(s, torrent, os.path.dirname(source)) for s in seeders]
        wait_for_seeding(handles, deadline)
        ports = [s.listen_port() for s in seeders]
        if len(set(ports)) != SEEDERS or 0 in ports:
            raise RuntimeError("the seeders did not get distinct ports: %s" % ports)

        save = os.path.join(work, "download")
        os.makedirs(save)
        remaining = max(1.0, deadline - time.monotonic())
        child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--downloader", "--torrent", torrent, "--save", save,
             "--timeout", str(remaining), "--transport", args.transport] + ["--port=%d" % p for p in ports],
            stdout=subprocess.PIPE)
        status = usage = None
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(POLL_S)
        else:
            raise TimeoutError("the download did not end within %g s" % args.timeout)
        # Reaped here, so the child object must not wait for it again.
        child.returncode = os.waitstatus_to_exitcode(status)
        output = child.stdout.read().decode()
        child.stdout.close()
        if child.returncode != 0:
            raise RuntimeError("the downloader failed (exit code %d)" % child.returncode)
        last = json.loads(output.strip().splitlines()[-1])
        wall = last["wall_s"]
        del handles, seeders

        if not same_bytes(source, os.path.join(save, os.path.basename(source))):
            raise RuntimeError("the downloaded file differs from the original")
        print(json.dumps({
            "mib": round(mib, 3),
            "wall_s": round(wall, 3),
            "cpu_s": round(usage.ru_utime + usage.ru_stime, 3),
            "peak_rss_mib": round(usage.ru_maxrss / 1024, 1),  # ru_maxrss is in KiB on Linux
            "vm_hwm_mib": last.get("vm_hwm_mib", 0.0),
            "transport": args.transport,
            "mib_per_s": round(mib / wall, 1),
        }), flush=True)
        return 0
    except (OSError, RuntimeError, ValueError, KeyError, IndexError) as e:
        print("p2p_reference: %s" % e, file=sys.stderr)
        return 1
    finally:
        if child is not None and child.poll() is None:
            child.send_signal(signal.SIGKILL)
            child.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mib", type=int, default=DEFAULT_MIB, help="size of the file made for the run")
    p.add_argument("--file", help="move this file instead of making one")
    p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT_S, help="seconds before giving up")
    p.add_argument("--transport", choices=("tcp", "utp"), default="tcp", help="peer connections")
    # The downloading child.
    p.add_argument("--downloader", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--torrent", help=argparse.SUPPRESS)
    p.add_argument("--save", help=argparse.SUPPRESS)
    p.add_argument("--port", dest="ports", type=int, action="append", default=[], help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.downloader:
        return download(args)
    if args.mib < 1 and not args.file:
        p.error("--mib must be at least 1")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
