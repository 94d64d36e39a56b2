#!/usr/bin/env python3
"""Draws the app's icons (a lamplit cottage on the ledger's dark ground) as
PNG files into ui/public/icons: 192 and 512 pixels, and the 180-pixel
apple-touch icon. Run again only to change the drawing; the PNGs are kept
in the repository. Uses only the standard library."""

import struct
import sys
import zlib
from pathlib import Path

GROUND = (0x16, 0x15, 0x12)
AMBER = (0xD9, 0xA4, 0x41)
WINDOW = (0xF1, 0xE9, 0xD4)


def pixel(x: float, y: float):
    """The colour at (x, y) in a unit square; the drawing keeps inside the
    middle 60 percent so a maskable crop loses nothing."""
    # Roof: a triangle from (0.22, 0.48) to (0.78, 0.48) with its top at (0.5, 0.24).
    if 0.24 <= y <= 0.48:
        half = (y - 0.24) / 0.24 * 0.28
        if abs(x - 0.5) <= half:
            return AMBER
    # Walls, with a lit window and a door.
    if 0.28 <= x <= 0.72 and 0.48 <= y <= 0.76:
        if 0.34 <= x <= 0.46 and 0.54 <= y <= 0.64:
            return WINDOW
        if 0.54 <= x <= 0.64 and 0.6 <= y <= 0.76:
            return GROUND
        return AMBER
    return GROUND


def png(size: int) -> bytes:
    rows = bytearray()
    for j in range(size):
        rows.append(0)
        for i in range(size):
            rows.extend(pixel((i + 0.5) / size, (j + 0.5) / size))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "public" / "icons"
    out.mkdir(parents=True, exist_ok=True)
    for name, size in (("icon-192.png", 192), ("icon-512.png", 512), ("apple-touch-icon.png", 180)):
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
