"""DES-CBC of the API's "data" texts: the bytes padded to the next multiple of
8 above their length with 1 to 8 bytes that each hold the number of padding
bytes, enciphered with one 8-byte key and initialisation vector, and written
as upper-case hexadecimal.

Single DES is triple DES with the same key three times; Debian's
python3-cryptography offers it that way.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK = 8


def _cipher(key, iv):
    if len(key) != BLOCK or len(iv) != BLOCK:
        raise ValueError("DES key and IV are 8 bytes")
    return Cipher(algorithms.TripleDES(key * 3), modes.CBC(iv))


def encrypt(plain, key, iv):
    """Upper-case hexadecimal cipher text of the bytes `plain`."""
    pad = BLOCK - len(plain) % BLOCK
    enc = _cipher(key, iv).encryptor()
    return (enc.update(plain + bytes([pad]) * pad) + enc.finalize()).hex().upper()


def decrypt(hex_text, key, iv):
    """The plain bytes, or None when the text is not whole hexadecimal blocks
    or its padding count is not 1 to 8."""
    try:
        data = bytes.fromhex(hex_text)
    except ValueError:
        return None
    if not data or len(data) % BLOCK:
        return None
    dec = _cipher(key, iv).decryptor()
    plain = dec.update(data) + dec.finalize()
    pad = plain[-1]
    if pad < 1 or pad > BLOCK:
        return None
    return plain[:-pad]
