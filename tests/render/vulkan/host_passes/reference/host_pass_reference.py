#!/usr/bin/env python3
"""Reference images of the host passes, computed with NumPy from what each pass must draw.

Writes one file per case into the folder given, all u32 and float32 little-endian: the number
of inputs, then per input its width, height and channels; the target's width and height; the
push-constant byte count and bytes; each input's texels (rows top first); the expected target
texels (RGBA) and a tolerance per target value (the device's bilinear filter weighs with 8
fraction bits: 1/256 of the taps' range)."""

import struct
import sys
from pathlib import Path

import numpy as np

F = np.float32


def keep(x):
    x = x.astype(F)
    finite = np.isfinite(x)
    return np.where(finite, np.clip(x, F(-65504), F(65504)), x).astype(F)


def to_linear(t):
    t = t.astype(F)
    with np.errstate(invalid="ignore"):
        high = np.power(((t + F(0.055)) * F(0.947867334)).astype(F), F(2.4), dtype=F)
    return np.where(t > F(0.04045), high, (t * F(0.0773993805)).astype(F)).astype(F)


def to_srgb(t):
    t = t.astype(F)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = np.exp2((F(0.416666657) * np.log2(np.abs(t))).astype(F)).astype(F)
    high = (F(1.055) * p.astype(np.float64) - 0.055).astype(F)  # one fused multiply-add
    return np.where(t <= F(0.0031308), (F(12.92) * t).astype(F), high).astype(F)


def lane(x):
    bits = np.asarray(x, dtype=F).view(np.uint32) & np.uint32(0xFFFFFFFE)
    return bits.view(F)


def nearest(image, u, v):
    h, w, _ = image.shape
    x = np.clip(np.floor(u.astype(np.float64) * w), 0, w - 1).astype(int)
    y = np.clip(np.floor(v.astype(np.float64) * h), 0, h - 1).astype(int)
    return image[y, x]


def bilinear(image, u, v, border=False):
    """Samples image (h, w, 4) at normalised (u, v) with clamp to edge (or to a transparent
    black border); also the range of the four taps, for the tolerance."""
    h, w, _ = image.shape
    if border:
        padded = np.zeros((h + 2, w + 2, image.shape[2]), F)
        padded[1:-1, 1:-1] = image
        # The padded image's texel centres sit one texel further in.
        value, spread = bilinear(padded, (u * w + 1) / (w + 2), (v * h + 1) / (h + 2))
        return value, spread
    x = u.astype(np.float64) * w - 0.5
    y = v.astype(np.float64) * h - 0.5
    x0 = np.floor(x)
    y0 = np.floor(y)
    fx = (x - x0)[..., None]
    fy = (y - y0)[..., None]
    xi0 = np.clip(x0, 0, w - 1).astype(int)
    xi1 = np.clip(x0 + 1, 0, w - 1).astype(int)
    yi0 = np.clip(y0, 0, h - 1).astype(int)
    yi1 = np.clip(y0 + 1, 0, h - 1).astype(int)
    taps = [image[yi0, xi0], image[yi0, xi1], image[yi1, xi0], image[yi1, xi1]]
    top = taps[0] * (1 - fx) + taps[1] * fx
    bottom = taps[2] * (1 - fx) + taps[3] * fx
    value = top * (1 - fy) + bottom * fy
    stack = np.stack(taps)
    return value.astype(F), (stack.max(axis=0) - stack.min(axis=0)).astype(F)


def export_order(v, export_map):
    order = [(export_map >> (8 * i)) & 3 for i in range(4)]
    return v[..., order]


def write_case(path, inputs, push, expected, tolerance, target_size):
    tw, th = target_size
    with open(path, "wb") as out:
        out.write(struct.pack("<I", len(inputs)))
        for image in inputs:
            h, w = image.shape[:2]
            out.write(struct.pack("<3I", w, h, image.shape[2] if image.ndim == 3 else 1))
        out.write(struct.pack("<3I", tw, th, len(push)))
        out.write(push)
        for image in inputs:
            out.write(image.astype(F).tobytes())
        out.write(expected.astype(F).tobytes())
        out.write(tolerance.astype(F).tobytes())


def final_copy(folder, name, picture, target_size, export_map):
    tw, th = target_size
    inv = (F(1) / F(tw), F(1) / F(th))
    xs = (np.arange(tw, dtype=F) + F(0.5)) * inv[0]
    ys = (np.arange(th, dtype=F) + F(0.5)) * inv[1]
    u, v = np.meshgrid(lane(xs), ys)
    c, spread = bilinear(picture, u, v)
    rgb = keep(to_srgb(to_linear(c[..., :3])))
    o = np.concatenate([rgb, np.ones((th, tw, 1), F)], axis=-1)
    expected = export_order(o, export_map)
    tol = np.concatenate([spread[..., :3] / 256, np.zeros((th, tw, 1), F)], axis=-1)
    tol = export_order(tol, export_map) + F(2e-6) + F(2e-6) * np.abs(expected)
    push = struct.pack("<ffI", inv[0], inv[1], export_map)
    write_case(folder / f"{name}.bin", [picture], push, expected, tol, target_size)


def half_far(folder, name, depth, scene, k, export_map):
    """Each target pixel (i, j) averages the scene at (2i + 1 - dx, 2j + 1 - dy), weighted by
    clamp(K1 (1 / (K4 + K5 z) - K0), 0, 1)."""
    h, w = depth.shape
    th, tw = h // 2, w // 2
    k0, k1, k4, k5 = (F(v) for v in (k[0], k[1], k[4], k[5]))
    start = F(k0 * k1)
    with np.errstate(divide="ignore"):
        distance = (F(1) / (k5 * depth + k4).astype(F)).astype(F)
    weight = np.clip((k1 * distance).astype(F) - start, F(0), F(1)).astype(F)
    ys, xs = np.meshgrid(np.arange(th) * 2 + 1, np.arange(tw) * 2 + 1, indexing="ij")
    taps = [(ys, xs), (ys, xs - 1), (ys - 1, xs), (ys - 1, xs - 1)]
    wa, wb, wc, wd = (weight[y, x][..., None] for y, x in taps)
    ca, cb, cc, cd = (scene[y, x][..., :3] for y, x in taps)
    total = (F(0.0001) + (((wa + wb) + wc) + wd)).astype(F)
    rgb = ((F(1) / total) * (wd * cd + (wc * cc + (wb * cb + ca * wa)))).astype(F)
    o = np.concatenate([keep(rgb), keep(total)], axis=-1)
    expected = export_order(o, export_map)
    tol = F(2e-6) * np.abs(expected) + F(1e-7)
    push = struct.pack("<I4f", export_map, *(F(v) for v in (k[0], k[1], k[4], k[5])))
    write_case(folder / f"{name}.bin", [depth, scene], push, expected, tol, (tw, th))


def pixel_centres(size):
    tw, th = size
    inv = (F(1) / F(tw), F(1) / F(th))
    xs = (np.arange(tw, dtype=F) + F(0.5)) * inv[0]
    ys = (np.arange(th, dtype=F) + F(0.5)) * inv[1]
    u, v = np.meshgrid(xs, ys)
    return inv, u.astype(F), v.astype(F)


def copy_scaled(folder, name, src, target_size, linear, export_map):
    inv, u, v = pixel_centres(target_size)
    if linear:
        c, spread = bilinear(src, lane(u), v)
    else:
        c, spread = nearest(src, lane(u), v), np.zeros(u.shape + (4,), F)
    expected = export_order(keep(c), export_map)
    tol = export_order(spread / 256, export_map) + F(2e-6) * np.abs(expected) + F(1e-7)
    push = struct.pack("<ffI", inv[0], inv[1], export_map)
    write_case(folder / f"{name}.bin", [src], push, expected, tol, target_size)


def bloom_add(folder, name, dirt, bloom, initial, c, export_map):
    """The target's colour plus dirt x bloom x mask, alpha 0; the third input is what the
    target held before."""
    th, tw, _ = initial.shape
    inv, u, v = pixel_centres((tw, th))
    coord_u = lane(u)
    d, d_spread = bilinear(dirt, coord_u, v)
    b, b_spread = bilinear(bloom, coord_u, v, border=True)
    strength, m4, m5, m6, m7 = (F(x) for x in (c[0], c[4], c[5], c[6], c[7]))
    du = ((u - F(0.5)) * m4).astype(F)
    dv = ((v - F(0.5)) * m5).astype(F)
    radial = (m6 * np.sqrt(du * du + dv * dv).astype(F) + m7).astype(F)
    mask = (strength * np.clip(radial, F(0), F(1)))[..., None].astype(F)
    added = keep((d[..., :3] * b[..., :3] * mask).astype(F))
    o = np.concatenate([added, np.zeros((th, tw, 1), F)], axis=-1)
    routed = export_order(o, export_map)
    # Blending adds colour channels and writes alpha 0 (factors zero, zero) whatever is routed.
    expected = np.concatenate([initial[..., :3] + routed[..., :3], np.zeros((th, tw, 1), F)], -1)
    err = (d_spread[..., :3] * np.abs(b[..., :3]) + b_spread[..., :3] * np.abs(d[..., :3]))
    err = np.concatenate([err * np.abs(mask) / 256, np.zeros((th, tw, 1), F)], -1)
    tol = export_order(err, export_map) + F(4e-6) * np.abs(expected) + F(1e-6)
    tol[..., 3] = 0
    push = struct.pack("<ffI5f", inv[0], inv[1], export_map, *(F(x) for x in (c[0], c[4], c[5], c[6], c[7])))
    write_case(folder / f"{name}.bin", [dirt, bloom, initial], push, expected, tol, (tw, th))


def bloom_blur(folder, name, src, taps, export_map):
    """Seven bilinear taps at the given (offset x, offset y, weight), summed as they are."""
    h, w, _ = src.shape
    inv, u, v = pixel_centres((w, h))
    total = np.zeros((h, w, 4), F)
    err = np.zeros((h, w, 4), F)
    for ox, oy, weight in taps:
        c, spread = bilinear(src, (u + F(ox)).astype(F), (v + F(oy)).astype(F))
        total = (total + c * F(weight)).astype(F)
        err = err + spread * abs(F(weight)) / 256
    expected = export_order(keep(total), export_map)
    tol = export_order(err, export_map) + F(4e-6) * np.abs(expected) + F(1e-6)
    constants = []
    for ox, oy, weight in taps:
        constants += [F(ox), F(oy), F(weight), F(0)]
    push = struct.pack("<ffI", inv[0], inv[1], export_map)
    push += struct.pack("<28f", *constants)  # the vertex shader's constant buffer 1
    write_case(folder / f"{name}.bin", [src], push, expected, tol, (w, h))


def depth_haze(folder, name, depth, blurred, initial, c, export_map):
    """The blurred frame over the target with opacity c2 clamp(c1 (1 / (c5 z + c4) - c0)),
    blended by source alpha; alpha written as 0. The third input is the target before."""
    th, tw, _ = initial.shape
    inv, u, v = pixel_centres((tw, th))
    colour, spread = bilinear(blurred, u, v)
    z = nearest(depth[..., None], u, v)[..., 0]
    c0, c1, c2, c4, c5 = (F(x) for x in (c[0], c[1], c[2], c[4], c[5]))
    distance = (F(1) / (c5 * z + c4).astype(F)).astype(F)
    ramp = (-c0 * c1 + c1 * distance).astype(F)
    opacity = (c2 * np.clip(ramp, F(0), F(1))).astype(F)[..., None]
    out = np.concatenate([keep(colour[..., :3]), keep(opacity)], axis=-1)
    routed = export_order(out, export_map)
    alpha = routed[..., 3:4]
    blended = (routed[..., :3] * alpha + initial[..., :3] * (F(1) - alpha)).astype(F)
    expected = np.concatenate([blended, np.zeros((th, tw, 1), F)], axis=-1)
    err = export_order(np.concatenate([spread[..., :3], np.zeros((th, tw, 1), F)], -1), export_map)
    tol = err * np.abs(alpha) / 256 + F(4e-6) * np.abs(expected) + F(2e-6)
    tol[..., 3] = 0
    push = struct.pack("<ffI5f", inv[0], inv[1], export_map, c0, c1, c2, c4, c5)
    write_case(folder / f"{name}.bin", [depth, blurred, initial], push, expected, tol, (tw, th))


POST_BLUR_WEIGHTS = [F(0.22508352), F(0.11098164), F(0.01330373), F(0.00038771)]


def post_blur(folder, name, src, vertical):
    """Seven nearest taps one texel apart along one axis (clamped at the edges), each weighted
    by its alpha; the target has the alternate component swap (export map 2, 1, 0, 3)."""
    h, w, _ = src.shape
    ys, xs = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")

    def tap(offset):
        if vertical:
            return src[np.clip(ys + offset, 0, h - 1), xs]
        return src[ys, np.clip(xs + offset, 0, w - 1)]

    c = src
    W = POST_BLUR_WEIGHTS
    total = (c[..., :3] * (W[0] * c[..., 3:4])).astype(F)
    weight = (W[0] * c[..., 3:4]).astype(F)
    for i in (1, 2, 3):
        a, b = tap(-i), tap(i)
        total = (total + ((a[..., :3] * (W[i] * a[..., 3:4])).astype(F) +
                          (b[..., :3] * (W[i] * b[..., 3:4])).astype(F))).astype(F)
        weight = (weight + (W[i] * (a[..., 3:4] + b[..., 3:4])).astype(F)).astype(F)
    rgb = (total * (F(1) / np.maximum(F(1e-06), weight))).astype(F)
    v = np.concatenate([keep(rgb), keep(c[..., 3:4])], axis=-1)
    expected = export_order(v, 0x03000102)
    tol = F(2e-6) * np.abs(np.nan_to_num(expected, posinf=0, neginf=0)) + F(1e-7)
    inv = (F(1) / F(w), F(1) / F(h))
    step = (F(0), inv[1]) if vertical else (inv[0], F(0))
    push = struct.pack("<4f4I", step[0], step[1], inv[0], inv[1], 2, 1, 0, 3)
    write_case(folder / f"{name}.bin", [src], push, expected, tol, (w, h))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(50)
    # Half the target's size: scaled up bilinearly. The values include both thresholds of
    # the transfer functions and values past 1.
    picture = rng.random((18, 32, 4), dtype=F)
    picture[0, :6, 0] = [0.04045, 0.0031308, 0.0, 1.0, 1.5, 0.04046]
    final_copy(folder, "final_copy_scaled", picture, (64, 36), 0x03000102)
    # The same size, no scaling: every texel centre samples one texel.
    same = rng.random((36, 64, 4), dtype=F)
    final_copy(folder, "final_copy_same", same, (64, 36), 0x03020100)

    # Depths over the whole ramp: near ones weigh 0, far ones 1, the rest in between; one
    # footprint all near (rgb 0, alpha 0.0001), one with a single far tap.
    k = (F(10.0), F(0.05), F(0), F(0), F(0.01), F(0.99))
    depth = (rng.random((72, 128), dtype=F) ** 3 * F(0.2)).astype(F)
    depth[0:2, 0:2] = 1.0
    depth[2:4, 0:2] = 1.0
    depth[3, 1] = 0.0
    scene = (rng.random((72, 128, 4), dtype=F) * 4).astype(F)
    half_far(folder, "half_far", depth, scene, k, 0x03000102)

    # An impulse in a transparent field, a transparent stretch (colour 0, alpha 0), a run of
    # 70000 that Keep clamps, and a NaN that spreads along its row.
    blur = rng.random((36, 64, 4), dtype=F)
    blur[5, :, :] = 0.0
    blur[5, 30] = (1.0, 2.0, 3.0, 1.0)
    blur[9, 10:30] = (0.5, 0.5, 0.5, 0.0)
    blur[12, 0:20, 0] = 70000.0
    blur[20, 40, 1] = np.nan
    post_blur(folder, "post_blur_horizontal", blur, False)
    post_blur(folder, "post_blur_vertical", rng.random((54, 96, 4), dtype=F), True)

    # 40x20 into 64x36: no pixel centre falls on a texel edge of the point filter.
    small = (rng.random((20, 40, 4), dtype=F) * 2).astype(F)
    copy_scaled(folder, "copy_scaled_point", small, (64, 36), False, 0x03000102)
    copy_scaled(folder, "copy_scaled_bilinear", small, (64, 36), True, 0x03020100)

    dirt = rng.random((36, 64, 4), dtype=F)
    glow = (rng.random((18, 32, 4), dtype=F) * 3).astype(F)
    initial = rng.random((36, 64, 4), dtype=F)
    texel = 1.0 / 64.0
    taps = [(-3 * texel, 0.0, 0.05), (-2 * texel + 0.3 * texel, 0.0, 0.15),
            (-texel, 0.5 / 36, 0.2), (0.0, 0.0, 0.3), (texel, 0.0, 0.2),
            (2 * texel, -0.25 / 36, 0.15), (3.5 * texel, 0.0, 0.1)]  # weights sum to 1.15
    bloom_blur(folder, "bloom_blur", (rng.random((36, 64, 4), dtype=F) * 2).astype(F), taps,
               0x03000102)

    haze_depth = rng.random((36, 64), dtype=F)
    depth_haze(folder, "depth_haze", haze_depth, (rng.random((18, 32, 4), dtype=F) * 2).astype(F),
               rng.random((36, 64, 4), dtype=F), (0.5, 0.8, 0.9, 0, 0.2, 0.8), 0x03000102)

    bloom_add(folder, "bloom_add", dirt, glow, initial, (0.8, 0, 0, 0, 1.5, 1.0, -1.2, 1.1),
              0x03000102)


if __name__ == "__main__":
    main()
