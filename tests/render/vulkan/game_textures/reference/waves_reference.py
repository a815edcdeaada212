#!/usr/bin/env python3
"""Reference of the water waves, computed with NumPy from what the texture must hold.

Writes waves.bin into the folder given, float32 little-endian: the slope and height
normalisers; moments 0 and 47, each as all nine levels (rows top first, four channels a
texel); then the one texel of level 8 of all 48 moments."""

import sys
from pathlib import Path

import numpy as np

F = np.float32
SIDE = 256
MOMENTS = 48


def spectrum():
    # RandomState's 32-bit stream is the 32-bit Mersenne Twister's with the same seed.
    stream = np.random.RandomState(20261125).randint(0, 2**32, size=400000, dtype=np.uint32)
    at = 0

    def uniform():
        nonlocal at
        value = F(int(stream[at]) >> 8) * F(2.0**-24)
        at += 1
        return value

    h0 = np.zeros((SIDE, SIDE), np.complex128)
    slope_sum = 0.0
    height_sum = 0.0
    for ky in range(-128, 128):
        for kx in range(-128, 128):
            k = float(F(np.hypot(F(kx), F(ky))))
            while True:
                x = F(F(2) * uniform() - F(1))
                y = F(F(2) * uniform() - F(1))
                s = F(x * x + y * y)
                if x != 0 and y != 0 and s < 1:
                    break
            f = np.sqrt(-2.0 * np.log(float(s)) / float(s))
            if k < 2.5 or k > 64:
                continue
            a = kx / k
            d = 0.22 + 0.78 * a * a if a > 0 else 0.22
            amplitude = np.exp(-((k / 42) ** 4)) * (1 - np.exp(-((k / 4.5) ** 3))) * np.sqrt(d) / k**2
            h = complex(float(x) * f * amplitude, float(y) * f * amplitude)
            h0[ky % SIDE, kx % SIDE] = h
            slope_sum += 2 * k * k * abs(h) ** 2
            height_sum += 2 * abs(h) ** 2
    return h0, 1 / np.sqrt(slope_sum), 1 / np.sqrt(height_sum)


def moment(h0, sn, hn, t):
    index = np.arange(SIDE)
    freq = np.where(index < 128, index, index - SIDE).astype(np.float64)
    ky, kx = np.meshgrid(freq, freq, indexing="ij")
    omega = np.floor(3 * np.sqrt(np.hypot(kx, ky)) + 0.5)
    phi = omega * (2 * np.pi * t / MOMENTS)
    opposite = h0[(-index) % SIDE][:, (-index) % SIDE]
    h = h0 * np.exp(-1j * phi) + np.conj(opposite) * np.exp(1j * phi)
    slope = np.fft.ifft2(sn * (1j * kx * h - ky * h)) * SIDE * SIDE
    height = np.fft.ifft2(hn * h) * SIDE * SIDE
    r, g = slope.real, slope.imag
    texels = np.stack([r, g, height.real, r * r + g * g], axis=-1)
    levels = [texels]
    while levels[-1].shape[0] > 1:
        w = levels[-1].shape[0] // 2
        levels.append(levels[-1].reshape(w, 2, w, 2, 4).mean(axis=(1, 3)))
    return levels


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    h0, sn, hn = spectrum()
    parts = [np.array([sn, hn], F)]
    last = []
    for t in range(MOMENTS):
        levels = moment(h0, sn, hn, t)
        if t in (0, 47):
            parts.extend(level.astype(F).ravel() for level in levels)
        last.append(levels[-1].astype(F).ravel())
    parts.extend(last)
    (out / "waves.bin").write_bytes(np.concatenate(parts).astype("<f4").tobytes())


if __name__ == "__main__":
    main()
