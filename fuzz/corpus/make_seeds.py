#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets (run from any folder;
the files land beside this script). kxf files follow plugins/kxf/README.md."""
import base64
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


def growing(frames, streams, capacity=512):
    """A kxf file still being written: a version-2 header, the journal of
    32-byte entries at 64 (capacity bytes), the data behind it."""
    journal = b""
    data = bytearray()
    start = 64 + capacity
    total, count = 0, 0
    for f, objects in enumerate(frames):
        for stream, payload in objects:
            journal += struct.pack("<QIIIIII", start + len(data), stream, len(payload), f,
                                   zlib.crc32(payload), f, 0)
            data += payload
            total += len(payload)
            count += 1
    avg = total // count if count else 0
    head = struct.pack("<IHHIIIIQQII", 0x3146584B, 2, 64, streams, avg, len(frames), count, 64,
                       capacity, 2, zlib.crc32(journal)) + b"\0" * 12
    head += struct.pack("<I", zlib.crc32(head))
    return head + journal + b"\0" * (capacity - len(journal)) + bytes(data)


def wav(tag=1, channels=2, bits=16, frames=300, form=b"RIFF", data_size=None, before=b"",
        extensible=None, ds64=False, after=b""):
    """A WAV file as plugins/wave/README.md reads it; extensible: the sub-format tag."""
    align = channels * ((bits + 7) // 8)
    body = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, 8000, 8000 * align,
                       align, bits)
    if extensible:
        body += struct.pack("<HHI", 22, bits, 3) + struct.pack("<H", extensible)
        body += bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    samples = bytes((i * 7) & 0xFF for i in range(frames * align))
    size = len(samples) if data_size is None else data_size
    chunks = b""
    if ds64:
        chunks += b"ds64" + struct.pack("<IQQQI", 28, 0, len(samples), frames, 0)
    chunks += before + b"fmt " + struct.pack("<I", len(body)) + body
    chunks += b"data" + struct.pack("<I", size) + samples + after
    return form + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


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
    # Files still being written, for the reader only: a ring asked for frames
    # past those published would wait for the follow time-out.
    write("kxf_read", "growing", growing(three, 3))
    write("kxf_read", "growing-empty", growing([], 2))
    # A growing header counting 89 million frames in a file of 72 bytes: the
    # reader must refuse it before it builds the frame table.
    write("kxf_read", "growing-frames-beyond-the-file", base64.b64decode(
        "S1hGMQIAQAACAAAAU1VVVVVVVQUAAAAAQAAAAAAAAAAAPVYAAAAAAAIAAAAAAAAAAAAAAAAAAAAAAAAA"
        "AAAAAAAAAIODgwAA"))
    # WAV files of the wave reader (wave_read_fuzz.cpp).
    waves = {
        "pcm-s16": wav(),
        "pcm-u8-odd": wav(channels=1, bits=8, frames=301, after=b"\0"),
        "float": wav(tag=3, bits=32, frames=50),
        "extensible-s24": wav(channels=6, bits=24, frames=40, extensible=1),
        "extensible-float-frames-7": wav(bits=32, frames=60, extensible=3) + bytes([0x87]),
        "rf64": wav(form=b"RF64", ds64=True, data_size=0xFFFFFFFF),
        "data-size-0": wav(data_size=0),
        "odd-chunk": wav(before=b"LIST" + struct.pack("<I", 3) + b"abc\0"),
    }
    for name, blob in waves.items():
        write("wave_read", name, blob)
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
