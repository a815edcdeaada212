#!/usr/bin/env python3
"""Reference images of the occlusion, reflection-buffer and camera-motion passes, computed
with NumPy from what each pass must draw; written in host_pass_reference.py's format into the
folder given."""

import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_pass_reference import bilinear, export_order, keep, lane, write_case  # noqa: E402

F = np.float32


def centres(size):
    tw, th = size
    xs = np.arange(tw, dtype=F) + F(0.5)
    ys = np.arange(th, dtype=F) + F(0.5)
    fx, fy = np.meshgrid(xs, ys)
    return fx.astype(F), fy.astype(F)


def fetch(image, x, y):
    """Nearest texel of normalised (x, y), clamped to the image."""
    h, w = image.shape[:2]
    xi = np.clip(np.floor(x.astype(np.float64) * w), 0, w - 1).astype(int)
    yi = np.clip(np.floor(y.astype(np.float64) * h), 0, h - 1).astype(int)
    return image[yi, xi]


def texel(image, xi, yi):
    h, w = image.shape[:2]
    return image[np.clip(yi, 0, h - 1), np.clip(xi, 0, w - 1)]


def tolerance(expected, rel=F(2e-5), absolute=F(2e-6)):
    with np.errstate(invalid="ignore"):
        t = rel * np.abs(expected) + absolute
    return np.where(np.isfinite(t), t, F(0)).astype(F)


def push_floats(values):
    return b"".join(struct.pack("<I", v) if isinstance(v, int) else struct.pack("<f", v)
                    for v in values)


def linear_depth(folder, depth, c, size):
    tw, th = size
    inv = (F(1) / F(tw), F(1) / F(th))
    fx, fy = centres(size)
    u = (fx * inv[0] - F(c[2])).astype(F)
    v = (fy * inv[1] - F(c[3])).astype(F)
    d = fetch(depth, lane(u), v)
    lin = (F(c[1]) * d).astype(F) + F(c[0])
    with np.errstate(divide="ignore"):
        out = keep((F(1) / lin).astype(F))
    expected = np.repeat(out[..., None], 4, axis=-1)
    push = push_floats([inv[0], inv[1], c[2], c[3], c[0], c[1]])
    write_case(folder / "linear_depth.bin", [depth], push, expected, tolerance(expected), size)


def octahedral(ex, ey, normalise=True):
    x = F(2) * ex - F(1)
    y = F(2) * ey - F(1)
    t = F(1) - np.abs(x)
    z = t - np.abs(y)
    s = np.where(x >= 0, F(1), F(-1))
    fold = t < np.abs(y)
    nx = np.where(fold, s - s * np.abs(y), x)
    ny = np.where(fold, np.where(y >= 0, t, -t), y)
    n = np.stack([nx, ny, z], axis=-1).astype(F)
    if normalise:
        n = n / np.sqrt(z * z + ny * ny + nx * nx)[..., None]
    return n.astype(F)


def ambient_occlusion(folder, name, normals, lin_depth, c, kernel, size):
    """The game's 64 taps (no horizon term: the camera rays are zero)."""
    tw, th = size
    f = np.zeros(32, F)
    f[0], f[1] = F(1) / F(tw), F(1) / F(th)
    f[2:14] = c[2:14]
    f[14:17] = c[216:219]
    f[17:20] = c[220:223]
    f[20:23] = c[224:227]
    fx, fy = centres(size)
    u = (fx * f[0]).astype(F)
    v = (fy * f[1]).astype(F)
    e = fetch(normals, lane(u - f[2]), (v - f[3]).astype(F))
    n = octahedral(e[..., 0], e[..., 1])
    d0 = fetch(lin_depth, lane(u), v)[..., 0]
    r = (n[..., 0:1] * f[14:17] + n[..., 1:2] * f[17:20] + n[..., 2:3] * f[20:23]).astype(F)
    inv = (F(1) / np.maximum(f[8], np.minimum(f[9], d0))).astype(F)
    bx = r[..., 0] * inv + u
    by = r[..., 1] * inv + v
    sx = f[4] * inv
    sy = f[5] * inv
    dd = (d0 * inv).astype(F)
    plane = dd * r[..., 2] + d0
    hs = f[6] * dd
    a = f[10] * (F(1) / dd)
    b = f[11] * dd
    scale = f[12] * (F(1) / (f[7] * dd))
    total = np.zeros_like(d0)
    for t in range(64):
        ox, oy, height = kernel[2 * t], kernel[2 * t + 1], kernel[128 + t]
        h = height * hs
        ref = plane - height * hs
        px = (ox * sx + bx).astype(F)
        py = (oy * sy + by).astype(F)
        diff = (fetch(lin_depth, lane(px), py)[..., 0] - ref) * F(0.5)
        total = total + np.maximum(F(0), np.minimum(h, diff))
        total = total + np.clip(a * diff + b, F(0), F(1)) * h
    result = keep((scale * total + f[13]).astype(F))
    expected = np.repeat(result[..., None], 4, axis=-1)
    constants = np.zeros(227, F)
    constants[:] = c
    constants[24:216] = kernel
    write_case(folder / f"{name}.bin", [normals, lin_depth], constants.tobytes(), expected,
               tolerance(expected, F(1e-3), F(1e-5)), size)


def ao_blur(folder, lin_depth, occlusion, c, size):
    tw, th = size
    inv = (F(1) / F(tw), F(1) / F(th))
    fx, fy = centres(size)
    u = (fx * inv[0]).astype(F)
    v = (fy * inv[1]).astype(F)
    near = (F(c[16]), F(c[17]))
    far = (F(c[18]), F(c[19]))
    k = F(c[20])

    def at(image, du, dv):
        return fetch(image, lane((u + du).astype(F)), (v + dv).astype(F))[..., 0]

    d0 = at(lin_depth, 0, 0)

    def weight(du, dv, base):
        d = at(lin_depth, du, dv)
        x = k * np.abs(d - d0) * (F(1) / d0)
        return F(base) - F(base) * np.clip(x, F(0), F(1))

    w_far_lo = weight(-far[0], -far[1], 0.1)
    w_near_lo = weight(-near[0], -near[1], 0.6)
    w_near_hi = weight(near[0], near[1], 0.6)
    w_far_hi = weight(far[0], far[1], 0.1)
    weights = F(1) + (((w_far_lo + w_near_lo) + w_near_hi) + w_far_hi)
    s = w_far_lo * at(occlusion, -far[0], -far[1]) + at(occlusion, 0, 0)
    s = s + w_near_lo * at(occlusion, -near[0], -near[1])
    s = s + w_near_hi * at(occlusion, near[0], near[1])
    s = s + w_far_hi * at(occlusion, far[0], far[1])
    out = keep(((F(1) / weights) * s).astype(F))
    expected = np.repeat(out[..., None], 4, axis=-1)
    write_case(folder / "ao_blur.bin", [lin_depth, occlusion], np.asarray(c, F).tobytes(),
               expected, tolerance(expected), size)


def valid(a):
    with np.errstate(invalid="ignore"):
        return np.where(F(-1e-5) < -a, F(0), F(1)).astype(F)


def ssr_half(folder, depth, stencil, frame, c, export_map):
    h, w = depth.shape
    th, tw = h // 2, w // 2
    ys, xs = np.meshgrid(np.arange(th) * 2, np.arange(tw) * 2, indexing="ij")
    d = [texel(depth, xs + dx, ys + dy) for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1))]
    col = [texel(frame, xs + dx, ys + dy)[..., :3] for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1))]
    bias, scale = F(c[0]), F(c[1])
    base = F(1) / (d[0] * scale + bias)
    ws = [valid(d[0])]
    for di in d[1:]:
        t = F(0.01) * np.abs(F(1) / (scale * di + bias) - base)
        ws.append(valid(di) - valid(di) * np.clip(t, F(0), F(1)))
    total = col[0] * ws[0][..., None]
    for ci, wi in zip(col[1:], ws[1:]):
        total = total + ci * wi[..., None]
    weights = ((ws[0] + ws[1]) + ws[2]) + ws[3]
    rgb = total * (F(1) / (F(1e-5) + weights))[..., None]
    still = (texel(stencil, xs, ys) & 32) != 0
    alpha = np.where(still, d[0], -d[0])
    expected = export_order(keep(np.concatenate([rgb, alpha[..., None]], axis=-1).astype(F)),
                            export_map)
    push = push_floats([export_map, F(c[0]), F(c[1])])
    write_case(folder / "ssr_half.bin", [depth, stencil.astype(F), frame], push, expected,
               tolerance(expected), (tw, th))


def ssr_quarter(folder, half, c, size, export_map):
    tw, th = size
    fx, fy = centres(size)
    ratio = F(c[4])
    px = (ratio * fx - F(0.5)).astype(F)
    py = (ratio * fy - F(0.5)).astype(F)
    x0 = np.trunc(px).astype(int)
    y0 = np.trunc(py).astype(int)
    ffx = (px - np.floor(px)).astype(F)
    ffy = (py - np.floor(py)).astype(F)
    cs = [texel(half, x0 + dx, y0 + dy) for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1))]
    bs = [(F(1) - ffy) * (F(1) - ffx), (F(1) - ffy) * ffx, ffy * (F(1) - ffx), ffy * ffx]
    bias, scale = F(c[0]), F(c[1])
    base = F(1) / (np.abs(cs[0][..., 3]) * scale + bias)
    ws = [bs[0] * valid(np.abs(cs[0][..., 3]))]
    for ci, bi in zip(cs[1:], bs[1:]):
        l = scale * np.abs(ci[..., 3]) + bias
        ws.append(valid(np.abs(ci[..., 3])) *
                  (bi - bi * np.clip(F(0.01) * np.abs(F(1) / l - base), F(0), F(1))))
    total = cs[0][..., :3] * ws[0][..., None]
    for ci, wi in zip(cs[1:], ws[1:]):
        total = total + ci[..., :3] * wi[..., None]
    weights = ((ws[0] + ws[1]) + ws[2]) + ws[3]
    rgb = total * (F(1) / (F(1e-5) + weights))[..., None]
    o = np.concatenate([rgb, cs[0][..., 3:4]], axis=-1).astype(F)
    expected = export_order(keep(o), export_map)
    push = push_floats([export_map, F(c[0]), F(c[1]), F(c[4])])
    write_case(folder / "ssr_quarter.bin", [half], push, expected,
               tolerance(expected, F(1e-4), F(1e-5)), size)


def ssr_fill(folder, quarter, traced, c, export_map):
    th, tw = traced.shape[:2]
    ys, xs = np.meshgrid(np.arange(th), np.arange(tw), indexing="ij")
    bias, scale = F(c[13]), F(c[14])

    def lin(dx, dy):
        return F(1) / (scale * np.abs(texel(quarter, xs + dx, ys + dy)[..., 3]) + bias)

    base = lin(0, 0)
    total = np.zeros((th, tw, 4), F)
    weights = np.zeros((th, tw), F)
    for dx, dy in ((-2, 0), (-1, 0), (1, 0), (2, 0), (0, -2), (0, -1), (0, 1), (0, 2)):
        r = texel(traced, xs + dx, ys + dy)
        k = np.clip(F(0.005) * (lin(dx, dy) - base) - F(1), F(0), F(1))
        wi = r[..., 3] * k
        total = total + r * wi[..., None]
        weights = weights + wi
    avg = total * (F(1) / np.maximum(F(1e-5), weights))[..., None]
    own = traced
    t = np.clip(F(10) * own[..., 3], F(0), F(1))[..., None]
    expected = export_order(keep(((own - avg) * t + avg).astype(F)), export_map)
    push = push_floats([export_map, F(c[13]), F(c[14])])
    write_case(folder / "ssr_fill.bin", [quarter, traced], push, expected,
               tolerance(expected, F(1e-4), F(1e-5)), (tw, th))


def ssr_blur(folder, src, step, export_map):
    th, tw = src.shape[:2]
    inv = (F(1) / F(tw), F(1) / F(th))
    fx, fy = centres((tw, th))
    u = (fx * inv[0]).astype(F)
    v = (fy * inv[1]).astype(F)
    s = (F(step[0]), F(step[1]))
    spread = np.zeros((th, tw, 4), F)

    def at(k):
        value, sp = bilinear(src, (u + F(k) * s[0]).astype(F), (v + F(k) * s[1]).astype(F))
        return value, sp

    total = None
    for k, weight in ((0, 0.07105), (-3, 0.00962), (-2, 0.02921), (-1, 0.0569), (1, 0.0569),
                      (2, 0.02921), (3, 0.00962), (-4, 0.00203), (4, 0.00203)):
        value, sp = at(k)
        spread = spread + sp * F(weight)
        total = value * F(weight) if total is None else total + value * F(weight)
    out = keep((total * F(3.7513602)).astype(F))
    expected = export_order(out, export_map)
    tol = export_order(spread * F(3.7513602) / 256, export_map) + tolerance(expected)
    push = push_floats([export_map, inv[0], inv[1], s[0], s[1]])
    write_case(folder / "ssr_blur.bin", [src], push, expected, tol, (tw, th))


def camera_motion(folder, name, depth, m):
    th, tw = depth.shape
    inv = (F(1) / F(tw), F(1) / F(th))
    fx, fy = centres((tw, th))
    u = (fx * inv[0]).astype(F)
    v = (fy * inv[1]).astype(F)
    d = fetch(depth, u, v)
    m = [F(x) for x in m]
    x = m[3] + (m[2] * d + (m[1] * v + m[0] * u))
    y = m[7] + (m[6] * d + (m[5] * v + m[4] * u))
    w = m[10] * d + (m[9] * v + (m[8] * u + m[11]))
    with np.errstate(divide="ignore", invalid="ignore"):
        iw = (F(1) / w).astype(F)
        mx = (x * (-iw) + u).astype(F)
        my = (y * (-iw) + v).astype(F)
    zero = np.zeros_like(mx)
    expected = np.stack([keep(mx), keep(my), zero, zero], axis=-1).astype(F)
    push = push_floats([inv[0], inv[1], *m])
    write_case(folder / f"{name}.bin", [depth], push, expected,
               tolerance(expected, F(1e-5), F(1e-6)), (tw, th))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(51)

    depth = rng.random((36, 64), dtype=F)
    linear_depth(folder, depth, (0.2, 3.0, 0.25 / 64, -0.25 / 36), (64, 36))

    # The occlusion: random normals and a kernel over a flat wall (every tap reads the same
    # depth), and the zero kernel over a random depth (the taps add nothing: the result is the
    # constant term).
    c = np.zeros(227, F)
    c[2], c[3] = 0.25 / 64, 0.0
    c[4], c[5] = 120.0, 80.0
    c[6], c[7] = 0.3, 2.0
    c[8], c[9] = 1.0, 5000.0
    c[10], c[11] = 0.5, 0.002
    c[12], c[13] = 0.8, 0.1
    c[216:219] = (0.6, 0.1, 0.2)
    c[220:223] = (-0.1, 0.7, 0.3)
    c[224:227] = (0.2, -0.3, 0.9)
    normals = rng.random((36, 64, 4), dtype=F)
    kernel = np.concatenate([(rng.random(128, dtype=F) - F(0.5)) * F(0.02),
                             rng.random(64, dtype=F)]).astype(F)
    wall = np.full((36, 64, 4), 400.0, F)
    ambient_occlusion(folder, "ao_flat_wall", normals, wall, c, kernel, (64, 36))
    random_depth = (rng.random((36, 64, 4), dtype=F) * 900 + 100).astype(F)
    ambient_occlusion(folder, "ao_zero_kernel", normals, random_depth, c, np.zeros(192, F),
                      (64, 36))
    far_wall = np.full((36, 64, 4), 70000.0, F)
    ambient_occlusion(folder, "ao_far_wall", normals, far_wall, c, kernel, (64, 36))

    blur = np.zeros(21, F)
    blur[16:21] = (1.0 / 64, 0.0, 3.0 / 64, 0.0, 4.0)
    ao_blur(folder, (rng.random((36, 64, 4), dtype=F) * 50 + 10).astype(F),
            rng.random((36, 64, 4), dtype=F), blur, (64, 36))

    # The half buffer: depths with some below 1e-5 (no weight), a stencil with bit 5 here and
    # there, a frame of colours past 1.
    half_depth = rng.random((72, 128), dtype=F)
    half_depth[0:2, 0:2] = 0.0
    half_depth[4, 10:20] = 5e-6
    stencil = (rng.integers(0, 256, (72, 128)) & 0xFF).astype(np.uint32)
    frame = (rng.random((72, 128, 4), dtype=F) * 3).astype(F)
    ssr_half(folder, half_depth, stencil, frame, (0.01, 2.0), 0x03000102)

    half = (rng.random((36, 64, 4), dtype=F) * 2).astype(F)
    half[..., 3] = (rng.random((36, 64), dtype=F) - F(0.5)) * 2
    half[3, 3, 3] = 0.0
    ssr_quarter(folder, half, (0.01, 2.0, 0, 0, 1.6875), (32, 18), 0x03000102)

    # The fill: quarter depths such that linear depths differ by 0 to 600 units between
    # neighbours (none, part and full weight), confidences above and below 0.1.
    quarter = np.zeros((18, 32, 4), F)
    lin = (rng.integers(0, 4, (18, 32)) * 200 + 100).astype(F) + rng.random((18, 32), dtype=F) * 50
    c_fill = np.zeros(15, F)
    c_fill[13], c_fill[14] = 0.0, 1.0
    quarter[..., 3] = (F(1) / lin) * np.where(rng.random((18, 32)) < 0.5, F(1), F(-1))
    traced = rng.random((18, 32, 4), dtype=F)
    traced[..., 3] = traced[..., 3] * F(0.2)
    ssr_fill(folder, quarter, traced, c_fill, 0x03000102)

    ssr_blur(folder, (rng.random((36, 64, 4), dtype=F) * 2).astype(F), (1.0 / 64, 0.0),
             0x03000102)

    motion_depth = rng.random((36, 64), dtype=F)
    identity = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1)
    camera_motion(folder, "camera_motion_identity", motion_depth, identity)
    camera_motion(folder, "camera_motion", motion_depth,
                  (1.01, 0.02, 0.05, 0.003, -0.01, 0.98, 0.04, -0.002, 0.0, 0.0, 0.1, 0.95))


if __name__ == "__main__":
    main()
