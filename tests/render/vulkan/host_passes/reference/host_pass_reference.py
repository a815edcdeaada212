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


def bloom_bright(folder, name, depth, hdr, offsets, rows, export_map):
    """Four bilinear taps of the frame, each through the soft-knee curve of row 4 where the
    depth there passes the comparison "less" against 0 (depth above 0), else row 0: the
    device compares at the nearest texel (no linear filtering of depth)."""
    th, tw = depth.shape
    inv, u, v = pixel_centres((tw, th))
    rows = np.asarray(rows, F)
    total = np.zeros((th, tw, 3), F)
    err = np.zeros((th, tw, 3), F)
    for ox, oy in offsets:
        tu = (u + F(ox)).astype(F)
        tv = (v + F(oy)).astype(F)
        d = nearest(depth[..., None], tu, tv)[..., 0]
        row = np.where(F(0) < d, 4, 0)
        c, spread = bilinear(hdr, lane(tu), tv)
        scale, threshold, knee = (rows[row, k][..., None] for k in range(3))
        x = np.maximum(F(0), c[..., :3] - threshold).astype(F)
        bright = (x * x * (scale / np.maximum(F(0.001), knee + x))).astype(F)
        total = (total + bright).astype(F)
        # The curve's slope is at most the scale.
        err = err + np.abs(scale) * spread[..., :3] / 256
    o = (total / F(4)).astype(F)
    out = np.concatenate([keep(o), np.zeros((th, tw, 1), F)], axis=-1)
    expected = export_order(out, export_map)
    tol = export_order(np.concatenate([err / 4, np.zeros((th, tw, 1), F)], -1), export_map)
    tol = tol + F(1e-5) * np.abs(expected) + F(1e-6)
    push = struct.pack("<ffI", inv[0], inv[1], export_map)
    push += struct.pack("<8f", *(F(x) for pair in offsets for x in pair))
    push += struct.pack("<15f", *rows.reshape(-1))
    push += struct.pack("<f", 0.0)
    write_case(folder / f"{name}.bin", [depth, hdr], push, expected, tol, (tw, th))


def bloom_bright_enhanced(folder, name, depth, hdr, offsets, rows, export_map):
    """The enhanced variant: each tap and one half-way towards it through the same row's curve,
    weighed down by their brightest channel, then saturated results warmed. Taps and half-taps
    fall on texel centres (no filtering error)."""
    th, tw = depth.shape
    inv, u, v = pixel_centres((tw, th))
    rows = np.asarray(rows, F)

    def curve(c, row):
        scale, threshold, knee = (rows[row, k][..., None] for k in range(3))
        x = np.maximum(F(0), c - threshold).astype(F)
        return (x * x * (scale / np.maximum(F(0.001), knee + x))).astype(F)

    def texel(image, tu, tv):
        x = np.clip(np.floor(tu.astype(np.float64) * tw), 0, tw - 1).astype(int)
        y = np.clip(np.floor(tv.astype(np.float64) * th), 0, th - 1).astype(int)
        return image[y, x]

    total = np.zeros((th, tw, 3), F)
    weights = np.zeros((th, tw, 1), F)
    for ox, oy in offsets:
        tu = (u + F(ox)).astype(F)
        tv = (v + F(oy)).astype(F)
        row = np.where(F(0) < texel(depth[..., None], tu, tv)[..., 0], 4, 0)
        bright = curve(texel(hdr, tu, tv)[..., :3], row)
        inner = curve(texel(hdr, u + (tu - u) * F(0.5), v + (tv - v) * F(0.5))[..., :3], row)
        w0 = (F(1) / (F(1) + F(0.35) * bright.max(-1, keepdims=True))).astype(F)
        w1 = (F(1) / (F(1) + F(0.35) * inner.max(-1, keepdims=True))).astype(F)
        total = (total + bright * w0 + inner * w1).astype(F)
        weights = (weights + w0 + w1).astype(F)
    o = (total / weights).astype(F)
    peak = o.max(-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        hue = o / peak
    saturation = F(1) - hue.min(-1, keepdims=True)
    warmer = (np.power(np.maximum(hue, F(0.02)), F(0.72)) * F(2.6) * peak /
              (F(1) + F(1.3) * peak)).astype(F)
    t = np.clip((saturation - F(0.5)) / F(0.4), 0, 1)
    amount = t * t * (F(3) - F(2) * t)
    o = np.where(peak > F(0.0001), o + (warmer - o) * amount, o).astype(F)
    out = np.concatenate([keep(o), np.zeros((th, tw, 1), F)], axis=-1)
    expected = export_order(out, export_map)
    tol = F(2e-5) * np.abs(expected) + F(2e-6)
    push = struct.pack("<ffI", inv[0], inv[1], export_map)
    push += struct.pack("<8f", *(F(x) for pair in offsets for x in pair))
    push += struct.pack("<15f", *rows.reshape(-1))
    push += struct.pack("<f", 1.0)
    write_case(folder / f"{name}.bin", [depth, hdr], push, expected, tol, (tw, th))


def catmull_rom(p0, p1, p2, p3, t):
    return p1 + F(0.5) * t * ((p2 - p0) + t * ((F(2) * p0 - F(5) * p1 + F(4) * p2 - p3) +
                                               t * (F(3) * (p1 - p2) + p3 - p0)))


def bicubic(image, x, y):
    """Catmull-Rom from the 4x4 texels around (x, y) in texel units, black outside; the
    integer part truncates towards zero."""
    h, w, _ = image.shape
    ix = np.trunc(x).astype(int)
    iy = np.trunc(y).astype(int)
    tx = (x - ix).astype(F)[..., None]
    ty = (y - iy).astype(F)[..., None]

    def fetch(px, py):
        inside = ((px >= 0) & (px < w) & (py >= 0) & (py < h))[..., None]
        return np.where(inside, image[np.clip(py, 0, h - 1), np.clip(px, 0, w - 1)][..., :3],
                        F(0)).astype(F)

    rows = [catmull_rom(*(fetch(ix + k, iy - 1 + r) for k in (-1, 0, 1, 2)), tx)
            for r in range(4)]
    return catmull_rom(*rows, ty).astype(F)


def bloom_combine(folder, name, levels, initial, weights, alpha, export_map):
    """levels by slot: 60, 240, 120, 30. The two larger bilinear at the lane-rounded
    coordinate, the two smaller Catmull-Rom; plus the target times the alpha, alpha 0."""
    l60, l240, l120, l30 = levels
    th, tw, _ = initial.shape
    inv, u, v = pixel_centres((tw, th))
    w240, w120, w60, w30 = (F(x) for x in weights)
    a, a_spread = bilinear(l240, lane(u), v)
    b, b_spread = bilinear(l120, lane(u), v)
    terms = [a[..., :3] * w240, b[..., :3] * w120]
    for level, weight in ((l60, w60), (l30, w30)):
        h, w, _ = level.shape
        x = (u * F(w) - F(0.5)).astype(F)
        y = (v * F(h) - F(0.5)).astype(F)
        terms.append(bicubic(level, x, y) * weight)
    c = (((terms[0] + terms[1]) + terms[2]) + terms[3]).astype(F)
    out = np.concatenate([keep(c), np.full((th, tw, 1), keep(np.asarray(F(alpha))), F)], -1)
    routed = export_order(out, export_map)
    expected = np.concatenate([routed[..., :3] + initial[..., :3] * routed[..., 3:4],
                               np.zeros((th, tw, 1), F)], -1).astype(F)
    err = (a_spread[..., :3] * abs(w240) + b_spread[..., :3] * abs(w120)) / 256
    scale = max(abs(float(w)) * float(np.abs(l).max()) for l, w in zip(
        (l240, l120, l60, l30), (w240, w120, w60, w30)))
    err = np.concatenate([err, np.zeros((th, tw, 1), F)], -1)
    tol = export_order(err, export_map) + F(2e-5) * F(scale) + F(1e-5) * np.abs(expected)
    tol[..., 3] = 0
    push = struct.pack("<ffI6f", inv[0], inv[1], export_map, w240, w120, w60, w30, F(alpha),
                       F(0))
    write_case(folder / f"{name}.bin", [l60, l240, l120, l30, initial], push, expected, tol,
               (tw, th))


def capped_motion(v, uv_u, uv_v, strength):
    """The motion scaled by the strength and the edge ramp, capped at a length of 0.02."""
    du = (uv_u - F(0.5)).astype(F)
    dv = (uv_v - F(0.5)).astype(F)
    edge = np.clip(F(0.5) + np.sqrt(du * du + dv * dv), F(0), F(1)).astype(F)[..., None]
    mv = (v * F(strength) * edge).astype(F)
    length = np.sqrt((mv * mv).sum(axis=-1, keepdims=True)).astype(F)
    return (mv * np.clip(F(0.02) / np.maximum(F(1e-08), length), F(0), F(1))).astype(F)


def motion_prep(folder, name, velocity, strength, export_map):
    h, w, _ = velocity.shape
    inv, u, v = pixel_centres((w, h))
    vel, spread = bilinear(velocity, u, v)
    mv = capped_motion(vel[..., :2], u, v, strength)
    o = np.concatenate([keep(mv), np.zeros((h, w, 1), F), np.ones((h, w, 1), F)], -1)
    expected = export_order(o, export_map)
    err = np.concatenate([spread[..., :2] * abs(F(strength)) / 256, np.zeros((h, w, 2), F)], -1)
    tol = export_order(err, export_map) + F(1e-5) * np.abs(expected) + F(1e-7)
    push = struct.pack("<ffIf", inv[0], inv[1], export_map, F(strength))
    write_case(folder / f"{name}.bin", [velocity], push, expected, tol, (w, h))


def motion_tile_max(folder, name, velocity, export_map):
    """Per 20x20 block the longest vector, the first of equal ones in row-major order."""
    h, w, _ = velocity.shape
    th, tw = h // 20, w // 20
    o = np.zeros((th, tw, 4), F)
    o[..., 3] = 1
    for ty in range(th):
        for tx in range(tw):
            block = velocity[ty * 20:(ty + 1) * 20, tx * 20:(tx + 1) * 20, :2].reshape(-1, 2)
            len2 = (block[:, 0] * block[:, 0] + block[:, 1] * block[:, 1]).astype(F)
            best = int(np.argmax(len2))  # the first maximum
            if len2[best] > 0:
                o[ty, tx, :2] = block[best]
    expected = export_order(o, export_map)
    push = struct.pack("<II", 20, export_map)
    write_case(folder / f"{name}.bin", [velocity], push, expected, np.zeros_like(expected),
               (tw, th))


def motion_composite(folder, name, velocity, blurred, initial, strength, export_map):
    """The blurred frame over the target by a smooth step of the motion from 0.001 to 0.01;
    alpha written as 0."""
    th, tw, _ = initial.shape
    inv, u, v = pixel_centres((tw, th))
    coord = lane(u)
    c, spread = bilinear(blurred, coord, v)
    vel = nearest(velocity, coord, v)[..., :2]
    mv = capped_motion(vel, u, v, strength)
    length = np.sqrt(F(1e-08) + (mv * mv).sum(axis=-1)).astype(F)
    s = np.clip(F(111.111115) * length - F(0.11111112), F(0), F(1)).astype(F)
    alpha = (s * s * (F(3) - F(2) * s)).astype(F)[..., None]
    out = np.concatenate([keep(c[..., :3]), keep(alpha)], -1)
    routed = export_order(out, export_map)
    a = routed[..., 3:4]
    blended = (routed[..., :3] * a + initial[..., :3] * (F(1) - a)).astype(F)
    expected = np.concatenate([blended, np.zeros((th, tw, 1), F)], -1)
    diff = np.abs(routed[..., :3] - initial[..., :3])
    err = export_order(np.concatenate([spread[..., :3], np.zeros((th, tw, 1), F)], -1),
                       export_map)[..., :3] * a / 256
    tol = np.concatenate([err + F(2e-4) * diff, np.zeros((th, tw, 1), F)], -1)
    tol = tol + F(4e-6) * np.abs(expected) + F(2e-6)
    tol[..., 3] = 0
    push = struct.pack("<ffIf", inv[0], inv[1], export_map, F(strength))
    write_case(folder / f"{name}.bin", [velocity, blurred, initial], push, expected, tol,
               (tw, th))


def aa_blend(folder, name, weights, motion, colour, export_map):
    """The neighbourhood blend: the pixel's x and z weights, the right neighbour's w and the
    lower one's y choose across or along; colour mixed in linear light, motion as it is. The
    weights are read at texel centres (exactly one texel); the motion is R16G16 (halves)."""
    h, w, _ = weights.shape
    inv, u, v = pixel_centres((w, h))
    step = (F(1) / F(w), F(1) / F(h))
    ys, xs = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    here = weights[ys, xs]
    right = weights[ys, np.clip(xs + 1, 0, w - 1)][..., 3]
    below = weights[np.clip(ys + 1, 0, h - 1), xs][..., 1]
    total_w = (((here[..., 0] + right) + below) + here[..., 2]).astype(F)
    still = total_w < F(1e-5)
    across = np.maximum(right, here[..., 2]) > np.maximum(here[..., 0], below)
    w_ahead = np.where(across, right, below)
    w_behind = np.where(across, here[..., 2], here[..., 0])
    ax = (u + step[0] * np.where(across, right, F(0))).astype(F)
    ay = (v + step[1] * np.where(across, F(0), below)).astype(F)
    bx = (u - step[0] * np.where(across, here[..., 2], F(0))).astype(F)
    by = (v - step[1] * np.where(across, F(0), here[..., 0])).astype(F)
    m = motion.astype(F)
    ca, sa = bilinear(colour, ax, ay)
    cb, sb = bilinear(colour, bx, by)
    ma, _ = bilinear(m, ax, ay)
    mb, _ = bilinear(m, bx, by)
    with np.errstate(divide="ignore", invalid="ignore"):  # pixels left unblended
        inv_t = (F(1) / (w_ahead + w_behind)).astype(F)
        ka = (inv_t * w_ahead)[..., None].astype(F)
        kb = (inv_t * w_behind)[..., None].astype(F)
    lin = (kb * to_linear(cb[..., :3]) + to_linear(ca[..., :3]) * ka).astype(F)
    mix = (kb * mb[..., :2] + ma[..., :2] * ka).astype(F)
    blended_rgb = to_srgb(lin)
    blended_len = np.sqrt((mix * mix).sum(-1)).astype(F)
    point_m = m[ys, xs][..., :2]
    still_len = np.sqrt(point_m[..., 1] * point_m[..., 1] + point_m[..., 0] * point_m[..., 0]).astype(F)
    rgb = np.where(still[..., None], colour[ys, xs][..., :3], blended_rgb)
    length = np.where(still, still_len, blended_len)
    out = np.concatenate([keep(rgb), keep(length)[..., None]], -1)
    expected = export_order(out, export_map)
    # Bilinear reads weigh with 8 fraction bits; the sRGB curves steepen them up to 13 times.
    err = (sa[..., :3] * ka + sb[..., :3] * kb) / 256
    err_rgb = np.where(still[..., None], F(0), F(16) * err)
    merr = np.where(still, F(0), np.abs(mb[..., :2] - ma[..., :2]).max(-1) / 256 * 2)
    tol = np.concatenate([err_rgb, merr[..., None]], -1)
    tol = export_order(tol, export_map) + F(2e-5) * np.abs(expected) + F(2e-6)
    push = struct.pack("<ffII", inv[0], inv[1], export_map, 0x03020100)
    push += struct.pack("<ff", step[0], step[1])
    packed = motion.astype(np.float16).reshape(h, w, 2).view(F)
    write_case(folder / f"{name}.bin", [weights, packed, colour], push, expected, tol, (w, h))


def spline_weights(t):
    n = np.stack([F(1) - t, F(2) - t, F(3) - t, F(4) - t]).astype(F)
    cube = (n * n * n).astype(F)
    x = cube[0]
    y = cube[1] - F(4) * cube[0]
    z = cube[2] - F(4) * cube[1] + F(6) * cube[0]
    return [(v / F(6)).astype(F) for v in (x, y, z, F(6) - x - y - z)]


def smooth(image, u, v):
    """A cubic B-spline from four bilinear reads; also the reads' spread for the tolerance."""
    h, w, _ = image.shape
    x = (u * F(w) - F(0.5)).astype(F)
    y = (v * F(h) - F(0.5)).astype(F)
    wx = spline_weights((x - np.floor(x)).astype(F))
    wy = spline_weights((y - np.floor(y)).astype(F))
    sx0, sx1 = wx[0] + wx[1], wx[2] + wx[3]
    sy0, sy1 = wy[0] + wy[1], wy[2] + wy[3]
    left = (np.floor(x) - F(0.5) + wx[1] / sx0) / F(w)
    right = (np.floor(x) + F(1.5) + wx[3] / sx1) / F(w)
    top = (np.floor(y) - F(0.5) + wy[1] / sy0) / F(h)
    bottom = (np.floor(y) + F(1.5) + wy[3] / sy1) / F(h)
    share_x = (sx0 / (sx0 + sx1))[..., None]
    share_y = (sy0 / (sy0 + sy1))[..., None]
    reads = {k: bilinear(image, a, b) for k, (a, b) in
             {"rb": (right, bottom), "lb": (left, bottom), "rt": (right, top),
              "lt": (left, top)}.items()}
    lower = reads["rb"][0] * (F(1) - share_x) + reads["lb"][0] * share_x
    upper = reads["rt"][0] * (F(1) - share_x) + reads["lt"][0] * share_x
    value = lower * (F(1) - share_y) + upper * share_y
    spread = sum(r[1] for r in reads.values())
    return value[..., :3].astype(F), spread[..., :3]


def spline_fetch(image, u, v):
    h, w, _ = image.shape
    x = (u * F(w) - F(0.5)).astype(F)
    y = (v * F(h) - F(0.5)).astype(F)
    ix = np.floor(x).astype(int)
    iy = np.floor(y).astype(int)
    wx = spline_weights((x - ix).astype(F))
    wy = spline_weights((y - iy).astype(F))
    total = np.zeros(u.shape + (3,), F)
    for r in range(4):
        for k in range(4):
            texel = image[np.clip(iy + r - 1, 0, h - 1), np.clip(ix + k - 1, 0, w - 1)][..., :3]
            total = total + texel * (wx[k] * wy[r])[..., None]
    return total.astype(F)


def bloom_combine_enhanced(folder, name, levels, initial, weights, alpha, export_map):
    """The enhanced sum: B-splines from bilinear reads for the two larger levels, from texel
    fetches for the two smaller, at the weights times 1.12, 0.95, 0.85 and 1.1."""
    l60, l240, l120, l30 = levels
    th, tw, _ = initial.shape
    inv, u, v = pixel_centres((tw, th))
    w240, w120, w60, w30 = (F(x) for x in weights)
    a, sa = smooth(l240, lane(u), v)
    b, sb = smooth(l120, lane(u), v)
    c = (a * (F(1.12) * w240) + b * (F(0.95) * w120) + spline_fetch(l60, u, v) * (F(0.85) * w60)
         + spline_fetch(l30, u, v) * (F(1.1) * w30)).astype(F)
    out = np.concatenate([keep(c), np.full((th, tw, 1), F(alpha), F)], -1)
    routed = export_order(out, export_map)
    expected = np.concatenate([routed[..., :3] + initial[..., :3] * routed[..., 3:4],
                               np.zeros((th, tw, 1), F)], -1).astype(F)
    err = (sa * abs(F(1.12) * w240) + sb * abs(F(0.95) * w120)) / 256
    err = np.concatenate([err, np.zeros((th, tw, 1), F)], -1)
    tol = export_order(err, export_map) + F(2e-5) * np.abs(expected) + F(2e-5)
    tol[..., 3] = 0
    push = struct.pack("<ffI6f", inv[0], inv[1], export_map, w240, w120, w60, w30, F(alpha),
                       F(1))
    write_case(folder / f"{name}.bin", [l60, l240, l120, l30, initial], push, expected, tol,
               (tw, th))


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

    # Depth 0 (the comparison fails: row 0) in about half the texels; taps 0.2 to 0.8 of a
    # texel off the centres, so that the nearest depth texel is never in doubt.
    bright_depth = rng.random((36, 64), dtype=F)
    bright_depth[rng.random((36, 64)) < 0.5] = 0.0
    offsets = [(0.3 / 64, 0.2 / 36), (-1.2 / 64, -0.3 / 36), (2.3 / 64, 1.2 / 36),
               (-0.8 / 64, -1.1 / 36)]
    rows = [(1.5, 0.6, 0.2), (9, 9, 9), (9, 9, 9), (9, 9, 9), (0.7, 1.2, 0.5)]
    bloom_bright(folder, "bloom_bright", bright_depth,
                 (rng.random((36, 64, 4), dtype=F) * 3).astype(F), offsets, rows, 0x03000102)
    # Taps two texels off: they and the half-way taps fall on texel centres.
    # (A generator of its own: the cases after this one keep their inputs.)
    bloom_bright_enhanced(folder, "bloom_bright_enhanced", bright_depth,
                          (np.random.default_rng(2812).random((36, 64, 4), dtype=F) * 3)
                          .astype(F),
                          [(2 / 64, 0), (0, 2 / 36), (-2 / 64, 0), (0, -2 / 36)], rows,
                          0x03000102)

    levels = [(rng.random((9, 16, 4), dtype=F) * 2).astype(F),
              (rng.random((36, 64, 4), dtype=F) * 2).astype(F),
              (rng.random((18, 32, 4), dtype=F) * 2).astype(F),
              (rng.random((5, 8, 4), dtype=F) * 2).astype(F)]
    combine_initial = rng.random((36, 64, 4), dtype=F)
    bloom_combine(folder, "bloom_combine", levels, combine_initial, (0.4, 0.3, 0.6, 0.8), 0.5,
                  0x03000102)
    bloom_combine_enhanced(folder, "bloom_combine_enhanced", levels, combine_initial,
                           (0.4, 0.3, 0.6, 0.8), 0.5, 0x03000102)

    # Motions up to 0.05 (some capped at 0.02), and below 0.001 where the composite keeps
    # the frame.
    motion = ((rng.random((36, 64, 4), dtype=F) - F(0.5)) * F(0.1)).astype(F)
    motion[0:6] *= F(0.01)
    motion_prep(folder, "motion_prep", motion, 0.8, 0x03000102)
    motion_composite(folder, "motion_composite", motion, (rng.random((36, 64, 4), dtype=F) * 2).astype(F),
                     rng.random((36, 64, 4), dtype=F), 0.7, 0x03000102)
    # Tiles of a 16x9 target; in tile (0, 0) two vectors of one length (5) tie, (1, 0) is all
    # zero.
    tiles = ((rng.random((180, 320, 2), dtype=F) - F(0.5)) * F(2)).astype(F)
    tiles[0:20, 0:20] = 0.0
    tiles[3, 7] = (3.0, 4.0)
    tiles[15, 2] = (-4.0, 3.0)
    tiles[0:20, 20:40] = 0.0
    motion_tile_max(folder, "motion_tile_max", tiles, 0x03000102)

    # Weights in a third of the pixels (some of them ties across and along), the rest none.
    aa_weights = rng.random((36, 64, 4), dtype=F)
    aa_weights[rng.random((36, 64)) < 0.66] = 0.0
    aa_weights[5, 10] = (0.5, 0.0, 0.5, 0.0)
    aa_motion = ((rng.random((36, 64, 2), dtype=F) - F(0.5)) * F(0.04)).astype(np.float16)
    aa_colour = rng.random((36, 64, 4), dtype=F)
    aa_colour[0, :4, 0] = [0.04045, 0.0031308, 1.0, 0.5]
    aa_blend(folder, "aa_blend", aa_weights, aa_motion, aa_colour, 0x03000102)


if __name__ == "__main__":
    main()
