"""The wire peer's own checksums and layouts against the published check values and fixed bytes.

The trading tests show that the peer and the engine agree; these show that
what they agree on is the format itself.
"""

import struct
import unittest

import wire_peer as w

DIGEST = bytes(range(16))


class Checksums(unittest.TestCase):
    def test_check_values(self):
        self.assertEqual(w.crc32(b"123456789"), 0x340BC6D9)
        self.assertEqual(w.crc32(b""), 0xFFFFFFFF)
        self.assertEqual(w.crc16(b"123456789"), 0x6F91)
        self.assertEqual(w.CRC16_TABLE[1], 0x1189)

    def test_scheme2_key_stream_is_the_crc_table_little_endian(self):
        self.assertEqual(len(w.KEY_STREAM), 1024)
        self.assertEqual(w.KEY_STREAM[4:8], bytes([0x96, 0x30, 0x07, 0x77]))  # entry 1: 77073096
        # The key is taken from (CRC + position) mod 1024: a CRC of 1023 wraps after one byte.
        self.assertEqual(w.scheme2(b"\0\0", 1023), bytes([w.KEY_STREAM[1023], w.KEY_STREAM[0]]))

    def test_packets_are_checked(self):
        for kind in (w.KIND_SCHEME1, w.KIND_SCHEME2):
            with self.subTest(kind=kind):
                packet = w.build_packet(kind, 7, 9, b"\x32\x00abc")
                self.assertEqual(w.parse_packet(packet), (kind, 7, 9, b"\x32\x00abc"))
                damaged = packet[:-1] + bytes([packet[-1] ^ 1])
                self.assertIsNone(w.parse_packet(damaged))
        # Kind 100: the ids and both marker bytes are scrambled with the key.
        packet = w.build_packet(w.KIND_SCHEME1, 1, 2, b"")
        self.assertEqual(packet[3:], bytes(a ^ b for a, b in zip(b"\1\0\0\0\2\0\0\0\1\1", w.PACKET_KEY)))


class Layouts(unittest.TestCase):
    def test_block_request(self):
        self.assertEqual(w.block_request(DIGEST, 0x01020304, 5, [2, -1]),
                         b"\x34\x00" + DIGEST + b"\x04\x03\x02\x01\x05\x02" + b"\x02\0\0\0" + b"\xff\xff\xff\xff")

    def test_udp_block_datagram(self):
        datagram = w.block_datagram(DIGEST, 3, 4, 2, b"xy")
        rest = DIGEST + b"\x03\0\0\0" + b"\x04" + b"\x02\0\0\0" + b"\x02\0" + b"xy"
        self.assertEqual(datagram, b"\x32" + struct.pack("<I", w.crc32(rest)) + rest)
        self.assertEqual(w.parse_block_packet(datagram, tcp=False), (DIGEST, 3, 4, [(2, b"xy")]))

    def test_tcp_block_message_and_frame(self):
        message = w.block_message_tcp(DIGEST, 3, 4, [(0, b"a"), (1, b"bc")])
        # Count of entries at 26, their total length at 30, then index, length, bytes.
        self.assertEqual(message[26:], b"\x02\0\0\0" + b"\x0f\0" + b"\0\0\0\0\x01\0a" + b"\x01\0\0\0\x02\0bc")
        framed = w.frame(w.FRAME_BLOCK, message)
        self.assertEqual(framed[:10], b"\x32\x00" + struct.pack("<I", len(message)) + b"\0\0\0\0")
        self.assertEqual(w.unframe(framed), (w.FRAME_BLOCK, message))
        with self.assertRaises(ValueError):
            w.unframe(framed + b"!")  # the length field no longer matches


if __name__ == "__main__":
    unittest.main()
