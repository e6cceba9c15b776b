#!/usr/bin/env python3
"""Writes the map file of a linked x86_64 ELF program.

The map lists the program's code sections as segments and the symbols in
them as publics, in the form the crash report's map reader takes
(Common/uQXMapFileParser): hexadecimal fields of at most 32 bits, a public's
offset followed by seven blanks and its name. Every address in it is an
offset from the program's image base, the load address of its file's first
byte, so that the address of a running copy (position-independent or not)
is looked up as its distance from the base at which it was loaded.

    lodra_map_file.py [--nm NM] PROGRAM MAPFILE
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

PT_LOAD = 1
SHF_EXECINSTR = 0x4
SHT_NOBITS = 8
MAX_FIELD = 0xFFFFFFFF


class ElfError(Exception):
    pass


def read_elf(path):
    """The image base, the code sections (name, start, size) and the entry point."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] != b'\x7fELF':
        raise ElfError('%s is not an ELF file' % path)
    if data[4] != 2 or data[5] != 1:
        raise ElfError('%s is not a 64-bit little-endian ELF file' % path)
    (e_entry, e_phoff, e_shoff) = struct.unpack_from('<QQQ', data, 0x18)
    (e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from('<HHHHH', data, 0x36)

    loads = []
    for i in range(e_phnum):
        p_type, _flags, p_offset, p_vaddr = struct.unpack_from('<IIQQ', data, e_phoff + i * e_phentsize)
        if p_type == PT_LOAD:
            loads.append((p_vaddr, p_offset))
    if not loads:
        raise ElfError('%s has no loadable segment' % path)
    # The loader maps the file's first byte at the base: where the lowest
    # segment lies, less its place in the file.
    vaddr, offset = min(loads)
    base = vaddr - offset

    sections = []
    headers = [struct.unpack_from('<IIQQQQ', data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    if e_shstrndx < len(headers):
        names_at = headers[e_shstrndx][4]
        for sh_name, sh_type, sh_flags, sh_addr, _sh_offset, sh_size in headers:
            if not sh_flags & SHF_EXECINSTR or sh_type == SHT_NOBITS or sh_size == 0:
                continue
            end = data.index(b'\0', names_at + sh_name)
            name = data[names_at + sh_name:end].decode('ascii', 'replace') or '.code'
            sections.append((name, sh_addr - base, sh_size))
    return base, sections, e_entry - base


def read_symbols(nm, path, base):
    """(offset from the base, demangled name) of the defined symbols, by address."""
    result = subprocess.run([nm, '-C', '--defined-only', '-n', path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        # A stripped program has no symbols; its map has segments only.
        if 'no symbols' in result.stderr:
            return []
        raise ElfError('%s failed on %s: %s' % (nm, path, result.stderr.strip()))
    symbols = []
    for line in result.stdout.splitlines():
        parts = line.split(' ', 2)
        if len(parts) != 3 or parts[1] in ('a', 'A', 'U'):
            continue
        try:
            address = int(parts[0], 16)
        except ValueError:
            continue
        name = parts[2].strip()
        if name:
            symbols.append((address - base, name))
    return symbols


def map_text(sections, symbols, entry):
    lines = ['', ' Start         Length     Name                   Class']
    numbered = []
    for number, (name, start, size) in enumerate(sections, 1):
        if start < 0 or start + size > MAX_FIELD:
            raise ElfError('section %s lies beyond the 32-bit offsets of the map' % name)
        numbered.append((number, start, size))
        lines.append(' %04X:%08X %08XH %-23s CODE' % (number, start, size, name))
    lines += ['', '', '  Address         Publics by Value', '']

    def place(offset):
        for number, start, size in numbered:
            if start <= offset < start + size:
                return number, offset - start
        return None

    for offset, name in symbols:
        where = place(offset)
        if where is not None:
            # Seven blanks end the offset: a name never holds that many in a row.
            lines.append(' %04X:%08X       %s' % (where[0], where[1], name.replace('       ', ' ')))
    entry_place = place(entry)
    if entry_place is not None:
        lines += ['', 'Program entry point at %04X:%08X' % entry_place]
    return '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description='Writes the map file of a linked ELF program.')
    parser.add_argument('--nm', default='nm', help='the nm program to read the symbols with')
    parser.add_argument('program')
    parser.add_argument('mapfile')
    args = parser.parse_args()
    try:
        base, sections, entry = read_elf(args.program)
        text = map_text(sections, read_symbols(args.nm, args.program, base), entry)
    except (OSError, ElfError, struct.error) as e:
        print('lodra_map_file: %s' % e, file=sys.stderr)
        return 1
    # Written beside and renamed, so that a reader never meets half a map.
    folder = os.path.dirname(os.path.abspath(args.mapfile))
    fd, temp = tempfile.mkstemp(dir=folder, prefix='.map-')
    try:
        with os.fdopen(fd, 'w', encoding='ascii', errors='replace') as out:
            out.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, args.mapfile)
    except OSError as e:
        os.unlink(temp)
        print('lodra_map_file: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
