#!/usr/bin/env python3
"""Reference images of the weather passes, computed with NumPy from what each must draw, in
the file format of host_pass_reference.py (written into the folder given)."""

import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from host_pass_reference import F, export_order, keep, lane, write_case  # noqa: E402

LUMA = np.array([0.2126, 0.7152, 0.0722], F)


def smoothstep(e0, e1, x):
    t = np.clip((x - F(e0)) / F(e1 - e0), 0, 1).astype(F)
    return (t * t * (F(3) - F(2) * t)).astype(F)


def mix(a, b, t):
    return (a + (b - a) * t).astype(F)


def filmic(x):
    num = (((F(8.468) * x + 1) * x - F(0.002957)) * x + F(0.0001004)) * x - F(1.274e-07)
    den = x * (((F(8.3604) * x + F(1.8227)) * x + F(0.2189)) * x - F(0.002117)) + F(3.673e-05)
    return np.clip(num / den, 0, 1).astype(F)


def halo(b):
    peak = b.max(axis=-1, keepdims=True)
    saturation = 1 - b.min(axis=-1, keepdims=True) / np.maximum(peak, F(1e-05))
    return (b * mix(F(0.95), F(0.8), smoothstep(0.6, 0.95, saturation))).astype(F)


def glow(c):
    peak = c.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        saturation = 1 - c.min(axis=-1, keepdims=True) / peak
        amount = smoothstep(0.6, 0.95, saturation)
        over = (peak - F(0.35)) / F(0.65)
        to = F(0.35) + F(0.75) * np.log2(1 + over) / F(3.4594316)
        heat = smoothstep(0.2, 3.6, np.log2(peak))
        hue = np.maximum(c / peak, F(0.02))
        red = np.clip((hue[..., :1] - np.maximum(hue[..., 1:2], hue[..., 2:3])) * F(1.5), 0, 1)
        rise = mix(np.full(3, 0.62, F), np.array([0.5, 0.82, 0.5], F), red)
        o = np.power(hue, 1 - rise * heat) * to
        result = mix(c, o, amount)
    return np.where(peak > F(0.35), result, c).astype(F)


def weather(g, rain):
    l = (g @ LUMA)[..., None].astype(F)
    top = g.max(axis=-1, keepdims=True)
    saturation = (top - g.min(axis=-1, keepdims=True)) / np.maximum(top, F(0.0001))
    g = mix(l, g, 1 + F(0.3) * (1 - F(0.75) * rain) * (1 - saturation))
    high = smoothstep(0.35, 0.9, l)
    low = 1 - smoothstep(0.04, 0.38, l)
    g = g * mix(np.ones(3, F), np.array([1.055, 1.0, 0.93], F), high * (1 - rain))
    g = g * mix(np.ones(3, F), np.array([0.96, 0.995, 1.045], F), low * (1 - F(0.4) * rain))
    g = mix(g, mix(l, g, F(0.82)) * np.array([0.955, 0.99, 1.06], F), F(0.85) * rain)
    g = np.clip(g, 0, 1)
    g = np.minimum(g * (1 + F(0.18) * rain), 1)
    g = np.power(g, F(1) - F(0.3) * rain)
    return mix(g, g * g * (3 - 2 * g), F(0.14) - F(0.11) * rain).astype(F)


def tonemap(folder):
    """Enhanced, no distortion, identity 3D table, constant noise: the curve, vignette,
    filmic and the dry weather grade; black pixels stay finite."""
    w, h, n = 32, 16, 16
    xs = np.linspace(0, 3, w, dtype=F)
    hdr = np.zeros((h, w, 4), F)
    hdr[..., 0] = xs[None, :]
    hdr[..., 1] = xs[None, :] * np.linspace(0.2, 1, h, dtype=F)[:, None]
    hdr[..., 2] = F(0.5) * xs[None, ::-1]
    hdr[:, 0, :3] = 0  # black
    hdr[0, :, :3] = 0
    bloom = np.zeros((h, w, 4), F)
    bloom[..., 0] = F(0.05)
    bloom[..., 2] = np.linspace(0, 0.2, w, dtype=F)[None, :]
    bloom[0, :, :3] = 0
    distortion = np.zeros((h, w, 4), F)
    noise = np.ones((4, 4, 4), F)
    grid = np.arange(n, dtype=F) / F(n - 1)
    lut = np.zeros((n, n, n, 4), F)  # z, y, x
    lut[..., 0] = grid[None, None, :]
    lut[..., 1] = grid[None, :, None]
    lut[..., 2] = grid[:, None, None]
    c = np.zeros(20, F)
    c[0], c[1], c[2], c[3], c[4], c[5] = 1.5, 0.18, 1.2, 0.9, 0.8, 1.1
    c[6], c[7], c[8] = 0.1, 0.05, 0.25
    c[12], c[13] = F(n - 1) / F(n), F(0.5) / F(n)
    c[14], c[15] = c[12], c[13]
    c[16], c[17], c[18], c[19] = 1.0, 1.0, 0.5, 0.8
    export_map = 0x03000102
    inv = (F(1) / F(w), F(1) / F(h))
    u = ((np.arange(w, dtype=F) + F(0.5)) * inv[0])[None, :].repeat(h, 0)
    v = ((np.arange(h, dtype=F) + F(0.5)) * inv[1])[:, None].repeat(w, 1)
    colour = (hdr[..., :3] * c[0] + halo(bloom[..., :3])).astype(F)
    colour = glow(colour)
    luma = (colour @ LUMA)[..., None].astype(F)
    cc = np.maximum(colour + (luma - colour) * c[6], c[7] * luma).astype(F)
    with np.errstate(divide="ignore", invalid="ignore"):
        toe = c[3] * np.exp2(c[2] * np.log2(np.abs(luma))) / luma
        shoulder = c[5] * np.exp2(c[4] * np.log2(np.abs(luma))) / luma
    curve = np.where(c[1] > luma, toe, shoulder)
    cc = np.where(luma > 0, cc * curve, cc).astype(F)
    d = np.sqrt(((u - F(0.5)) * c[16]) ** 2 + ((v - F(0.5)) * c[17]) ** 2).astype(F)
    t = np.clip(c[18] * d + c[19], 0, 1)[..., None].astype(F)
    cc = (cc * (t * t * (1 - t) + t)).astype(F)
    graded = filmic(np.maximum(cc, 0))  # the identity table
    graded = weather(graded, F(0))
    graded_luma = (graded @ LUMA).astype(F)
    dither = F(1) / F(255) - F(0.00196078443)
    o = graded + dither * F(0.25)
    result = np.concatenate([keep(o), keep(graded_luma)[..., None]], axis=-1)
    expected = export_order(result, export_map)
    tolerance = np.full(expected.shape, 2e-3, F)
    push = struct.pack("<ffI", inv[0], inv[1], export_map)
    push += struct.pack("<ff", 1.0, 1.0) + c.tobytes() + struct.pack("<ff", 1.0, 0.0)
    write_case(folder / "tonemap.bin", [distortion, hdr, bloom, lut.reshape(n * n, n, 4), noise],
               push, expected, tolerance, (w, h))


def sky_face(ex, ey, m):
    """The face the console's cube rules pick for the direction (ex, ey, m)."""
    zmajor = (np.abs(m) >= np.abs(ex)) & (np.abs(m) >= np.abs(ey))
    ymajor = np.abs(ey) >= np.abs(ex)
    return np.where(zmajor, np.where(m < 0, 5, 4),
                    np.where(ymajor, np.where(ey < 0, 3, 2), np.where(ex < 0, 1, 0)))


def face_colours():
    """A sky whose six faces each hold one colour: which face a pixel sees shows in it."""
    faces = np.arange(6, dtype=F)
    return np.stack([(faces + 1) * F(0.1), (faces + 1) * F(0.05), 1 - faces * F(0.1),
                     np.ones(6, F)], axis=-1).astype(F)


def quarter_fog(folder):
    """The quarter fog with its parameters in a buffer, every sampler nearest: scene pixels,
    open sky faded by height (demoted where the fade is 0) and a sentinel where it demotes."""
    w, h = 64, 32
    rng = np.random.default_rng(51)
    depth = np.where(np.arange(w)[None, :] < 24, F(0), rng.uniform(0.002, 0.02, (h, w))).astype(F)
    before = rng.random((h, w, 4), dtype=F)
    colours = face_colours()
    sky = np.repeat(colours[:, None, None, :], 16, axis=1).reshape(6 * 4, 4, 4)
    f = np.zeros(34, F)
    f[0], f[1] = F(1) / F(w), F(1) / F(h)
    f[2] = np.array([0x03020100], np.uint32).view(F)[0]
    a = {0: 0.9, 1: 0.1, 2: 50.0, 3: 0.002, 4: 1.2, 5: 0.6, 6: 30.0, 7: 0.01, 8: 0.003,
         9: 5.0, 10: 20.0, 11: 0.005, 12: 2.0}
    for i, v in a.items():
        f[3 + i] = v
    f[16], f[17], f[18] = 0.8, -2.0, -1.0  # A17 fade amount, A18, A19: the height fade
    f[19], f[20] = 0.001, 1.0  # 1 / distance = d + 0.001
    f[21], f[22], f[23], f[24] = 0.1, 0.2, 0.9, 40.0
    f[25:28] = (1.5, 0, 0)
    f[28:31] = (0, 1.5, 0)
    f[31:34] = (0, 0, -1)

    def A(i):
        return f[3 + i] if i < 13 else f[16 + (i - 17)]

    x = (np.arange(w, dtype=F) + F(0.5)) * f[0]
    y = (np.arange(h, dtype=F) + F(0.5)) * f[1]
    u, v = np.meshgrid(x, y)
    ul = lane(u)
    d = depth[np.arange(h)[:, None], np.clip(np.floor(ul * w).astype(int), 0, w - 1)]
    cx = 2 * u - 1
    cy = 1 - 2 * v
    rx = f[25] * cx + (f[28] * cy + f[31])
    ry = f[26] * cx + (f[29] * cy + f[32])
    rz = -(f[27] * cx + (f[30] * cy + f[33]))
    len2 = (rz * rz + ry * ry + rx * rx).astype(F)
    inv = (1 / np.sqrt(len2.astype(np.float64))).astype(F)
    ez, ex, ey = rz * inv, rx * inv, ry * inv
    open_ = d == 0
    t = np.where(open_, np.clip(A(18) * -ez + A(19), 0, 1), 0).astype(F)
    demote = open_ & (t == 0)
    m = -ez
    cube = colours[sky_face(ex, ey, m)]
    plane = f[22] * ey + f[21] * ex
    den = f[23] * ez + plane
    with np.errstate(divide="ignore"):
        lin = f[20] * d + f[19]
        length = (1 / lin) * np.sqrt(len2)
    k = f[24]
    back = -k * (1 / den)
    qx = back * -ex + ex * length
    qy = back * -ey + ey * length
    zl = ez * length
    qz = back * -ez + (-2 * zl + (2 * k + zl))
    dist = np.sqrt(qz * qz + (qy * qy + qx * qx)).astype(F)
    e0 = -A(3) * np.maximum(0, dist - A(6))
    scale = (A(4) - A(5)) * np.exp2(F(1.4426950) * e0) + A(5)
    col = cube[..., :3] * scale[..., None]
    e = np.maximum(0, dist - A(2))
    hgt = -ez * e + A(9)
    root = A(12) + np.sqrt(hgt * hgt + A(10))
    with np.errstate(divide="ignore", invalid="ignore"):
        slope = (1 / -ez) * root
    fog = np.where(np.abs(ez) > F(0.0001), A(11) * slope + A(7) * e, A(8) * e)
    amount = np.where(open_, A(17) * (t * t) * (3 - 2 * t),
                      (A(0) - A(1)) * np.exp2(F(-1.4426950) * fog) + A(1)).astype(F)
    demote |= np.all(col == 0, axis=-1) & (amount == 0)
    b = before[np.arange(h)[:, None], np.clip(np.floor(ul * w).astype(int), 0, w - 1), :3]
    r = amount[..., None] * (col - b) + b
    o = np.stack([r[..., 2], r[..., 1], r[..., 0], r[..., 2]], axis=-1).astype(F)
    expected = np.where(demote[..., None], F(7), keep(o)).astype(F)
    tolerance = (np.abs(expected) * F(2e-4) + F(2e-5)).astype(F)
    write_case(folder / "quarter_fog.bin", [depth[..., None], sky, before], f.tobytes(), expected,
               tolerance, (w, h))


def scene_fog(folder, name, with_volume):
    """The scene fog with its parameters in a buffer, every sampler nearest: the light shafts,
    or the half-size volume reconstructed by depth; a sentinel where it demotes."""
    w, h = 64, 32
    rng = np.random.default_rng(52 + with_volume)
    depth = np.where(np.arange(w)[None, :] < 24, F(0), rng.uniform(0.002, 0.02, (h, w))).astype(F)
    before = rng.random((h, w, 4), dtype=F)
    shafts = rng.random((h // 8, w // 8, 4), dtype=F)
    vw, vh = 32, 16
    volume = np.concatenate([rng.random((vh, vw, 3), dtype=F) * F(0.8),
                             rng.uniform(20, 400, (vh, vw, 1)).astype(F)], axis=-1).astype(F)
    colours = face_colours()
    sky = np.repeat(colours[:, None, None, :], 16, axis=1).reshape(6 * 4, 4, 4)
    f = np.zeros(40, F)
    f[0], f[1] = F(1) / F(w), F(1) / F(h)
    f[2] = np.array([0x03000102], np.uint32).view(F)[0]
    a = [0.9, 0.1, 50.0, 0.002, 1.2, 0.6, 30.0, 0.01, 0.003, 5.0, 20.0, 0.005, 2.0,
         0.3, 0.25, 0.2, 0.4, 0.7, 2.0, -1.0, 0.3, 0.2, 0.9, 40.0, 0.01]
    f[3:28] = a
    f[28], f[29] = 0.001, 1.0
    f[30:33] = (1.5, 0, 0)
    f[33:36] = (0, 1.5, 0)
    f[36:39] = (0, 0, 1)
    f[39] = 1.0 if with_volume else 0.0

    def A(i):
        return f[3 + i]

    x = (np.arange(w, dtype=F) + F(0.5)) * f[0]
    y = (np.arange(h, dtype=F) + F(0.5)) * f[1]
    u, v = np.meshgrid(x, y)
    ul = lane(u)
    rows = np.arange(h)[:, None]
    cols = np.clip(np.floor(ul * w).astype(int), 0, w - 1)
    d = depth[rows, cols]
    cx = 2 * u - 1
    cy = 1 - 2 * v
    rx = f[30] * cx + (f[33] * cy + f[36])
    ry = f[31] * cx + (f[34] * cy + f[37])
    rz = f[32] * cx + (f[35] * cy + f[38])
    len2 = (rz * rz + (ry * ry + rx * rx)).astype(F)
    inv = (1 / np.sqrt(len2.astype(np.float64))).astype(F)
    ex, ey, ez = rx * inv, ry * inv, rz * inv
    open_ = d == 0
    t = np.where(open_, np.clip(A(18) * ez + A(19), 0, 1), 0).astype(F)
    demote = open_ & (t == 0) & (not with_volume)
    cosine = A(22) * ez + (A(21) * ey + A(20) * ex)
    g = A(16)
    hg = 1 + (2 * (g * cosine) + g * g)
    phase = np.exp2(F(-1.5) * np.log2(np.abs(hg)))
    with np.errstate(divide="ignore"):
        length = (1 / (f[29] * d + f[28])) * np.sqrt(len2)
    light = np.array([A(13), A(14), A(15)], F) * phase[..., None]
    sunlight = light
    air = np.zeros((h, w, 3), F)
    air[..., 0] = 1

    def depth_fog(e, ez):
        hgt = ez * e + A(9)
        with np.errstate(divide="ignore", invalid="ignore"):
            curved = A(11) * ((A(12) + np.sqrt(hgt * hgt + A(10))) / ez) + A(7) * e
        return np.where(np.abs(ez) > F(1e-4), curved, A(8) * e)

    if with_volume:
        distance = np.where(open_, F(4000000), length)
        at_x = u * vw - F(0.5)
        at_y = v * vh - F(0.5)
        bx = np.floor(at_x).astype(int) - 1
        by = np.floor(at_y).astype(int) - 1
        fx = at_x - np.floor(at_x)
        fy = at_y - np.floor(at_y)
        wx = [1 - fx, np.ones_like(fx), np.ones_like(fx), fx]
        wy = [1 - fy, np.ones_like(fy), np.ones_like(fy), fy]
        total = np.zeros((h, w, 3), np.float64)
        weights = np.zeros((h, w), np.float64)
        b_ = np.minimum(distance, 19000)
        for j in range(4):
            for i in range(4):
                texel = volume[np.clip(by + j, 0, vh - 1), np.clip(bx + i, 0, vw - 1)]
                a_ = np.minimum(texel[..., 3], 19000)
                wt = (wx[i] * wy[j]) / (F(0.02) + np.abs(a_ - b_) / np.maximum(np.minimum(a_, b_), 50))
                total += texel[..., :3] * wt[..., None]
                weights += wt
        air = (total / np.maximum(weights, 1e-6)[..., None]).astype(F)
        with np.errstate(invalid="ignore"):
            all_fog = np.where(open_, F(1),
                               1 - np.exp(-np.maximum(depth_fog(np.maximum(0, length - A(2)), ez), 0)))
            near_fog = 1 - np.exp(-np.maximum(depth_fog(np.maximum(0, np.minimum(length, 19000) - A(2)), ez), 0))
        share = np.clip(near_fog / np.maximum(all_fog, F(1e-5)), 0, 1)
        light = light * mix(F(1), F(0.7) * air[..., 0], share)[..., None]
    else:
        shaft = shafts[np.clip(np.floor(v * (h // 8)).astype(int), 0, h // 8 - 1),
                       np.clip(np.floor(u * (w // 8)).astype(int), 0, w // 8 - 1), 0]
        k = A(24)
        far = np.clip((-A(23) * k) + k * length, 0, 1)
        through = far * -shaft + (shaft + far)
        light = np.where(open_[..., None], light, light * through[..., None])
    cube = colours[sky_face(ex, ey, ez)]
    e0 = -A(3) * np.maximum(0, length - A(6))
    scale = (A(4) - A(5)) * np.exp2(F(1.442695) * e0) + A(5)
    col = (cube[..., :3] + light) * scale[..., None]
    e = np.maximum(0, length - A(2))
    hgt = ez * e + A(9)
    with np.errstate(divide="ignore", invalid="ignore"):
        slope = (1 / ez) * (A(12) + np.sqrt(hgt * hgt + A(10)))
    fog = np.where(np.abs(ez) > F(1e-4), A(11) * slope + A(7) * e, A(8) * e)
    amount = np.where(open_, (A(17) * (t * t)) * (3 - 2 * t),
                      (A(0) - A(1)) * np.exp2(F(-1.442695) * fog) + A(1)).astype(F)
    if not with_volume:
        demote |= np.all(col == 0, axis=-1) & (amount == 0)
    b = before[rows, cols, :3]
    r = amount[..., None] * (col - b) + b
    if with_volume:
        near_scale = mix(A(4), A(5), F(0.35))
        r = r * (1 - air[..., 2:3]) + (cube[..., :3] * air[..., 2:3] +
                                      (sunlight * F(1.5)) * air[..., 1:2]) * near_scale
    o = np.concatenate([r, r[..., 2:3]], axis=-1).astype(F)
    export_map = 0x03000102
    expected = np.where(demote[..., None], F(7), export_order(keep(o), export_map)).astype(F)
    tolerance = (np.abs(expected) * F(3e-4) + F(3e-5)).astype(F)
    write_case(folder / f"{name}.bin", [depth[..., None], shafts, sky, before, volume],
               f.tobytes(), expected, tolerance, (w, h))


def rain_hash(p):
    """The rain's hash of a 2-D point: truncated to integers, 32-bit wrapping arithmetic."""
    q = p.astype(np.int32).view(np.uint32) * np.array([0x5f356491, 0xe336beb9], np.uint32)
    n = (q[..., 0] ^ q[..., 1]) * np.uint32(0x5f356491)
    n ^= n >> np.uint32(15)
    n *= np.uint32(0x85ebca77)
    n ^= n >> np.uint32(13)
    return ((n & np.uint32(0xFFFFFF)).astype(F) * np.array([0x33800001], np.uint32).view(F)[0]).astype(F)


def rain(folder):
    """The rain over a black target (alpha 0.25) of the device test's draw: surfaces 50 units
    away on the left, a million on the right, the rain map away from every drop, a sky of one
    colour, effect time 0."""
    w, h = 64, 32
    depth = np.where(np.arange(w)[None, :] < w // 2, F(0.02), F(1e-6)).repeat(h, 0).astype(F)
    f = np.zeros(25, F)
    f[0], f[1] = F(1) / F(w), F(1) / F(h)
    f[2:5] = (1.0, -1.0, 0.3)
    f[5:8] = (0.0, 2.0, 0.0)
    f[8:11] = (0.0, 0.0, -0.6)
    f[11], f[12] = 0.0, 1.0
    f[16:19] = (2.0, 2.0, 0.0)
    f[19], f[20] = 1.5, 0.0
    f[21:24] = (10.0, 20.0, 300.0)
    x = (np.arange(w, dtype=F) + F(0.5)) * f[0]
    y = (np.arange(h, dtype=F) + F(0.5)) * f[1]
    u, v = np.meshgrid(x, y)
    ray = (f[2:5] + f[5:8] * u[..., None]) + f[8:11] * v[..., None]
    level = np.sqrt(ray[..., 0] ** 2 + ray[..., 1] ** 2).astype(F)
    length = np.sqrt((ray ** 2).sum(-1)).astype(F)
    steep = smoothstep(0.25, 0.5, level / length)
    there = (1 / (f[12] * depth + f[11])).astype(F)
    pixel_angle = F(np.sqrt((f[5:8] ** 2).sum())) * f[0]
    total = np.zeros((h, w), F)
    radius = F(130)
    live = np.ones((h, w), bool)
    for i in range(7):
        t = (radius / np.maximum(level, F(1e-4))).astype(F)
        live &= t < there
        at = ray * t[..., None]
        ident = F(i)
        height = at[..., 2] + f[23]
        blown = at[..., :2] - np.array([0.055, -0.03], F) * at[..., 2:3]
        pixel = pixel_angle * t
        thin = F(0.09) + F(0.05) * ident
        width = np.maximum(thin, F(0.55) * pixel)
        cell = (F(5) + F(2.5) * ident) + F(3) * pixel
        across = (np.arctan2(blown[..., 1], blown[..., 0]).astype(F) * radius) / cell + F(37) * ident
        column = np.floor(across)
        pair = lambda a, b: np.stack([a, np.broadcast_to(F(b), a.shape)], -1)
        h0 = rain_hash(pair(column, ident * 13 + 1))
        h1 = rain_hash(pair(column, ident * 13 + 2))
        fall = F(820) + F(160) * h0
        period = F(190) + F(130) * h1
        along = (height + f[20] * fall) / period + h0 * F(19)
        row = np.floor(along)
        key = np.stack([column + row * 71, row + ident * 907], -1).astype(F)
        drop = rain_hash(key) <= F(0.55) * f[19]
        frac = along - row
        streak = ((F(18) + F(24) * rain_hash(key + 5)) + F(2) * pixel) / period
        tail = smoothstep(0, 1, frac / (F(0.2) * streak)) * (1 - smoothstep(0, 1, (frac - F(0.35) * streak) / (F(0.65) * streak)))
        xx = ((((across - column) - F(0.25)) - F(0.5) * rain_hash(key + 9)) * cell) / width
        line = (np.exp((-xx * xx) * F(1.4)) * tail).astype(F)
        lit = live & drop & (line >= F(0.01))
        opening = np.clip((there - t) / (F(0.05) * t + 5), 0, 1)
        add = (((line * opening) * np.minimum(1, thin / width + F(0.12))) *
               (F(0.65) + F(0.35) * rain_hash(key + 3))) * (1 - F(0.07) * ident)
        total = np.where(lit, total + add, total).astype(F)
        radius = F(radius * F(1.75))
    cover = (np.minimum(total * F(0.1), F(0.16)) * steep).astype(F)
    light = np.array([0.5, 0.6, 0.7], F) * F(0.85)
    rgb = np.where((cover >= F(0.0015))[..., None], light * cover[..., None], 0).astype(F)
    expected = np.concatenate([rgb, np.full((h, w, 1), 0.25, F)], -1)
    tolerance = np.full(expected.shape, 2e-4, F)
    write_case(folder / "rain.bin", [depth[..., None]], f.tobytes(), expected, tolerance, (w, h))


def mixed(qx, qy, qz):
    with np.errstate(over="ignore"):
        n = (qx ^ qy ^ qz) * np.uint32(0x5F356491)
        n = n ^ (n >> np.uint32(15))
        n = n * np.uint32(0x85EBCA77)
        n = n ^ (n >> np.uint32(13))
    return ((n & np.uint32(0xFFFFFF)).astype(F) * F(5.96046519e-08)).astype(F)


def value_noise(p):
    """Smooth value noise on the integer lattice, hashed in 32-bit unsigned arithmetic."""
    i = np.floor(p).astype(F)
    f = (p - i).astype(F)
    u = (f * f * (F(3) - F(2) * f)).astype(F)
    k = i.astype(np.int32).view(np.uint32)
    with np.errstate(over="ignore"):
        q = k * np.array([0x5F356491, 0xE336BEB9, 0xA6D23E7F], np.uint32)
        qx = q[..., 0] + np.uint32(0x5F356491)
        qy = q[..., 1] + np.uint32(0xE336BEB9)
        qz = q[..., 2] + np.uint32(0xA6D23E7F)
    x, y, z = q[..., 0], q[..., 1], q[..., 2]
    near = [mixed(x, y, z), mixed(qx, y, z), mixed(x, qy, z), mixed(qx, qy, z)]
    far = [mixed(x, y, qz), mixed(qx, y, qz), mixed(x, qy, qz), mixed(qx, qy, qz)]
    uz, uy, ux = u[..., 2], u[..., 1], u[..., 0]
    c = [mix(a, b, uz) for a, b in zip(near, far)]
    y0 = mix(c[0], c[2], uy)
    y1 = mix(c[1], c[3], uy)
    return mix(y0, y1, ux)


def volume_fog(folder):
    """The fog volume with the camera known (fog on) and some rain, every step in the lit part
    of an all-1.0 shadow map: a 64x36 target, so a 32x18 volume. The scene depth is constant in
    each 2x2 block (the volume samples one texel of each). The case's size is the volume's."""
    tw, th = 64, 36
    vw, vh = 32, 18
    ys, xs = np.mgrid[0:th, 0:tw]
    bx, by = xs // 2, ys // 2
    # Distances from about 400 to 20000 (there = 1 / d with the terms (0, 1)).
    there = (F(300) + F(37) * (bx * 7 % 32) * (by % 9 + 1) + F(90) * by).astype(F)
    depth = (F(1) / there).astype(F)
    f = np.zeros(31, F)
    f[0], f[1] = F(1) / F(vw), F(1) / F(vh)
    f[2:5] = (0.3, 0, 0)
    f[5:8] = (0, 0.2, 0)
    f[8:11] = (0.5, 1.0, 0.1)
    f[11], f[12] = 0, 1
    # The shadow matrix rows: every position at (0.5, 0.5) of the map, depth 1.
    f[13:17] = (0, 0, 0, 0.5)
    f[17:21] = (0, 0, 0, 0.5)
    f[21:25] = (0, 0, 0, 1.0)
    f[25] = 37.25
    f[26:29] = (1000, -2000, 300)
    f[29] = np.uint32(0x375FB23B).view(F)
    f[30] = 0.4

    gy, gx = np.mgrid[0:vh, 0:vw]
    fx = (gx + F(0.5)).astype(F)
    fy = (gy + F(0.5)).astype(F)
    u, v = fx * f[0], fy * f[1]
    cx, cy = F(2) * u - F(1), F(1) - F(2) * v
    ray = (f[2:5] * cx[..., None] + f[5:8] * cy[..., None] + f[8:11]).astype(F)
    d = depth[np.minimum((v * th).astype(int), th - 1), np.minimum((u * tw).astype(int), tw - 1)]
    t = (F(1) / (f[12] * d + f[11])).astype(F)
    unit = np.sqrt((ray * ray).sum(-1)).astype(F)
    distance = np.minimum(t * unit, F(4000000)).astype(F)
    reach = np.minimum(distance, F(19000)).astype(F)
    direction = (ray / unit[..., None]).astype(F)
    camera = f[26:29]
    time = f[25]
    qx = gx.astype(np.uint32) & 3
    qy = gy.astype(np.uint32) & 3
    b = (((qx ^ qy) & 1) << 3) | ((qy & 1) << 2) | ((qx ^ qy) & 2) | ((qy & 2) >> 1)
    jitter = ((b.astype(F) + F(0.5)) / F(16)).astype(F)
    lit = np.zeros((vh, vw), F)
    through = np.ones((vh, vw), F)
    from_sun = np.zeros((vh, vw), F)
    from_all = np.zeros((vh, vw), F)
    t0 = np.zeros((vh, vw), F)
    banks = np.full((vh, vw), 0.5, F)
    wind = (np.array([62, 34, 0], F) * time).astype(F)
    for i in range(18):
        s1 = F(i + 1) / F(18)
        t1 = ((reach * s1) * np.sqrt(s1)).astype(F)
        step_by = (t1 - t0).astype(F)
        at = (direction * (t0 + jitter * step_by)[..., None]).astype(F)
        sun = np.ones((vh, vw), F)  # every place is (0.5, 0.5), depth 1: lit by the map
        away = (t0 + F(0.5) * step_by).astype(F)
        sun = mix(sun, F(1), smoothstep(16150, 19000, away))
        lit = (lit + sun * step_by).astype(F)
        world = (at + camera).astype(F)
        if i % 2 == 0:
            mid = (camera + direction * (t0 + step_by)[..., None]).astype(F)
            coarse = value_noise(((mid - wind) * np.array([0.00045, 0.00045, 0.0011], F)).astype(F))
            fine_at = ((mid - wind * F(1.7)) + np.array([0, 0, 20], F) * time).astype(F)
            fine = value_noise((fine_at * np.array([0.0016, 0.0016, 0.0026], F)).astype(F))
            fine = np.where(away < F(9000), fine, F(0.5)).astype(F)
            banks = (F(0.62) * coarse + F(0.38) * fine).astype(F)
        low = np.exp(-np.maximum(world[..., 2], F(0)) * np.uint32(0x3979A934).view(F)).astype(F)
        rain = f[30]
        bank = mix(F(0.25) + F(1.9) * smoothstep(0.3, 0.78, banks), F(0.9) + F(0.6) * banks,
                   F(0.6) * rain)
        density = (((f[29] * (F(1) + F(2.2) * rain)) * (F(0.22) + F(0.78) * low)) * bank).astype(F)
        took = (F(1) - np.exp((-density * step_by) * smoothstep(0, 900, away))).astype(F)
        from_sun = (from_sun + (through * took) * sun).astype(F)
        from_all = (from_all + through * took).astype(F)
        through = (through * (F(1) - took)).astype(F)
        t0 = t1
    expected = np.stack([lit / np.maximum(reach, F(1)), from_sun, from_all, distance], -1)
    # Half floats out, and the noise's lattice cells may split a little apart from the GPU's.
    tolerance = (np.abs(expected) * F(4e-3) + F(3e-4)).astype(F)
    write_case(folder / "volume_fog.bin", [depth[..., None]], f.tobytes(), expected.astype(F),
               tolerance, (vw, vh))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    tonemap(folder)
    quarter_fog(folder)
    scene_fog(folder, "scene_fog_shafts", False)
    scene_fog(folder, "scene_fog_volume", True)
    rain(folder)
    volume_fog(folder)


if __name__ == "__main__":
    main()
