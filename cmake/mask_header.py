"""Reads the mask image of CCTV_MASK (PNG or PGM; white is watched, black is
not, a grey of half or more counts as white) and writes it as a C++ header:
its size and one bit per pixel, rows from the top, each row whole bytes,
the leftmost pixel in the highest bit.
Usage: mask_header.py IMAGE HEADER
On an image it cannot read, or one that watches nothing, it prints why on
one line and exits with 1; the header is then not written.
"""

import struct
import sys
import zlib

# The largest mask read: the largest frame of a webcam, 3840x2160 (4K), a
# side of up to 8192. A header that declares more is refused before any of
# its picture is read.
PIXELS_MAX = 3840 * 2160
SIDE_MAX = 8192


class Refused(Exception):
    pass


def check_size(width, height):
    if width > SIDE_MAX or height > SIDE_MAX or width * height > PIXELS_MAX:
        raise Refused("it declares %dx%d pixels, more than the largest mask read (%d pixels, "
                      "a side of at most %d)" % (width, height, PIXELS_MAX, SIDE_MAX))


def read_pgm(data):
    """The grey levels of a PGM (P5 or P2) and its largest level."""
    fields, at = [], 2
    while len(fields) < 3:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.find(b"\n", at)
            if at == -1:
                raise Refused("its PGM header is cut short")
            continue
        start = at
        while at < len(data) and not data[at:at + 1].isspace():
            at += 1
        if start == at:
            raise Refused("its PGM header is cut short")
        fields.append(data[start:at])
    try:
        width, height, top = (int(f) for f in fields)
    except ValueError:
        raise Refused("its PGM header is not three numbers")
    if width <= 0 or height <= 0 or not 0 < top < 65536:
        raise Refused("its PGM header gives a size or largest level that cannot be")
    check_size(width, height)
    if data[:2] == b"P2":
        try:
            values = [int(v) for v in data[at:].split()]
        except ValueError:
            raise Refused("its PGM levels are not numbers")
    else:
        at += 1
        size = 2 if top > 255 else 1
        body = data[at:at + width * height * size]
        if len(body) < width * height * size:
            raise Refused("its PGM picture is cut short")
        values = list(body) if size == 1 else list(struct.unpack(">%dH" % (width * height), body))
    if len(values) < width * height:
        raise Refused("its PGM picture is cut short")
    return width, height, [values[y * width:(y + 1) * width] for y in range(height)], top


def unfilter(rows, stride, bpp):
    """PNG's five filters undone, row by row."""
    out, prior = [], bytearray(stride)
    for kind, row in rows:
        line = bytearray(row)
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind != 0:
                raise Refused("its PNG picture data is broken")
        out.append(line)
        prior = line
    return out


def read_png(data):
    """The grey levels of a PNG (colours as the mean of red, green and
    blue; alpha left aside) and its largest level."""
    at, chunks = 8, {}
    idat = b""
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) < length:
            raise Refused("its PNG data is cut short")
        if kind == b"IDAT":
            idat += body
        else:
            chunks.setdefault(kind, body)
        at += 12 + length
        if kind == b"IEND":
            break
    if b"IHDR" not in chunks or len(chunks[b"IHDR"]) < 13:
        raise Refused("it has no PNG header")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"][:13])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if channels is None or depth not in (1, 2, 4, 8, 16) or width == 0 or height == 0:
        raise Refused("its PNG header gives a kind of picture that cannot be")
    if interlace:
        raise Refused("it is an interlaced PNG: save it without interlacing")
    check_size(width, height)
    bits = depth * channels
    stride = (width * bits + 7) // 8
    bpp = max(1, bits // 8)
    # No more than its size takes is inflated: the rest would be no picture.
    try:
        raw = zlib.decompressobj().decompress(idat, height * (stride + 1))
    except zlib.error:
        raise Refused("its PNG picture data is broken")
    if len(raw) < height * (stride + 1):
        raise Refused("its PNG picture is cut short")
    lines = unfilter([(raw[y * (stride + 1)], raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
                      for y in range(height)], stride, bpp)
    palette = chunks.get(b"PLTE", b"")
    top = 255 if colour == 3 else (1 << depth) - 1
    rows = []
    for line in lines:
        if depth < 8:
            samples = [line[i * depth // 8] >> (8 - depth - i * depth % 8) & ((1 << depth) - 1)
                       for i in range(width * channels)]
        elif depth == 8:
            samples = list(line)
        else:
            samples = list(struct.unpack(">%dH" % (width * channels), bytes(line)))
        row = []
        for x in range(width):
            pixel = samples[x * channels:(x + 1) * channels]
            if colour == 3:
                entry = palette[pixel[0] * 3:pixel[0] * 3 + 3]
                if len(entry) < 3:
                    raise Refused("its PNG palette lacks a colour it uses")
                row.append(sum(entry) / 3)
            elif colour in (2, 6):
                row.append(sum(pixel[:3]) / 3)
            else:
                row.append(pixel[0])
        rows.append(row)
    return width, height, rows, top


def main(image, header):
    try:
        with open(image, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refused("it cannot be read: %s" % e.strerror)
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        width, height, rows, top = read_png(data)
    elif data[:2] in (b"P5", b"P2"):
        width, height, rows, top = read_pgm(data)
    else:
        raise Refused("it is neither a PNG nor a PGM image")
    watched = 0
    out = bytearray()
    for row in rows:
        line = bytearray((width + 7) // 8)
        for x, level in enumerate(row):
            if 2 * level >= top:
                line[x // 8] |= 0x80 >> x % 8
                watched += 1
        out += line
    if watched == 0:
        raise Refused("it watches nothing: white marks the pixels watched, black those left out")
    text = ["// The mask of the pixels watched, from %s: written at configure." % image.replace("\n", " "),
            "#pragma once", "",
            "constexpr int mask_width = %d;" % width,
            "constexpr int mask_height = %d;" % height,
            "constexpr unsigned char mask_bits[] = {"]
    for i in range(0, len(out), 16):
        text.append("    " + " ".join("0x%02x," % b for b in out[i:i + 16]))
    text.append("};")
    with open(header, "w") as f:
        f.write("\n".join(text) + "\n")
    print("%dx%d, %.1f %% of it watched" % (width, height, 100.0 * watched / (width * height)))


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2])
    except Refused as e:
        print(str(e))
        sys.exit(1)
    except MemoryError:
        print("it takes more memory to read than this machine gives")
        sys.exit(1)
