"""A test-only writer of encrypted RAR 5 volume sets, for the demo packages.

Entries are stored (not compressed). Headers and data are encrypted with
AES-256-CBC under a key from PBKDF2-HMAC-SHA256 of the password, as the RAR 5
format lays them out: an archive encryption header after the signature of
each volume (salt, rounds, password check value), then every header preceded
by its own IV and padded to the AES block, and each entry's data encrypted in
one CBC chain that goes on across the volumes it is split over. With headers
encrypted, the entries carry their plain CRC-32.

Run with Debian's /usr/bin/python3 (python3-cryptography).
"""

import hashlib
import hmac
import os
import struct
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SIGNATURE = b"Rar!\x1a\x07\x01\x00"
HEAD_MAIN, HEAD_FILE, HEAD_CRYPT, HEAD_END = 1, 2, 4, 5
HFL_EXTRA, HFL_DATA, HFL_SPLIT_BEFORE, HFL_SPLIT_AFTER = 0x01, 0x02, 0x08, 0x10
MHD_VOLUME, MHD_VOLNUMBER = 0x01, 0x02
FHD_DIRECTORY, FHD_UTIME, FHD_CRC32 = 0x01, 0x02, 0x04
CRYPT_PSWCHECK = 0x01
EXTRA_CRYPT = 1
END_MORE_VOLUMES = 0x01
HOST_WINDOWS = 0
WIN_ATTR_ARCHIVE, WIN_ATTR_DIRECTORY = 0x20, 0x10
KDF_LOG2 = 15  # what the RAR program uses
BLOCK = 16


def vint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | 0x80 if value else byte)
        if not value:
            return bytes(out)


def derive(password, salt, log2_rounds):
    """The data key, the checksum key and the 8-byte password check value."""
    key = password.encode("utf-8")
    u = hmac.new(key, salt + b"\x00\x00\x00\x01", hashlib.sha256).digest()
    f = bytearray(u)
    results = []
    for count in ((1 << log2_rounds) - 1, 16, 16):
        for _ in range(count):
            u = hmac.new(key, u, hashlib.sha256).digest()
            f = bytearray(a ^ b for a, b in zip(f, u))
        results.append(bytes(f))
    check = bytearray(8)
    for i, b in enumerate(results[2]):
        check[i % 8] ^= b
    return results[0], results[1], bytes(check)


class _Chain:
    def __init__(self, key, iv):
        self._enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()

    def encrypt(self, data):
        return self._enc.update(data)


def _header(body):
    sized = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized


def _encrypted_header(key, body, random_bytes):
    plain = _header(body)
    plain += b"\x00" * (-len(plain) % BLOCK)
    iv = random_bytes(BLOCK)
    return iv + _Chain(key, iv).encrypt(plain)


def _check_value(check):
    """The password check value as stored: the value, then 4 bytes of its SHA-256."""
    return check + hashlib.sha256(check).digest()[:4]


def _crypt_header(salt, log2_rounds, check):
    body = vint(HEAD_CRYPT) + vint(0) + vint(0) + vint(CRYPT_PSWCHECK) + bytes([log2_rounds]) + salt
    return _header(body + _check_value(check))


def seeded_bytes(seed):
    """A deterministic random_bytes for write_volumes: SHA-256 in counter mode over seed."""
    state = {"counter": 0}

    def random_bytes(n):
        out = b""
        while len(out) < n:
            out += hashlib.sha256(seed + state["counter"].to_bytes(8, "little")).digest()
            state["counter"] += 1
        return out[:n]

    return random_bytes


def _file_body(name, size, crc, directory, split_flags, data_size, crypt_record, mtime):
    file_flags = FHD_UTIME | (FHD_DIRECTORY if directory else FHD_CRC32)
    fields = vint(file_flags) + vint(size) + vint(WIN_ATTR_DIRECTORY if directory else WIN_ATTR_ARCHIVE)
    fields += struct.pack("<I", mtime)
    if not directory:
        fields += struct.pack("<I", crc)
    encoded = name.replace("\\", "/").encode("utf-8")
    fields += vint(0) + vint(HOST_WINDOWS) + vint(len(encoded)) + encoded  # method 0: stored
    extra = b""
    if crypt_record:
        extra = vint(len(crypt_record) + 1) + vint(EXTRA_CRYPT) + crypt_record
    # Folders too carry a data size (0): readers expect the field in every file header.
    flags = split_flags | (HFL_EXTRA if extra else 0) | HFL_DATA
    body = vint(HEAD_FILE) + vint(flags)
    if extra:
        body += vint(len(extra))
    body += vint(data_size)
    return body + fields + extra


def write_volumes(entries, password, volume_size=None, log2_rounds=KDF_LOG2, mtime=1577836800,
                  random_bytes=os.urandom):
    """entries: list of (name, bytes or None for a folder). Returns the volumes' bytes.

    volume_size splits the entries' data into volumes of about that many data
    bytes each (rounded to the AES block); None writes one archive.
    random_bytes(n) gives the salt and the IVs; a deterministic one makes the
    same volumes on every run.
    """
    salt = random_bytes(16)
    key, _hash_key, check = derive(password, salt, log2_rounds)
    parts = []  # per volume: list of (entry index, chunk, split flags)
    current, room = [], volume_size
    for index, (name, data) in enumerate(entries):
        if data is None:
            current.append((index, None, 0))
            continue
        padded = data + b"\x00" * (-len(data) % BLOCK)
        offset = 0
        while True:
            take = len(padded) - offset
            if room is not None:
                take = min(take, max(BLOCK, room // BLOCK * BLOCK))
            flags = HFL_SPLIT_BEFORE if offset else 0
            last = offset + take >= len(padded)
            if not last:
                flags |= HFL_SPLIT_AFTER
            current.append((index, padded[offset : offset + take], flags))
            offset += take
            if room is not None:
                room -= take
            if last:
                break
            parts.append(current)
            current, room = [], volume_size
    parts.append(current)

    volumes = []
    chains = {}
    for number, volume_parts in enumerate(parts):
        more = number + 1 < len(parts)
        out = bytearray(SIGNATURE)
        out += _crypt_header(salt, log2_rounds, check)
        main_flags = (MHD_VOLUME | (MHD_VOLNUMBER if number else 0)) if len(parts) > 1 else 0
        main = vint(HEAD_MAIN) + vint(0) + vint(main_flags)
        if number:
            main += vint(number)
        out += _encrypted_header(key, main, random_bytes)
        for index, chunk, flags in volume_parts:
            name, data = entries[index]
            if data is None:
                out += _encrypted_header(key, _file_body(name, 0, 0, True, 0, 0, b"", mtime), random_bytes)
                continue
            if index not in chains:
                file_salt = salt
                iv = random_bytes(BLOCK)
                chains[index] = (_Chain(key, iv), iv)
            chain, iv = chains[index]
            record = vint(0) + vint(CRYPT_PSWCHECK) + bytes([log2_rounds]) + file_salt + iv + _check_value(check)
            body = _file_body(name, len(data), zlib.crc32(data), False, flags, len(chunk), record, mtime)
            out += _encrypted_header(key, body, random_bytes)
            out += chain.encrypt(chunk)
        out += _encrypted_header(key, vint(HEAD_END) + vint(0) + vint(END_MORE_VOLUMES if more else 0),
                                 random_bytes)
        volumes.append(bytes(out))
    return volumes


def _folder_entries(folder):
    """The folders and files under folder, sorted, as write_volumes entries."""
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        relative = os.path.relpath(root, folder)
        if relative != ".":
            entries.append((relative.replace(os.sep, "/"), None))
        for name in sorted(files):
            with open(os.path.join(root, name), "rb") as f:
                path = name if relative == "." else relative.replace(os.sep, "/") + "/" + name
                entries.append((path, f.read()))
    return entries


def main(argv):
    import argparse

    parser = argparse.ArgumentParser(description="Writes a folder as an encrypted RAR 5 volume set.")
    parser.add_argument("--password", required=True)
    parser.add_argument("--volume-size", type=int, default=None)
    parser.add_argument("--kdf-log2", type=int, default=KDF_LOG2)
    parser.add_argument("folder")
    parser.add_argument("prefix", help="volumes go to PREFIX.partN.rar (PREFIX.rar for one)")
    args = parser.parse_args(argv)
    volumes = write_volumes(_folder_entries(args.folder), args.password, args.volume_size, args.kdf_log2)
    for number, data in enumerate(volumes, 1):
        path = "%s.part%d.rar" % (args.prefix, number) if len(volumes) > 1 else args.prefix + ".rar"
        with open(path, "wb") as f:
            f.write(data)
        print(path)
    return 0


if __name__ == "__main__":
    import sys

    sys.exit(main(sys.argv[1:]))
