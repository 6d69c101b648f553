#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets (run from any folder;
the files land beside this script). kxf files follow plugins/kxf/README.md."""
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def kxf(frames, streams, pad=0, flags=1, average=None, reserved=b"\0" * 12):
    """frames: a list of frames, each a list of (stream, bytes)."""
    data = bytearray(b"\0" * 64)
    table, entries, total, count = [], [], 0, 0
    for f, objects in enumerate(frames):
        table.append(count)
        for stream, payload in objects:
            entries.append(struct.pack("<QIIII", len(data), stream, len(payload), f, zlib.crc32(payload)))
            data += payload
            total += len(payload)
            count += 1
    index = b"".join(struct.pack("<I", t) for t in table) + b"".join(entries)
    position = len(data)
    avg = (total // count if count else 0) if average is None else average
    head = struct.pack("<IHHIIIIQQII", 0x3146584B, 1, 64, streams, avg, len(frames), count,
                       position, len(index), flags, zlib.crc32(index)) + reserved
    head += struct.pack("<I", zlib.crc32(head))
    data[0:64] = head
    return bytes(data) + index + b"\0" * pad


def payload(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def write(folder, name, blob):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(blob)


def main():
    rng = random.Random(20261218)
    three = [[(f % 3, payload(rng, 40 + 13 * f)), ((f + 1) % 3, payload(rng, 9))] for f in range(6)]
    files = {
        "three-streams": kxf(three, 3),
        "empty-frames": kxf([[], [(0, payload(rng, 100))], [], [(1, payload(rng, 7))]], 2),
        "full-frame": kxf([[(i % 10, payload(rng, 5 + i)) for i in range(39)]], 10),
        "no-objects": kxf([], 1),
        "block-padded": kxf([[(0, payload(rng, 300))], [(0, payload(rng, 200))]], 1, pad=700),
        "wrong-average": kxf(three, 3, average=0xFFFFFFFF),
        "unknown-flag": kxf(three, 3, flags=3),
        "unfinished": kxf(three, 3, flags=0),
    }
    for folder in ("kxf_read", "ring_read"):
        for name, blob in files.items():
            write(folder, name, blob)
    # Scripts of the writer's round trip (kxf_write_fuzz.cpp reads them).
    scripts = {
        "plain-sequential": bytes([0x00]) + bytes([0x09, 0x01, 0x20, 0x00, 0x11, 0x02, 0x10, 0x01]) * 6,
        "ring-three-streams": bytes([0x07]) + bytes([0x19, 0x00, 0x40, 0x00, 0x01, 0x30, 0x00, 0x02, 0x50, 0x00]) * 5,
        "refusals": bytes([0x00, 0x09, 0x0C, 0x10, 0x00, 0x08, 0xC0, 0x05, 0x00, 0x0B, 0x00,
                           0x09, 0xD1, 0x10, 0x00, 0x0B, 0x02, 0x0B, 0x03, 0x09, 0x00, 0x00, 0x00]),
        "big-skips": bytes([0x00, 0x0B, 0x00, 0x01, 0x10, 0x00, 0x0B, 0x01, 0x01, 0x10, 0x00, 0x09, 0x00, 0x05, 0x00]),
    }
    for name, blob in scripts.items():
        write("kxf_write", name, blob)
    # Scripts of the adaptor against its model (adaptor_fuzz.cpp): a combo
    # byte (boundaries, mode, flags), the initial size, then steps of an op
    # byte, a length, a memory offset and (for seeks) a target.
    for combo in (0, 2, 3, 7, 14, 27, 39, 51, 62, 71):
        steps = bytearray([combo, 0x00, 0x08])
        for k in range(24):
            steps += bytes([rng.randrange(256), rng.randrange(256), rng.randrange(256),
                            rng.randrange(256), rng.randrange(256), rng.randrange(256),
                            rng.randrange(256)])
        write("adaptor", "combo-%d" % combo, bytes(steps))


if __name__ == "__main__":
    main()
