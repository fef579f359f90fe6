#!/usr/bin/python3
"""Writes archives that must not unpack, one per case, into the folder given: escaping and
odd names, links, duplicate names, special files, damaged and truncated data, and zips whose
parts disagree. Usage: hostile-zips.py FOLDER"""

import io
import stat
import struct
import sys
import zipfile
import zlib
from pathlib import Path


def entry(z, name, data=b"", mode=None, method=zipfile.ZIP_STORED):
    info = zipfile.ZipInfo(name)
    info.compress_type = method
    if mode is not None:
        info.create_system = 3
        info.external_attr = mode << 16
    z.writestr(info, data)


def build(*entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for args in entries:
            entry(z, *args)
    return bytearray(buffer.getvalue())


def central(data):
    return data.index(b"PK\x01\x02")


def replace_all(data, old, new):
    return bytearray(bytes(data).replace(old, new))


def cases():
    ok = build(("a.txt", b"hello, world" * 10), ("b.txt", b"second"))
    yield "ParentName", build(("../evil.txt", b"x"))
    yield "NestedParentName", build(("a/../../evil.txt", b"x"))
    yield "AbsoluteName", build(("/tmp/evil.txt", b"x"))
    yield "DotName", build(("./a.txt", b"x"))
    yield "Backslashes", build(("..\\evil.txt", b"x"))
    yield "DuplicateFile", build(("same.txt", b"first"), ("same.txt", b"second"))
    yield "FileAndFolderOfOneName", build(("same", b"x"), ("same/", b"", stat.S_IFDIR | 0o755))
    yield "EscapingLink", build(("up", b"../../outside", stat.S_IFLNK | 0o777))
    yield "AbsoluteLink", build(("root", b"/etc", stat.S_IFLNK | 0o777))
    # A link inside, then a file meant to be written through it.
    yield "FileThroughALink", build(("sub/", b"", stat.S_IFDIR | 0o755), ("l", b"sub", stat.S_IFLNK | 0o777),
                                    ("l/x.txt", b"x"))
    yield "Fifo", build(("pipe", b"", stat.S_IFIFO | 0o644))
    yield "CharacterDevice", build(("null", b"", stat.S_IFCHR | 0o666))
    yield "NotAZip", bytearray(b"<html><body>Service unavailable</body></html>\n")
    yield "Truncated", ok[: len(ok) // 2]
    yield "DirectoryCut", ok[:-10]

    damaged = build(("a.txt", b"hello, world" * 10))
    damaged[30 + len("a.txt") + 3] ^= 0xFF
    yield "BadCrc", damaged

    deflated = build(("a.txt", bytes(range(256)) * 64, None, zipfile.ZIP_DEFLATED))
    deflated[30 + len("a.txt") + 2] ^= 0x55
    yield "DamagedDeflate", deflated

    # Bytes that belong to no entry, between the entries and the directory.
    gap = build(("a.txt", b"x"))
    at = central(gap)
    gap[at:at] = b"hidden"
    for offset in range(len(gap) - 22, -1, -1):
        if gap[offset:offset + 4] == b"PK\x05\x06":
            struct.pack_into("<I", gap, offset + 16, at + 6)
            break
    yield "BytesOutsideTheEntries", gap

    encrypted = build(("a.txt", b"x"))
    for signature, flags_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = encrypted.index(signature)
        struct.pack_into("<H", encrypted, at + flags_at, 1)
    yield "Encrypted", encrypted

    bzip = build(("a.txt", b"x"))
    for signature, method_at in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        at = bzip.index(signature)
        struct.pack_into("<H", bzip, at + method_at, 12)
    yield "UnknownMethod", bzip

    # The local header names another file than the directory does.
    renamed = build(("a.txt", b"x"))
    renamed[30:35] = b"b.txt"
    yield "LocalNameDiffers", renamed

    # The directory lists the same data twice under two names: overlapping entries.
    overlap = build(("a.txt", b"x" * 100))
    at = central(overlap)
    record = overlap[at:at + 46 + 5]
    record[46:51] = b"b.txt"
    end = overlap.index(b"PK\x05\x06")
    overlap[end:end] = record
    end += len(record)
    struct.pack_into("<HHI", overlap, end + 8, 2, 2, 2 * len(record))
    yield "OverlappingEntries", overlap

    # The directory announces fewer bytes than the deflate stream gives.
    longer = build(("a.txt", b"y" * 5000, None, zipfile.ZIP_DEFLATED))
    for signature, size_at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = longer.index(signature)
        struct.pack_into("<I", longer, at + size_at, 4000)
    yield "LongerThanAnnounced", longer

    # A second entry whose local header and data are there, but which the directory leaves out.
    unlisted = build(("a.txt", b"x"), ("b.txt", b"hidden"))
    second = unlisted.index(b"PK\x01\x02", central(unlisted) + 4)
    end = unlisted.index(b"PK\x05\x06")
    unlisted[second:end] = b""
    end = unlisted.index(b"PK\x05\x06")
    struct.pack_into("<HHI", unlisted, end + 8, 1, 1, end - central(unlisted))
    yield "EntryMissingFromTheDirectory", unlisted

    # Sizes after the data, as a streaming writer leaves them: data and descriptor agree, the
    # directory announces another size and CRC.
    payload = b"z" * 3000
    packed = zlib.compressobj(6, zlib.DEFLATED, -15)
    stream = packed.compress(payload) + packed.flush()
    name = b"a.txt"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 8, 8, 0, 0, 0, 0, 0, len(name), 0) + name
    descriptor = struct.pack("<IIII", 0x08074B50, zlib.crc32(payload), len(stream), len(payload))
    record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 8, 8, 0, 0, zlib.crc32(payload) ^ 1,
                         len(stream), len(payload) + 1, len(name), 0, 0, 0, 0, 0, 0) + name
    entries = local + stream + descriptor
    yield "DescriptorDisagreesWithTheDirectory", bytearray(
        entries + record + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(record), len(entries), 0))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in cases():
        (folder / (name + ".zip")).write_bytes(bytes(data))


if __name__ == "__main__":
    main()
