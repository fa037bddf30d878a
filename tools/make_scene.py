"""Writes the demo's sample scene as DIR/0000.png, DIR/0001.png, ...

640x480 frames with a little sensor noise: a still background (two pairs
that must not alarm), a dark square that moves across it (three pairs that
must), then the square standing still (two pairs that must not).
Usage: make_scene.py DIR
"""

import os
import sys

from PIL import Image, ImageChops, ImageDraw

WIDTH, HEIGHT = 640, 480
SQUARE = 160
STEP = 80
# Square position of each frame: None before it comes in.
POSITIONS = [None] * 4 + [100 + STEP * i for i in range(6)] + [100 + STEP * 5] * 4
MOVING_PAIRS = 3


def background():
    image = Image.new("RGB", (WIDTH, HEIGHT))
    draw = ImageDraw.Draw(image)
    for y in range(0, HEIGHT, 8):
        draw.rectangle([0, y, WIDTH, y + 7], fill=(150 + y // 8, 160, 170 - y // 16))
    draw.rectangle([40, 300, 200, 460], fill=(90, 70, 50))
    draw.ellipse([420, 40, 560, 180], fill=(230, 220, 120))
    return image


def frame(still, x):
    image = still.copy()
    if x is not None:
        ImageDraw.Draw(image).rectangle([x, 160, x + SQUARE, 160 + SQUARE], fill=(30, 40, 60))
    noise = Image.effect_noise((WIDTH, HEIGHT), 2).convert("RGB")
    return ImageChops.add(image, noise, 1.0, -128)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    still = background()
    for i, x in enumerate(POSITIONS):
        frame(still, x).save(os.path.join(out, "%04d.png" % i))
    print("scene: %d frames in %s, %d pairs, %d of them with motion"
          % (len(POSITIONS), out, len(POSITIONS) // 2, MOVING_PAIRS))


if __name__ == "__main__":
    main()
