#!/usr/bin/env python3
"""Draws ui/meadow.png, the Studio's background: a blue sky with a few soft
clouds over a rolling green meadow.

Standard library only (zlib and struct write the PNG). The picture is the
same on every run: all randomness comes from a fixed seed.

    python3 ui/make_meadow.py [OUTPUT]
"""
import math
import os
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 2172, 724


def mix(a, b, t):
    return a + (b - a) * t


def mix3(c1, c2, t):
    return (mix(c1[0], c2[0], t), mix(c1[1], c2[1], t), mix(c1[2], c2[2], t))


def smooth(t):
    t = min(1.0, max(0.0, t))
    return t * t * (3 - 2 * t)


class Noise1D:
    """Smooth value noise along one axis."""

    def __init__(self, rng, cells):
        self.values = [rng.random() for _ in range(cells + 2)]

    def at(self, x):
        i = int(x)
        f = smooth(x - i)
        return mix(self.values[i], self.values[i + 1], f)


def horizon_lines(rng):
    """The top edge of the far hills and of the near meadow, per column."""
    far_noise = Noise1D(rng, 12)
    near_noise = Noise1D(rng, 8)
    far, near = [], []
    for x in range(WIDTH):
        u = x / WIDTH
        far.append(HEIGHT * 0.56 - 38 * far_noise.at(u * 10) - 14 * math.sin(u * 7.1 + 0.6))
        near.append(HEIGHT * 0.66 - 30 * near_noise.at(u * 6) + 18 * math.sin(u * 4.3 + 2.0))
    return far, near


def cloud_field(rng):
    """Per pixel cloud cover in 0..1 for the sky rows, as a sparse dict of rows."""
    puffs = []
    # A few cloud banks, each a cluster of soft round puffs.
    for cx, cy, width in ((0.13, 0.16, 0.16), (0.46, 0.10, 0.2), (0.78, 0.22, 0.14), (0.95, 0.08, 0.08)):
        for _ in range(int(width * 90)):
            px = (cx + rng.uniform(-width / 2, width / 2)) * WIDTH
            # Flat bottoms: puffs rise above the bank's base line.
            py = (cy + rng.uniform(-0.05, 0.02)) * HEIGHT
            r = rng.uniform(22, 58) * (1.0 - abs(px / WIDTH - cx) / width)
            if r > 8:
                puffs.append((px, py, r))
    cover = {}
    for px, py, r in puffs:
        reach = int(r * 2.2)
        for y in range(max(0, int(py - reach)), min(HEIGHT, int(py + reach))):
            row = cover.setdefault(y, [0.0] * WIDTH)
            dy = (y - py) / r
            # Squash puffs a little so banks look wider than tall.
            for x in range(max(0, int(px - reach * 1.4)), min(WIDTH, int(px + reach * 1.4))):
                dx = (x - px) / (r * 1.4)
                d = dx * dx + dy * dy
                if d < 4.8:
                    row[x] += math.exp(-d * 1.6) * 0.55
    return cover


def draw():
    rng = random.Random(20261216)
    far, near = horizon_lines(rng)
    cover = cloud_field(rng)
    grass = Noise1D(rng, WIDTH // 3)
    patches = Noise1D(rng, 40)
    patch_row = [patches.at(x / WIDTH * 38) for x in range(WIDTH)]
    blade_row = [grass.at(x / 3.0) for x in range(WIDTH)]
    flowers = set()
    for _ in range(900):
        x = rng.randrange(WIDTH)
        y = rng.randrange(int(HEIGHT * 0.72), HEIGHT)
        flowers.add((x, y))

    sky_top, sky_low = (34, 98, 206), (158, 206, 246)
    far_top, far_low = (128, 190, 92), (92, 160, 66)
    near_top, near_low = (96, 172, 52), (44, 112, 30)

    rows = []
    for y in range(HEIGHT):
        line = bytearray(WIDTH * 3)
        sky = mix3(sky_top, sky_low, smooth(y / (HEIGHT * 0.62)))
        clouds = cover.get(y)
        for x in range(WIDTH):
            if y < far[x]:
                c = sky
                if clouds is not None and clouds[x] > 0.0:
                    a = min(1.0, clouds[x])
                    # Thick middles a touch greyer than the thin rims.
                    shade = 252 - 16 * smooth(a - 0.4)
                    c = mix3(c, (shade, shade, min(255, shade + 4)), a)
                # A soft haze just above the hills.
                haze = smooth(1 - (far[x] - y) / 60) * 0.35
                c = mix3(c, (214, 232, 244), haze)
            elif y < near[x]:
                t = (y - far[x]) / max(1.0, near[x] - far[x])
                c = mix3(far_top, far_low, t)
                c = mix3(c, (0, 0, 0), 0.06 * patch_row[x])
            else:
                t = (y - near[x]) / max(1.0, HEIGHT - near[x])
                c = mix3(near_top, near_low, smooth(t))
                # Grass: vertical strokes that grow with closeness.
                blade = blade_row[(x + int(1.5 * math.sin(y / 23.0 + x / 90.0)) + y // 40) % WIDTH]
                c = mix3(c, (24, 70, 18), (blade - 0.5) * (0.12 + 0.3 * t))
                c = mix3(c, (150, 200, 70), 0.1 * patch_row[x] * (1 - t))
                if (x, y) in flowers:
                    c = (250, 236, 120) if (x + y) % 3 else (255, 255, 255)
            i = 3 * x
            line[i] = max(0, min(255, int(c[0])))
            line[i + 1] = max(0, min(255, int(c[1])))
            line[i + 2] = max(0, min(255, int(c[2])))
        rows.append(bytes(line))
    return rows


def png(rows):
    raw = bytearray()
    previous = bytes(WIDTH * 3)
    for line in rows:
        # Filter "Up": the sky's smooth rows compress to almost nothing.
        raw.append(2)
        raw.extend(bytes((a - b) & 0xFF for a, b in zip(line, previous)))
        previous = line

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "meadow.png")
    data = png(draw())
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
