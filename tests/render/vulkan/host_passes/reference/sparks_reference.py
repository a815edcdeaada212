#!/usr/bin/env python3
"""Reference spark pool of the sprites pass, computed with NumPy from what its compute
shader must do.

The draw of the test: 200 sprites (six vertices each) whose records, list, materials and
camera follow the formulas below (the device test builds the same). Three runs at effect
times T0, T0 + 1/60 and T0 + 2/60: the first spawns nothing (no time step), the second
spawns from ring position 1024, the third moves those and spawns from 2048. Writes
sparks.bin into the folder given: the 16,384 sparks of 12 float32 each after the third run;
and lights.bin: the number of power lights of one run, then each light's 8 float32."""

import sys
from pathlib import Path

import numpy as np

F = np.float32
U = np.uint32
POOL = 16384
SPRITES = 200
PER_PARTICLE = 6
T0 = F(1.0)
STEP = F(1.0 / 60.0)
SUN = (F(1.0), F(0.8), F(0.6))
CLASSES = (1, 3, 4, 9)


def record(r):
    """Centre, half-axes, material, lit and glow of particle record r."""
    centre = (F(-300 + 3 * r), F(500 + r), F(-100 + 2 * r))
    ax = (F(4 + r % 5), F(0), F(0))
    ay = (F(0), F(0), F(3 + r % 3))
    material = r % 8
    lit = (F(0.1), F(0.1), F(0.1), F(0.9))
    glow = (F(4.0), F(2.0), F(0.5)) if r % 3 else (F(3.0), F(0.9), F(0.2))
    return centre, ax, ay, material, lit, glow


def material(m):
    """Kind and first art layer of material m."""
    return m % 4, 10 + m


def art_class(kind, layer):
    return CLASSES[layer % 4] if 10 <= layer < 18 else 0


def clip(p):
    # Columns (1, 0, 0, 0), (0, 0, 0.5, 1), (0, 1, 0, 0), 0: clip (x, z, y / 2, y).
    return np.array([p[0], p[2], F(0.5) * p[1], p[1]], F)


class Random:
    def __init__(self, state):
        self.state = int(state) & 0xFFFFFFFF

    def rand(self):
        self.state = (self.state * 0x2C9277B5 + 0xAC564B05) & 0xFFFFFFFF
        s = self.state
        w = (((s >> ((s >> 28) + 4)) ^ s) * 0x108EF2D9) & 0xFFFFFFFF
        return F(((w >> 22) ^ w) & 0xFFFFFF) * F(2.0**-24)

    def direction(self):
        z = F(F(2) * self.rand() - F(1))
        a = F(F(6.2831853) * self.rand())
        r = np.sqrt(max(F(0), F(F(1) - z * z)))
        return np.array([np.cos(a) * r, np.sin(a) * r, z], F)


def swirl(x, t):
    x = x.astype(np.float64)
    a = 0.021 * x + np.array([0, 0, -0.9 * t])
    b = 0.053 * x + np.array([1.3 * t, 0, -1.7 * t])
    first = np.array([np.sin(a[2]) + np.cos(a[1]), np.sin(a[0] + 1) + np.cos(1.1 * a[2]),
                      np.sin(0.9 * a[1]) + np.cos(a[0])])
    second = np.array([np.sin(1.2 * b[1]) - np.cos(b[2]), np.sin(b[2]) - np.cos(1.1 * b[0]),
                       np.sin(b[0]) - np.cos(b[1])])
    return first + 0.6 * second


def move(pool, time, dt):
    for i in range(POOL):
        s = pool[i]
        if s[3] <= 0:
            continue
        s[3] -= dt
        kind = np.floor(s[11])
        own = s[11] - kind
        v = s[4:7].astype(np.float64)
        drag = 0.0
        if kind == 0:
            wind = 70 * swirl(s[0:3] + 90 * own, float(time)) + np.array([0, 0, 95])
            push = 2.1 * (wind - v)
        elif kind == 1:
            push, drag = np.array([0, 0, -980.0]), 0.55
        elif kind == 2:
            push = 3.2 * (85 * swirl(1.7 * s[0:3] + 200 * own, 1.6 * float(time)) - v)
        else:
            push, drag = np.array([0, 0, -980.0]), 0.25
        v = (v + push * dt) * np.exp(-drag * dt)
        # The scene lies far behind every spark: nothing hits it.
        s[0:3] = s[0:3] + v * dt
        s[4:7] = v


def make(pool, base, seed, dt):
    count = min(SPRITES * PER_PARTICLE // PER_PARTICLE, 131072)
    for i in range(1024):
        slot = (base + i) % POOL
        if pool[slot][3] > 0:
            continue
        rng = Random((((i + 1) * 0x9E3779B1) & 0xFFFFFFFF) ^ ((seed * 26699) & 0xFFFFFFFF))
        rng.rand()
        if not F(F(i) + rng.rand()) < F(F(F(22) * F(count)) * dt):
            continue
        e = min(int(np.floor(F(rng.rand() * F(count)))), count - 1)
        r = SPRITES - 1 - e
        centre, ax, ay, m, lit, glow = record(r)
        kind, layer = material(m)
        art = art_class(kind, layer)
        if kind > 3 or art not in (1, 3, 4, 9):
            continue
        centre = np.array(centre, F)
        ax, ay = np.array(ax, F), np.array(ay, F)
        size = F(0.5) * (np.linalg.norm(ax) + np.linalg.norm(ay))
        c = clip(centre)
        if not (20 < c[3] < 7000 and 0.3 < size < 900):
            continue
        glow = np.array(glow, F)
        top = glow.max()
        bright = top * np.clip(lit[3], 0, 1)
        colour = glow / max(top, F(0.0001))
        if art == 1:
            if lit[3] < 0.12 or lit[2] < 0.9 * lit[0] or rng.rand() > 0.6:
                continue
            spark_kind = 3.0
            d = rng.direction()
            r0 = rng.rand()
            r1 = rng.rand()
            v = np.array([150, 150, 60], F) * d * r0 + np.array([0, 0, 120 + 240 * r1], F)
            life = 0.45 + 0.5 * rng.rand()
            colour = np.array(SUN, F)
        else:
            hot = colour[0] > 0.99 and 0.25 < colour[1] < 0.97 and colour[2] < colour[1]
            often = 0.16 if art == 3 else 0.05 if art == 9 else 0.12 if hot else 0.02
            if bright < 0.5 or top < 2 * max(lit[0:3]) or \
                    rng.rand() > F(often) * np.clip(F(0.45) * bright, 0.2, 1.0):
                continue
            if art == 3:
                spark_kind = 0.0
                d = rng.direction()
                v = 70 * d + np.array([0, 0, 70 + 110 * rng.rand()])
                r0 = rng.rand()
                r1 = rng.rand()
                life = 0.7 + 1.6 * r0 * r1
            elif art == 4:
                spark_kind = 1.0 if hot else 2.0
                d = rng.direction()
                r0 = rng.rand()
                r1 = rng.rand()
                v = d * (90 + 420 * r0 * r1) + np.array([0, 0, 110])
                life = 0.35 + 0.8 * rng.rand()
            else:
                spark_kind = 2.0
                d = rng.direction()
                v = d * (20 + 90 * rng.rand())
                life = 0.3 + 0.5 * rng.rand()
        radius = 0.75 * np.sqrt(float(rng.rand()))
        a = 6.2831853 * float(rng.rand())
        p = centre + ax * radius * np.cos(a) + ay * radius * np.sin(a)
        own = 0.999 * float(rng.rand())
        pool[slot][0:3] = p
        pool[slot][3] = life
        pool[slot][4:7] = v
        pool[slot][7] = life
        pool[slot][8:11] = colour
        pool[slot][11] = spark_kind + own


FILLED = {1: 0.0, 2: 0.0, 3: 0.22, 4: 0.05, 5: 0.3, 9: 0.1, 10: 0.15}


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def gather_lights(strength):
    """The power lights of the test's draw: the bright sprites summed into hashed cells (u32
    arithmetic for the hash and the sums), each cell turned into a light. The camera is at the
    origin. Returns the lights as rows of place xyz, reach, colour rgb, size squared."""
    bins = {}
    count = SPRITES
    for e in range(count):
        centre, ax, ay, m, lit, glow = record(SPRITES - 1 - e)
        kind, layer = material(m)
        glow = np.array(glow, F)
        top = glow.max()
        alpha = F(np.clip(lit[3], 0, 1))
        if not (top * alpha > F(0.15) and top >= F(1.5) * max(lit[0:3])) or kind > 3:
            continue
        filled = F(FILLED.get(art_class(kind, layer), 0.1))
        centre = np.array(centre, F)
        ax = F(np.linalg.norm(np.array(ax, F)))
        ay = F(np.linalg.norm(np.array(ay, F)))
        if filled <= 0 or not (ax * ay > 0.05 and ax < 900 and ay < 900):
            continue
        bright = alpha * filled * F((top / F(0.7)) ** F(-0.5)) if top > 0.7 else alpha * filled
        area = F(4) * ax * ay / (F(1) + ax * ay / F(2500))
        flux = glow * bright * area
        w = int(np.clip(F(4) * flux.max(), 0, 65535))
        far = F(np.linalg.norm(centre))
        if w == 0 or far > 9000:
            continue
        level = int(np.clip(np.ceil(np.log2(far / F(700))), 0, 5))
        cell = F(110 * 2**level)
        corner = np.floor(centre / cell)
        c = [int(v) & 0xFFFFFFFF for v in corner]
        key = ((c[0] * 0x466F45D) ^ (c[1] * 0x127409F) ^ (c[2] * 0x4F9FFB7) ^
               (level * 0x9E3779B1)) & 0xFFFFFFFF
        key ^= key >> 15
        key = max((key * 0x85EBCA77) & 0xFFFFFFFF, 1)
        b = bins.setdefault(key, {"corner": (corner * cell).astype(F), "cell": cell,
                                  "weight": 0, "rgb": [0, 0, 0], "xyz": [0, 0, 0], "size": 0})
        q = [int(v) for v in (np.clip(centre / cell - corner, 0, 1) * F(255) + F(0.5))]
        share = (w >> 6) + 1
        f = [int(v) for v in np.clip(F(4) * flux, 0, 65535)]
        b["weight"] += share
        for k in range(3):
            b["rgb"][k] += f[k]
            b["xyz"][k] += share * q[k]
        b["size"] += share * int(np.clip(F(0.5) * max(ax, ay), 1, 255))
    lights = []
    for b in bins.values():
        weight = F(b["weight"])
        place = b["corner"] + np.array(b["xyz"], F) / (F(255) * weight) * b["cell"]
        colour = np.array(b["rgb"], F) * F(4) * F(strength)
        top = colour.max()
        if top > 9000:
            colour = colour * (F(9000) + (top - F(9000)) / (F(1) + (top - F(9000)) / F(18000))) / top
            top = colour.max()
        size = np.clip(F(b["size"]) / weight, 14, 120)
        reach = min(np.sqrt(top / F(0.012)), F(1600))
        far = np.linalg.norm(place)
        colour = colour * smoothstep(9000.0, 6000.0, far) * smoothstep(20.0, 60.0, reach)
        if reach > 20:
            lights.append([*place, reach, *colour, size * size])
    return np.array(lights, np.float64).reshape(-1, 8)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    pool = np.zeros((POOL, 12), np.float64)
    last = F(-1)
    base, seed = 0, 1
    for run in range(3):
        time = F(T0 + F(run) * STEP)
        dt = F(0) if time < last or last < 0 else F(min(F(0.05), F(time - last)))
        move(pool, time, dt)
        make(pool, base, seed, dt)
        last = time
        base = (base + 1024) % POOL
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
    (out / "sparks.bin").write_bytes(pool.astype("<f4").tobytes())
    lights = gather_lights(1.0)
    (out / "lights.bin").write_bytes(np.uint32(len(lights)).tobytes() +
                                     lights.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
