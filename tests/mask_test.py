"""The mask of CCTV_MASK as configure reads it: PNG of each kind and depth,
and PGM, give the bits that the image's own grey levels give (a level of
half the largest or more is watched).
Usage: mask_test.py SOURCE_DIR
"""

import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from PIL import Image

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else "."
TOOL = os.path.join(SOURCE, "cmake", "mask_header.py")
# Odd sizes: rows that end inside a byte, and within the PNG filters' reach.
SIZE = (13, 7)


def read_header(path):
    with open(path) as f:
        text = f.read()
    width = int(re.search(r"mask_width = (\d+);", text).group(1))
    height = int(re.search(r"mask_height = (\d+);", text).group(1))
    data = bytes(int(b, 16) for b in re.findall(r"0x([0-9a-f]{2}),", text))
    row = (width + 7) // 8
    return width, height, [[data[y * row + x // 8] >> (7 - x % 8) & 1 for x in range(width)]
                           for y in range(height)]


def expected_bits(image, top):
    """What the image watches, from its levels as PIL reads them."""
    bits = []
    for y in range(image.height):
        row = []
        for x in range(image.width):
            pixel = image.getpixel((x, y))
            if image.mode == "P":
                palette = image.getpalette()
                level = sum(palette[pixel * 3:pixel * 3 + 3]) / 3
            elif image.mode in ("RGB", "RGBA"):
                level = sum(pixel[:3]) / 3
            elif image.mode == "LA":
                level = pixel[0]
            else:
                level = pixel
            row.append(1 if 2 * level >= top else 0)
        bits.append(row)
    return bits


def random_image(mode, seed):
    rng = random.Random(seed)
    image = Image.new(mode, SIZE)
    for y in range(SIZE[1]):
        for x in range(SIZE[0]):
            if mode == "1":
                value = rng.choice((0, 255))
            elif mode in ("L", "P"):
                value = rng.randrange(256)
            elif mode == "I;16":
                value = rng.randrange(65536)
            elif mode == "LA":
                value = (rng.randrange(256), rng.randrange(256))
            else:
                value = tuple(rng.randrange(256) for _ in mode)
            image.putpixel((x, y), value)
    if mode == "P":
        image.putpalette([rng.randrange(256) for _ in range(768)])
    # A watched pixel at least, whatever the draw.
    image.putpixel((0, 0), {"1": 255, "L": 255, "P": 0, "I;16": 65535, "LA": (255, 255)}.get(
        mode, (255,) * len(mode)))
    if mode == "P":
        image.putpalette([255, 255, 255] + image.getpalette()[3:])
    return image


class Mask(unittest.TestCase):
    def run_tool(self, path):
        header = path + ".h"
        result = subprocess.run([sys.executable, TOOL, path, header], capture_output=True,
                                text=True, timeout=60)
        return result, header

    def check(self, path, image, top):
        result, header = self.run_tool(path)
        self.assertEqual(result.returncode, 0, result.stdout)
        width, height, bits = read_header(header)
        self.assertEqual((width, height), image.size)
        self.assertEqual(bits, expected_bits(image, top))

    def test_png_of_each_kind(self):
        kinds = [("1", 255), ("L", 255), ("P", 255), ("RGB", 255), ("RGBA", 255), ("LA", 255),
                 ("I;16", 65535)]
        with tempfile.TemporaryDirectory() as folder:
            for seed, (mode, top) in enumerate(kinds):
                with self.subTest(mode=mode):
                    image = random_image(mode, seed)
                    path = os.path.join(folder, "%d.png" % seed)
                    image.save(path)
                    self.check(path, image, top)
            with self.subTest(mode="P, 4 bits"):
                image = random_image("P", 9).point(lambda v: v % 16)
                image.putpalette(random_image("P", 9).getpalette())
                path = os.path.join(folder, "4-bit.png")
                image.save(path, bits=4)
                with open(path, "rb") as f:
                    self.assertEqual(f.read()[24], 4, "PIL wrote another depth")
                self.check(path, image, 255)

    def test_pgm_binary_and_plain(self):
        image = random_image("L", 7)
        levels = [image.getpixel((x, y)) for y in range(SIZE[1]) for x in range(SIZE[0])]
        with tempfile.TemporaryDirectory() as folder:
            binary = os.path.join(folder, "binary.pgm")
            image.save(binary)
            plain = os.path.join(folder, "plain.pgm")
            with open(plain, "w") as f:
                f.write("P2\n# a comment\n%d %d\n255\n%s\n" % (SIZE + (" ".join(map(str, levels)),)))
            for path in (binary, plain):
                with self.subTest(path=os.path.basename(path)):
                    self.check(path, image, 255)

    def test_interlaced_png_is_refused(self):
        # Only the header matters: the tool reads no further.
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 0, 0, 0, 1)) +
               chunk(b"IDAT", zlib.compress(bytes(8 * 9))) + chunk(b"IEND", b""))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "interlaced.png")
            with open(path, "wb") as f:
                f.write(png)
            result, header = self.run_tool(path)
            self.assertEqual(result.returncode, 1)
            self.assertIn("interlaced", result.stdout)
            self.assertFalse(os.path.exists(header))

    def test_a_declared_size_beyond_the_largest_mask_is_refused(self):
        # A PNG of 40000x40000 (1 bit a pixel, its data 200 MB inflated,
        # 0.2 MB as stored) and a PGM header of the same: each refused from
        # its header, with the reason and no traceback.
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        side = 40000
        deflate = zlib.compressobj(9)
        row = bytes(1 + side // 8)
        idat = b"".join(deflate.compress(row) for _ in range(side)) + deflate.flush()
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
               chunk(b"IDAT", idat) + chunk(b"IEND", b""))
        pgm = b"P5 %d %d 255\n" % (side, side) + bytes(1000)
        with tempfile.TemporaryDirectory() as folder:
            for name, data in (("huge.png", png), ("huge.pgm", pgm)):
                with self.subTest(name):
                    path = os.path.join(folder, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    result, header = self.run_tool(path)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, "it declares 40000x40000 pixels, more than the "
                                     "largest mask read (8294400 pixels, a side of at most 8192)\n")
                    self.assertEqual(result.stderr, "")
                    self.assertFalse(os.path.exists(header))

    def test_picture_data_longer_than_its_size_is_not_inflated(self):
        # 8x8 declared, 100 MB of picture data: only what 8x8 takes is read.
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        deflate = zlib.compressobj(9)
        idat = deflate.compress(b"\x00" + b"\xff" * 8) + b"".join(
            deflate.compress(bytes(1 << 20)) for _ in range(100)) + deflate.flush()
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 1, 8, 0, 0, 0, 0)) +
               chunk(b"IDAT", idat) + chunk(b"IEND", b""))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "long.png")
            with open(path, "wb") as f:
                f.write(png)
            result, header = self.run_tool(path)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(result.stdout, "8x1, 100.0 % of it watched\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
