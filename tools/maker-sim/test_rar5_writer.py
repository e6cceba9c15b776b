"""Self-test of the RAR 5 writer: its key derivation against an archive of the
RAR program, and its volume sets read back by a small reader of the format
written here from the layout (header CRCs, password check values, split
flags, one CBC chain per entry across volumes), also the demo packages.

Run with Debian's /usr/bin/python3 (python3-cryptography).
"""

import hashlib
import os
import struct
import unittest
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import rar5_writer

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "tests", "data", "rar", "test_read_format_rar5_encrypted_filenames.rar")
DEMO_FILES = os.path.join(HERE, "demo", "files")
DEMO_PASSWORD = "Rd4!xQ7&mT=b9?pL^w2"


def read_vint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def decrypt(key, iv, data):
    return Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor().update(data)


class Reader:
    """Reads encrypted RAR 5 volumes (headers and stored data encrypted)."""

    def __init__(self, password):
        self.password = password
        self.key = None
        self.files = {}  # name -> [data parts], in order
        self.chains = {}
        self.crcs = {}

    def header(self, data, pos):
        if self.key is None:
            plain, start = data, pos
        else:
            iv = data[pos:pos + 16]
            first = decrypt(self.key, iv, data[pos + 16:pos + 32])
            size, body = read_vint(first, 4)
            total = body + size
            padded = total + (-total % 16)
            plain, start = decrypt(self.key, iv, data[pos + 16:pos + 16 + padded]), 0
            pos += 16 + padded - total
        crc = struct.unpack_from("<I", plain, start)[0]
        size, body = read_vint(plain, start + 4)
        end = body + size
        if zlib.crc32(plain[start + 4:end]) != crc:
            raise ValueError("header CRC")
        return plain[body:end], pos + (end - start)

    def volume(self, data):
        assert data[:8] == rar5_writer.SIGNATURE
        pos, more = 8, None
        self.key = None
        while pos < len(data):
            body, pos = self.header(data, pos)
            kind, p = read_vint(body, 0)
            flags, p = read_vint(body, p)
            extra_size = data_size = 0
            if flags & rar5_writer.HFL_EXTRA:
                extra_size, p = read_vint(body, p)
            if flags & rar5_writer.HFL_DATA:
                data_size, p = read_vint(body, p)
            if kind == rar5_writer.HEAD_CRYPT:
                _version, p = read_vint(body, p)
                _crypt_flags, p = read_vint(body, p)
                log2, salt = body[p], body[p + 1:p + 17]
                check = body[p + 17:p + 25]
                assert body[p + 25:p + 29] == hashlib.sha256(check).digest()[:4]
                self.key, _, expected = rar5_writer.derive(self.password, salt, log2)
                if expected != check:
                    raise ValueError("wrong password")
            elif kind == rar5_writer.HEAD_FILE:
                file_flags, p = read_vint(body, p)
                size, p = read_vint(body, p)
                _attributes, p = read_vint(body, p)
                if file_flags & rar5_writer.FHD_UTIME:
                    p += 4
                crc = None
                if file_flags & rar5_writer.FHD_CRC32:
                    crc = struct.unpack_from("<I", body, p)[0]
                    p += 4
                compression, p = read_vint(body, p)
                _host, p = read_vint(body, p)
                name_size, p = read_vint(body, p)
                name = body[p:p + name_size].decode("utf-8")
                extra = body[len(body) - extra_size:]
                chunk = data[pos:pos + data_size]
                pos += data_size
                if file_flags & rar5_writer.FHD_DIRECTORY:
                    self.files[name] = None
                    continue
                if not flags & rar5_writer.HFL_SPLIT_BEFORE:
                    assert name not in self.files, name
                    records, q = {}, 0
                    while q < len(extra):
                        record_size, q = read_vint(extra, q)
                        record_type, r = read_vint(extra, q)
                        records[record_type], q = extra[r:q + record_size], q + record_size
                    crypt = records[rar5_writer.EXTRA_CRYPT]
                    _, q = read_vint(crypt, 0)  # version
                    _, q = read_vint(crypt, q)  # flags
                    iv = crypt[q + 17:q + 33]
                    self.chains[name] = Cipher(algorithms.AES(self.key), modes.CBC(iv)).decryptor()
                    self.files[name] = b""
                self.files[name] += self.chains[name].update(chunk)
                if not flags & rar5_writer.HFL_SPLIT_AFTER:
                    # Stored data is checked here; compressed data only names the entry.
                    if (compression >> 7) & 7 == 0:
                        self.files[name] = self.files[name][:size]
                        self.crcs[name] = crc
            elif kind == rar5_writer.HEAD_END:
                end_flags, p = read_vint(body, p)
                more = bool(end_flags & rar5_writer.END_MORE_VOLUMES)
        return more


def read_set(volumes, password):
    reader = Reader(password)
    for number, data in enumerate(volumes):
        more = reader.volume(data)
        assert more == (number + 1 < len(volumes)), number
    for name, crc in reader.crcs.items():
        assert zlib.crc32(reader.files[name]) == crc, name
    return reader.files


class Rar5WriterTest(unittest.TestCase):
    def test_key_derivation_matches_the_rar_program(self):
        with open(FIXTURE, "rb") as f:
            data = f.read()
        files = read_set([data], "password")
        self.assertEqual(sorted(files), ["a.txt", "b.txt", "c.txt", "d.txt"])
        with self.assertRaisesRegex(ValueError, "wrong password"):
            read_set([data], "passw0rd")

    def test_volume_sets_read_back(self):
        entries = [("Game", None), ("Game/cfg.ini", b"[game]\r\nmain=a.exe\r\n"),
                   ("Game/big.dat", bytes(range(256)) * 40), ("empty.txt", b""), ("odd.bin", b"x" * 33)]
        for volume_size in (None, 16, 100, 4096):
            with self.subTest(volume_size=volume_size):
                volumes = rar5_writer.write_volumes(entries, "pw", volume_size, log2_rounds=4)
                if volume_size == 100:
                    self.assertGreater(len(volumes), 10)
                self.assertEqual(read_set(volumes, "pw"), dict(entries))
                with self.assertRaisesRegex(ValueError, "wrong password"):
                    read_set(volumes, "other")

    def test_seeded_sets_repeat_and_others_do_not(self):
        def write(seed):
            return rar5_writer.write_volumes([("a", b"a" * 50)], "pw", 32, log2_rounds=4,
                                             random_bytes=rar5_writer.seeded_bytes(seed))
        self.assertEqual(write(b"x"), write(b"x"))
        self.assertNotEqual(write(b"x"), write(b"y"))
        self.assertNotEqual(rar5_writer.write_volumes([("a", b"a")], "pw", log2_rounds=4),
                            rar5_writer.write_volumes([("a", b"a")], "pw", log2_rounds=4))

    def test_demo_packages_open_with_the_archive_password(self):
        packages = {
            2001: [os.path.join(DEMO_FILES, "2001.rar")],
            3001: [os.path.join(DEMO_FILES, "3001", "3001.vol%d.rar" % k) for k in (1, 2, 3)],
            3002: [os.path.join(DEMO_FILES, "3002.rar")],
        }
        for game, paths in packages.items():
            with self.subTest(game=game):
                volumes = []
                for path in paths:
                    with open(path, "rb") as f:
                        volumes.append(f.read())
                files = read_set(volumes, DEMO_PASSWORD)
                self.assertIn(b"[game]", files["cfg.ini"])
                self.assertIn("preview.jpg", files)


if __name__ == "__main__":
    unittest.main()
