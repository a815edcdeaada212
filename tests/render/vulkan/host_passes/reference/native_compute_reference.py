#!/usr/bin/env python3
"""References of the native compute passes, computed with NumPy from what each shader must
write, apart from the shaders themselves.

Each case file holds named arrays, little-endian: the array count, then per array the name's
length and bytes, a kind (0 float32, 1 uint32, 2 uint16), the element count and the elements."""

import struct
import sys
from pathlib import Path

import numpy as np

F = np.float32
U = np.uint32


def write_case(path, arrays):
    kinds = {np.dtype(F): 0, np.dtype(U): 1, np.dtype(np.uint16): 2}
    with open(path, "wb") as out:
        out.write(struct.pack("<I", len(arrays)))
        for name, values in arrays.items():
            values = np.ascontiguousarray(values).reshape(-1)
            encoded = name.encode()
            out.write(struct.pack("<I", len(encoded)) + encoded)
            out.write(struct.pack("<II", kinds[values.dtype], values.size))
            out.write(values.tobytes())


def bits(value):
    return np.array([value], U).view(F)[0]


def exposure_meter(folder):
    """Two by two tiles over a 256 x 128 bloom and frame; the measured size is 250 x 100, the
    result bound 3 (the fourth tile writes nothing)."""
    width, height = 256, 128
    rng = np.random.default_rng(20261228)
    bloom = rng.uniform(0.5, 4.0, (height, width, 4)).astype(F)
    frame = rng.uniform(0.5, 4.0, (height, width, 4)).astype(F)
    c = np.zeros(16, F)
    c[0:3] = (0.2, 0.7, 0.1)
    c[4:7] = (0.3, 0.5, 0.2)
    ci = c.view(U)
    ci[8], ci[9] = 250, 100
    c[10], c[11] = F(1.0 / width), F(1.0 / height)
    c[12], c[13] = 40.0, 60.0
    c[14] = 1000.0
    ci[15] = 2
    size = np.array([250, 100])
    groups = (2, 2)
    bound = 3

    ly, lx = np.mgrid[0:18, 0:32]
    sums = np.zeros(groups[0] * groups[1], F)
    for wy in range(groups[1]):
        for wx in range(groups[0]):
            px = (wx * 32 + lx) * 4 + 1
            py = (wy * 18 + ly) * 4 + 1
            inside = (px < size[0]) & (py < size[1])
            # Every sample point lies halfway between two texel centres on both axes: the
            # bilinear weights are exact halves. The bloom is read one texel further on.
            x0, y0 = np.clip(px - 1, 0, width - 1), np.clip(py - 1, 0, height - 1)
            x1, y1 = np.clip(px, 0, width - 1), np.clip(py, 0, height - 1)
            x2, y2 = np.clip(px + 1, 0, width - 1), np.clip(py + 1, 0, height - 1)

            def quad(image, xa, xb, ya, yb):
                return ((image[ya, xa] + image[ya, xb] + image[yb, xa] + image[yb, xb]) *
                        F(0.25)).astype(F)[..., :3]

            b = quad(bloom, x1, x2, y1, y2)
            f = quad(frame, x0, x1, y0, y1)
            luminance = ((b * c[0:3]).sum(-1, dtype=F) + (f * c[4:7]).sum(-1, dtype=F)).astype(F)
            d = (np.abs((size // 2)[None, None, :] - np.stack([px, py], -1)).astype(F) *
                 c[12:14]).astype(F)
            weight = (F(1) / np.exp2(bits(0x3338AA3B) * (d * d).sum(-1, dtype=F))).astype(F)
            value = (np.log(np.maximum(bits(0x38D1B717), luminance)) * c[14] * weight *
                     bits(0x37C4D9FB)).astype(F)
            value = np.where(inside, value, F(0)).astype(F).reshape(-1)
            for h in (288, 144, 72, 36, 18, 9, 4, 2, 1):
                value[:h] = (value[:h] + value[h:2 * h]).astype(F)
            sums[wx + ci[15] * wy] = value[0] + value[8]
    expected = sums.copy()
    written = np.arange(sums.size) < bound
    write_case(folder / "exposure_meter.bin", {
        "bloom": bloom, "frame": frame, "constants": c, "groups": np.array(groups, U),
        "bound": np.array([bound], U), "expected": expected,
        "written": written.astype(U)})


# ---- The tiled lighting ----

def clamp01(x):
    return np.clip(x, F(0), F(1)).astype(F)


def srgb_to_linear(x):
    x = x.astype(F)
    with np.errstate(divide="ignore"):
        high = np.exp2(F(2.4) * np.log2(np.abs(F(0.94786733) * x + F(0.0521327)))).astype(F)
    return np.where(x <= F(0.03928), x * F(0.07739938), high).astype(F)


def octahedral_normal(e):
    x = F(2) * e[..., 0] - F(1)
    y = F(2) * e[..., 1] - F(1)
    base = F(1) - np.abs(x)
    z = base - np.abs(y)
    fold = base < np.abs(y)
    sx = np.where(x >= 0, F(1), F(-1))
    nx = np.where(fold, sx * (F(1) - np.abs(y)), x)
    ny = np.where(fold, np.where(y >= 0, base, -base), y)
    v = np.stack([nx, ny, z], -1).astype(F)
    return (v / np.sqrt((v * v).sum(-1, keepdims=True))).astype(F)


def cube_coord(d):
    a = np.abs(d)
    zmaj = (a[..., 2] >= a[..., 0]) & (a[..., 2] >= a[..., 1])
    ymaj = ~zmaj & (a[..., 1] >= a[..., 0])
    face = np.where(zmaj, np.where(d[..., 2] < 0, 5, 4),
                    np.where(ymaj, np.where(d[..., 1] < 0, 3, 2), np.where(d[..., 0] < 0, 1, 0)))
    sc = np.where(zmaj, np.where(d[..., 2] < 0, -d[..., 0], d[..., 0]),
                  np.where(ymaj, d[..., 0], np.where(d[..., 0] < 0, d[..., 2], -d[..., 2])))
    tc = np.where(zmaj, -d[..., 1], np.where(ymaj, np.where(d[..., 1] < 0, -d[..., 2], d[..., 2]),
                                             -d[..., 1]))
    major = np.where(zmaj, d[..., 2], np.where(ymaj, d[..., 1], d[..., 0]))
    scale = np.abs(F(2) * major)
    return (sc / scale + F(0.5)).astype(F), (tc / scale + F(0.5)).astype(F), face


def dot3(a, b):
    return (a * b).sum(-1).astype(F)


def normalize(v):
    return (v / np.sqrt((v * v).sum(-1, keepdims=True))).astype(F)


def brdf(s, l_dir, a):
    h = normalize(-s["view"] - l_dir)
    lh = dot3(l_dir, h)
    nh = clamp01(dot3(s["n"], h))
    nl_raw = dot3(s["n"], l_dir)
    nl = clamp01(-nl_raw)
    x = F(1) + lh
    f5 = x ** 5
    fresnel = s["f0"] + (s["f90"] - s["f0"]) * f5
    a2 = a * a
    denom = F(1) + a2 * nh * nh - nh * nh
    vis = F(1) / (s["g_v"] * (nl + s["k"] - s["k"] * nl) * F(2)) * (F(1) / (denom * denom))
    return vis * fresnel * a2, F(1) - fresnel, nl, clamp01(np.maximum(F(0), nl_raw))


def sh9(c, n):
    return (c[3] + c[0] * n[..., 0] + c[1] * n[..., 1] + c[2] * n[..., 2] +
            c[4] * n[..., 0] * n[..., 1] + c[5] * n[..., 1] * n[..., 2] + c[6] * n[..., 2] ** 2 +
            c[7] * n[..., 0] * n[..., 2] + c[8] * (n[..., 0] ** 2 - n[..., 1] ** 2)).astype(F)


class Scene:
    """The buffers and images of one dispatch; the lists and images the shader must write."""

    def __init__(self, width, height, origin, tiles):
        self.width, self.height = width, height
        self.origin = origin
        self.tiles = tiles
        self.c = np.zeros(1024, F)
        self.cull = []      # (sphere (4), planes (4 x 4))
        self.lights = []    # 44 floats each
        self.volumes = []   # 6 planes
        self.probes = []    # 44 floats each
        self.cards = []     # 28 floats each
        self.bound = 1 << 20
        pass_plane = [0, 0, 0, 1]
        self.pass_planes = [pass_plane] * 4

    def cu(self, i, value):
        self.c.view(U)[i] = value


def light_record(pos, colour, atten_scale, atten_bias, type_=0, mask=0, layer=0, size=0.0,
                 specular=1.0, diff=1.0, cone=(0, 0, -1), cone_scale=0.0, cone_bias=1.0, near=0.0,
                 to_box=None, from_box=None):
    r = np.zeros(44, F)
    r[0:3] = pos
    r[3] = atten_scale
    r[4:7] = colour
    r[7] = atten_bias
    r[8], r[9], r[10] = specular, diff, size
    r.view(U)[11] = type_
    r[12:15] = cone
    r[15], r[16], r[17] = cone_scale, cone_bias, near
    r.view(U)[18] = mask
    r.view(U)[19] = layer
    if to_box is not None:
        r[20:32] = np.asarray(to_box, F).reshape(-1)
        r[32:44] = np.asarray(from_box, F).reshape(-1)
    return r


def tile_stage(sc, depth):
    """Per tile: the sets of lit, shadowed and coarse lights and the probe list; whether the
    tile has a surface."""
    c = sc.c
    cu = c.view(U)
    out = []
    for wy in range(sc.tiles[1]):
        for wx in range(sc.tiles[0]):
            x0 = sc.origin[0] + 16 * wx
            y0 = sc.origin[1] + 16 * wy
            d = depth[y0:y0 + 16, x0:x0 + 16]
            surface = d[d != 0]
            d_min = surface.min() if surface.size else np.array([0x7FFFFFFF], U).view(F)[0]
            d_max = surface.max() if surface.size else F(0)
            sky = bool((d == 0).any())
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                inv_far = F(1) / (d_max * c[25] + c[24])
                inv_near_neg = F(1) / -(c[25] * d_min + c[24])
            half_depth = (d_max - d_min) * F(0.5)
            centre = np.array([x0 + 8, y0 + 8, (d_min + d_max) * F(0.5)], F)
            left, right = c[72 + 4 * wx:76 + 4 * wx], c[76 + 4 * wx:80 + 4 * wx]
            top, bottom = c[876 + 4 * wy:880 + 4 * wy], c[880 + 4 * wy:884 + 4 * wy]
            axis = c[0:3]
            lit, shadowed, coarse = [], [], []
            highest = int(cu[6])
            count = min(len(sc.cull), highest + 1, int(cu[7]) * 256)
            for index in range(count):
                sphere, planes = sc.cull[index]
                radius = abs(sphere[3])
                dl = np.dot(left[:3], sphere[:3]) - left[3]
                dr = np.dot(right[:3], sphere[:3]) - right[3]
                dt = np.dot(top[:3], sphere[:3]) - top[3]
                db = np.dot(bottom[:3], sphere[:3]) - bottom[3]
                d_near = np.dot(axis, sphere[:3]) + inv_near_neg
                sides = max(-dl, -dt, dr, db) < radius
                if not (sides and (sky or d_near < radius)):
                    continue
                d_far = -np.dot(axis, sphere[:3]) + inv_far
                fine = max(d_far, d_near) < radius
                for pl in planes:
                    if not fine:
                        break
                    pl = np.asarray(pl, F)
                    fine = (np.dot(pl[:3], centre) -
                            ((abs(pl[0]) + abs(pl[1])) * 8 + half_depth * abs(pl[2]))) < pl[3]
                (shadowed if fine and sphere[3] < 0 else lit if fine else coarse).append(index)
            probes = []
            for v in range(min(int(cu[55]), 256, len(sc.volumes))):
                inside = True
                for p in range(6):
                    if not inside:
                        break
                    pl = np.asarray(sc.volumes[v][5 - p], F)
                    inside = (np.dot(pl[:3], centre) -
                              ((abs(pl[0]) + abs(pl[1])) * 8 + half_depth * abs(pl[2]))) < pl[3]
                if inside:
                    probes.append(v)
            out.append(dict(lit=lit, shadowed=shadowed, coarse=coarse, probes=probes,
                            surface=surface.size != 0, tile=(wx, wy)))
    return out


def lists_of(tiles, tiles_per_row):
    """Expected counts of each tile's region: (lit, shadowed, coarse) as written."""
    rows = []
    for t in tiles:
        lit = min(122, len(t["lit"]))
        shadowed = min(len(t["shadowed"]), 126 - lit)
        coarse = min(126 - lit - shadowed, len(t["coarse"]))
        wx, wy = t["tile"]
        rows.append([(wx + tiles_per_row * wy) * 128, lit, shadowed, coarse])
    return np.array(rows, U)


def pixel_stage(sc, img, tiles, enhanced):
    c = sc.c
    h, w = sc.height, sc.width
    diffuse_out = np.full((h, w, 4), F(-7), F)
    frame_out = img["frame_in"].copy()
    written = np.zeros((h, w), U)
    for t in tiles:
        wx, wy = t["tile"]
        x0, y0 = sc.origin[0] + 16 * wx, sc.origin[1] + 16 * wy
        ys, xs = np.mgrid[y0:y0 + 16, x0:x0 + 16]
        if not t["surface"]:
            diffuse_out[ys, xs] = 0
            continue
        depth = img["depth"][ys, xs]
        px, py = xs.astype(F), ys.astype(F)
        s = {}
        g0 = img["gbuffer0"][ys, xs]
        s["albedo"] = srgb_to_linear(g0[..., :3])
        s["n"] = octahedral_normal(img["gbuffer1"][ys, xs][..., :2])
        m = c[8:24].reshape(4, 4).T  # columns 8-11, 12-15, ...
        hom = np.stack([px, py, depth, np.ones_like(px)], -1).astype(F) @ m.T
        s["pos"] = (hom[..., :3] / hom[..., 3:4]).astype(F)
        cam = c[28:31]
        s["view"] = normalize(s["pos"] - cam)
        n_dot_view = dot3(s["n"], s["view"])
        nv = clamp01(-n_dot_view)
        g2 = img["gbuffer2"][ys, xs]
        specular_amount, light_amount = g2[..., 0], g2[..., 1]
        s["f0"] = srgb_to_linear(g2[..., 2])
        gloss = g2[..., 3]
        s["f90"] = clamp01(c[32] * s["f0"] + c[33])
        g = gloss.astype(np.float64)
        r = (((0.00111787 * g - 0.00294856) * g + 0.00209781) /
             (g * (0.01471809 * g - 0.00024165) + 0.00257877)).astype(F)
        s["r"] = r
        s["k"] = (F(0.3625) * r + F(0.15625)).astype(F)
        s["g_v"] = (F(2) * (nv + s["k"] - s["k"] * nv)).astype(F)
        flags = img["stencil"][ys, xs]
        translucency = np.where(flags & 4, F(0.5), F(0)).astype(F)
        flag0 = (flags & 1) != 0
        n = s["n"]

        lit = np.zeros(depth.shape + (3,), F)
        shadow = img["sun_shadow"][ys, xs].astype(F)
        sun = c[36:39]
        if enhanced:
            shadow = shadow * contact_shadow(sc, img, s["pos"], n, -sun / np.linalg.norm(sun),
                                             np.linalg.norm(s["pos"] - cam, axis=-1), m, cam)
        bx, by, bz, bw = brdf(s, np.broadcast_to(sun, s["pos"].shape), r)
        direct = shadow * bz
        specular = bx * direct
        diff = by * (shadow * translucency * bw + direct)
        sun_lit = c[40:43] * (s["albedo"] * diff[..., None] + specular[..., None])
        lit = np.where((shadow > 0)[..., None], sun_lit, lit).astype(F)

        pool = (lambda a: a * a * (F(1.6) - F(0.6) * a)) if enhanced else (lambda a: a * a)

        def energy_of(rec, atten):
            mask = rec.view(U)[18]
            masked = (mask == 1) & flag0 | (mask == 2) & ~flag0
            return np.where(masked, F(0), pool(atten)).astype(F)

        def sized(rec, dist2):
            if rec[10] > 0:
                t_ = rec[10] / np.maximum(F(1), np.sqrt(dist2) - F(0.5) * rec[10])
                return ((F(1) - r) * clamp01(t_) + r).astype(F)
            return r

        lit_count = min(122, len(t["lit"]))
        for index in t["lit"][:lit_count]:
            rec = sc.lights[index]
            type_ = rec.view(U)[11]
            if type_ != 3:
                d = s["pos"] - rec[0:3]
                dist2 = dot3(d, d)
                dist = np.sqrt(dist2)
                dir_ = d / dist[..., None]
                atten = clamp01(rec[3] * dist + rec[7])
                if type_ == 2:
                    atten = (np.where(dist >= rec[17], F(1), F(0)) * atten *
                             clamp01(dot3(dir_, rec[12:15]) * rec[15] + rec[16]))
            else:
                p4 = np.concatenate([s["pos"], np.ones(depth.shape + (1,), F)], -1)
                a_ = rec[20:32].reshape(3, 4)
                b_ = rec[32:44].reshape(3, 4)
                uvw = clamp01(p4 @ a_.T)
                u4 = np.concatenate([uvw, np.ones(depth.shape + (1,), F)], -1)
                nearest = u4 @ b_.T
                d = s["pos"] - nearest
                dist2 = dot3(d, d)
                dist = np.sqrt(dist2)
                with np.errstate(divide="ignore", invalid="ignore"):
                    dir_ = np.where((dist > F(0.01))[..., None], d / dist[..., None], -n)
                atten = clamp01(rec[3] * dist + F(1))
            energy = energy_of(rec, atten)
            on = energy > F(0.000001)
            a = sized(rec, dist2)
            bx, by, bz, bw = brdf(s, dir_.astype(F), a)
            direct = light_amount * energy * bz
            specular = rec[8] * bx * direct
            wrapped = clamp01((F(0.2) - dot3(n, dir_)) * F(0.8333333)) if enhanced else bz
            diff = by * light_amount * energy * wrapped * rec[9]
            add = rec[4:7] * (s["albedo"] * diff[..., None] + specular[..., None])
            lit = (lit + np.where(on[..., None], add, F(0))).astype(F)

        shadowed_count = min(len(t["shadowed"]), 126 - lit_count)
        for index in t["shadowed"][:shadowed_count]:
            rec = sc.lights[index]
            d = s["pos"] - rec[0:3]
            dist2 = dot3(d, d)
            dist = np.sqrt(dist2)
            dir_ = d / dist[..., None]
            cone = clamp01(dot3(dir_, rec[12:15]) * rec[15] + rec[16])
            atten = np.where(dist >= rec[17], F(1), F(0)) * clamp01(rec[3] * dist + rec[7]) * cone
            energy = energy_of(rec, atten)
            on = energy > F(0.000001)
            layer = int(rec.view(U)[19])
            a = sized(rec, dist2)
            bx, by, bz, bw = brdf(s, dir_.astype(F), a)
            shadowed = energy * img["spot_shadows"][layer][ys, xs]
            direct = shadowed * bz
            specular = rec[8] * bx * direct
            back = c[56 + 4 * layer] * translucency * shadowed
            diff = by * (bw * back + direct) * rec[9]
            add = rec[4:7] * (s["albedo"] * diff[..., None] + specular[..., None])
            lit = (lit + np.where(on[..., None], add, F(0))).astype(F)

        u, v, face = cube_coord(n)
        irradiance = img["irradiance"][face][..., :3] * c[39]
        amb_t = img["ambient"][ys, xs]
        amb = np.maximum(c[43], amb_t[..., :3])
        occlusion = amb_t[..., 3]
        sky_scale = np.where(flag0, F(1), c[31])
        amb_scale = np.where(flag0, c[35], c[34])
        a_sky = irradiance * sky_scale[..., None]
        ambient_light = a_sky + (amb * amb_scale[..., None] - a_sky) * occlusion[..., None]
        amb_luma = dot3(amb, np.array([0.2126, 0.7152, 0.0722], F))
        env = img["brdf"](gloss, -n_dot_view)
        env_specular = env[..., 0] * s["f0"] + env[..., 1] * s["f90"]
        diffuse = (s["albedo"] * (light_amount - light_amount * env_specular)[..., None] *
                   ambient_light + lit).astype(F)
        diffuse_out[ys, xs] = np.stack([diffuse[..., 2], diffuse[..., 1], diffuse[..., 0],
                                        env_specular], -1)

        refl = (s["view"] - F(2) * n_dot_view[..., None] * n).astype(F)
        probe_occlusion = c[54] * occlusion
        weight = np.zeros(depth.shape, F)
        probe_sum = np.zeros(depth.shape + (3,), F)
        for vol in t["probes"][:128]:
            p = sc.probes[vol]
            pos = s["pos"]
            local = (p[0:3] * pos[..., 0:1] + p[3:6] * pos[..., 1:2] + p[6:9] * pos[..., 2:3] +
                     p[9:12])
            wgt = (p[18] * clamp01(p[12] * np.abs(local[..., 0]) + p[15]) *
                   clamp01(p[13] * np.abs(local[..., 1]) + p[16]) *
                   clamp01(p[14] * np.abs(local[..., 2]) + p[17])).astype(F)
            tt = np.full(depth.shape, F(1000000))
            for axis in range(2):
                pl = np.array([p[32 + axis], p[35 + axis], p[38 + axis]], F)
                inv = F(1) / dot3(refl, pl)
                at = dot3(pos, pl) + p[41 + axis]
                tt = np.minimum(tt, np.maximum(inv - inv * at, -inv - inv * at))
            hit = pos + refl * tt[..., None] - p[29:32]
            _, _, hface = cube_coord(hit)
            layer = hface + 6 * int(p[19])
            cube = img["probe_cubes"][layer][..., :3]
            scale = c[53] * probe_occlusion * (amb_luma / sh9(p[20:29], n) - F(1)) + c[53]
            on = wgt != 0
            weight = weight + np.where(on, wgt, F(0))
            probe_sum = probe_sum + np.where(on[..., None], cube * (wgt * scale)[..., None], F(0))

        scale = probe_occlusion * (amb_luma / sh9(c[44:53], n) - F(1)) + F(1)
        _, _, sface = cube_coord(refl)
        sky_light = img["sky"][sface][..., :3]
        with np.errstate(divide="ignore", invalid="ignore"):
            specular = np.where((weight < 1)[..., None],
                                sky_light * (c[53] * (F(1) - weight) * scale)[..., None] + probe_sum,
                                probe_sum / weight[..., None])

        gg = gloss
        spread_g = F(1.9072) + gg * (F(-6.3832) + gg * (F(7.611) - F(3.135) * gg))
        card_sum = np.zeros(depth.shape + (3,), F)
        card_alpha = np.zeros(depth.shape, F)
        cu = c.view(U)
        for i in range(int(cu[26])):
            k = sc.cards[i]
            pos = s["pos"]
            plane_n = np.array([k[2], k[5], k[8]], F)
            in_front = dot3(pos, plane_n) + k[11]
            toward = dot3(refl, plane_n)
            axis_u = np.array([k[0], k[3], k[6]], F)
            axis_v = np.array([k[1], k[4], k[7]], F)
            pos_u = dot3(pos, axis_u) + k[9]
            pos_v = dot3(pos, axis_v) + k[10]
            spread = spread_g * spread_g * (pos_u * pos_u + pos_v * pos_v + in_front * in_front)
            with np.errstate(divide="ignore", invalid="ignore"):
                tq = in_front / -toward
            uu = tq * dot3(refl, axis_u) + pos_u
            vv = tq * dot3(refl, axis_v) + pos_v
            soft = np.sqrt(spread)
            hu = np.maximum(F(0), k[18] - soft)
            hv = np.maximum(F(0), k[19] - soft)
            du = uu - np.minimum(hu, np.maximum(-hu, uu))
            dv = vv - np.minimum(hv, np.maximum(-hv, vv))
            inv_spread = F(1) / spread
            falloff = clamp01(F(1) - inv_spread * (du * du + dv * dv))
            layer = int(np.round(k[22]))
            ramp = img["card_ramps"][layer][:3]
            colour = img["card_colour"][layer][:3]
            alpha_tex = img["card_alpha"][layer][1]
            rgb = k[23:26] * colour * ramp
            alpha = k[26] * falloff * falloff * alpha_tex * np.minimum(F(1), k[20] * inv_spread)
            on = (in_front >= F(0.0001)) & (toward <= F(-0.0001)) & (falloff != 0)
            alpha = np.where(on, alpha, F(0)).astype(F)
            rgb = np.where(on[..., None], rgb, F(0))
            card_sum = card_sum + (rgb - card_sum) * alpha[..., None]
            card_alpha = card_alpha + alpha - card_alpha * alpha

        reflections = specular * (F(1) - card_alpha)[..., None] + card_sum
        frame = img["frame_in"][ys, xs]
        result = frame[..., :3] + diffuse + reflections * (specular_amount * env_specular)[..., None]
        surface = depth != 0
        new = np.stack([result[..., 2], result[..., 1], result[..., 0], frame[..., 3]], -1)
        frame_out[ys, xs] = np.where(surface[..., None], new, frame)
        written[ys, xs] = surface
    return diffuse_out, frame_out, written


def contact_shadow(sc, img, pos, n, to_sun, cam_dist, m, cam):
    to_screen = np.linalg.inv(m.astype(np.float64)).astype(F)
    depth_image = img["depth"]
    hgt, wid = depth_image.shape
    length = np.clip(cam_dist * F(0.025), F(12), F(80))
    thickness = F(6) + cam_dist * F(0.012)
    start = (pos + n * (F(0.4) + cam_dist * F(0.0012))[..., None] +
             to_sun * (F(0.2) + cam_dist * F(0.0008))[..., None])
    occluded = np.zeros(cam_dist.shape, F)
    going = np.ones(cam_dist.shape, bool)
    for i in range(1, 15):
        t = F(i) / F(14)
        p = start + to_sun * (length * t * t)[..., None]
        h = np.concatenate([p, np.ones(p.shape[:-1] + (1,), F)], -1) @ to_screen.T
        going &= h[..., 3] > 0
        with np.errstate(divide="ignore", invalid="ignore"):
            sp = h[..., :3] / h[..., 3:4]
        going &= (sp[..., 0] >= 0) & (sp[..., 1] >= 0) & (sp[..., 0] < wid) & (sp[..., 1] < hgt)
        fx = np.clip(np.floor(np.nan_to_num(sp[..., 0])), 0, wid - 1).astype(int)
        fy = np.clip(np.floor(np.nan_to_num(sp[..., 1])), 0, hgt - 1).astype(int)
        sd = depth_image[fy, fx]
        hit = going & (sd > sp[..., 2]) & (sd != 0)
        q = np.stack([fx.astype(F), fy.astype(F), sd, np.ones_like(sd)], -1) @ m.T
        behind = (np.linalg.norm(p - cam, axis=-1) -
                  np.linalg.norm(q[..., :3] / q[..., 3:4] - cam, axis=-1))
        found = hit & (behind > 0) & (behind < thickness)
        occluded = np.where(found, np.maximum(occluded, F(1) - t * t), occluded)
    x = np.clip((cam_dist - F(3500)) / F(2500), 0, 1)
    fade = F(1) - x * x * (F(3) - F(2) * x)
    result = np.where(cam_dist > 6000, F(1), F(1) - F(0.9) * occluded * fade).astype(F)
    return result


SENTINEL = F(-7)
LIST_SENTINEL = 0xBEEF
OFFSETS = [16, 0, 0, 4, 8, 0, 12, 0]  # byte offsets of buffers 0 to 7


def layer_colours(rng, layers):
    return rng.uniform(0.1, 1.0, (layers, 4)).astype(F)


def brdf_lut_texels(size):
    u = (np.arange(size) + F(0.5)) / F(size)
    lut = np.zeros((size, size, 4), F)
    lut[..., 0] = F(0.2) + F(0.6) * u[None, :]
    lut[..., 1] = F(0.1) + F(0.3) * u[:, None]
    lut[..., 3] = 1
    lo, hi = F(0.5 / size), F(1 - 0.5 / size)

    def sample(x, y):
        x = np.clip(x, lo, hi)
        y = np.clip(y, lo, hi)
        return np.stack([F(0.2) + F(0.6) * x, F(0.1) + F(0.3) * y], -1).astype(F)
    return lut, sample


def base_scene(rng, enhanced_probe_weight):
    sc = Scene(48, 16, (16, 0), (2, 1))
    c = sc.c
    c[0:3] = (0, 0, 0.01)
    sc.cu(3, 2)
    sc.cu(4, 16)
    sc.cu(5, 0)
    c[8:24] = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 50, 0, 0, 0, 50, 1)
    c[24], c[25] = 1.0, 1.0
    c[28:31] = (24, 8, 200)
    c[31] = 0.8
    c[32], c[33] = 2.0, 0.1
    c[34], c[35] = 0.9, 0.7
    sun = np.array([-0.6, 0.0, -0.8], F)
    c[36:39] = sun
    c[39] = 1.1
    c[40:43] = (1.0, 0.95, 0.8)
    c[43] = 0.05
    c[44:53] = (0.1, 0.05, 0.2, 1.0, 0.01, 0.02, 0.03, 0.01, 0.02)
    c[53], c[54] = 0.9, 0.5
    c[56], c[60] = 0.3, 0.6
    for k in range(3):
        c[72 + 4 * k:76 + 4 * k] = (1, 0, 0, 16 + 16 * k)
    for k in range(2):
        c[876 + 4 * k:880 + 4 * k] = (0, 1, 0, 16 * k)

    images = {}
    depth = np.zeros((16, 48), F)
    depth[:, 35:] = 0.4           # tile 1: its first three columns are sky
    depth[:, 42:] = 0.55          # a raised block that can shade the floor before it
    depth[5, 37] = 0              # one sky pixel inside the surface
    images["depth"] = depth
    images["gbuffer0"] = rng.uniform(0.2, 0.9, (16, 48, 4)).astype(F)
    g1 = np.zeros((16, 48, 4), F)
    g1[..., :2] = rng.uniform(0.42, 0.58, (16, 48, 2))
    images["gbuffer1"] = g1
    g2 = np.zeros((16, 48, 4), F)
    g2[..., 0] = rng.uniform(0.2, 0.8, (16, 48))
    g2[..., 1] = rng.uniform(0.5, 1.0, (16, 48))
    g2[..., 2] = rng.uniform(0.1, 0.5, (16, 48))
    g2[..., 3] = rng.uniform(0.1, 0.6, (16, 48))
    images["gbuffer2"] = g2
    images["stencil"] = rng.choice(np.array([0, 1, 4, 5], np.uint8), (16, 48))
    shadow = rng.uniform(0.0, 1.0, (16, 48)).astype(F)
    shadow[shadow < 0.15] = 0
    images["sun_shadow"] = shadow
    images["spot_shadows"] = rng.uniform(0.2, 1.0, (2, 16, 48)).astype(F)
    images["irradiance"] = layer_colours(rng, 6)
    images["ambient"] = rng.uniform(0.0, 1.0, (16, 48, 4)).astype(F)
    lut, sample = brdf_lut_texels(16)
    images["brdf_lut"] = lut
    images["brdf"] = sample
    images["probe_cubes"] = layer_colours(rng, 12)
    images["sky"] = layer_colours(rng, 6)
    images["card_ramps"] = layer_colours(rng, 2)
    images["card_colour"] = layer_colours(rng, 2)
    images["card_alpha"] = layer_colours(rng, 2)
    images["frame_in"] = rng.uniform(0.0, 2.0, (16, 48, 4)).astype(F)

    near = (np.array([44, 8, 90, 11], F), sc.pass_planes)
    # Point lights, one with a size, a spot, a box holding part of the floor, a light masked
    # off for flag-0 pixels; then a shadowed spot, a light outside every tile and one left
    # coarse by a bounding plane.
    sc.cull.append(near)
    sc.lights.append(light_record((36, 8, 90), (1.0, 0.8, 0.6), -0.02, 1.2))
    sc.cull.append(near)
    sc.lights.append(light_record((44, 4, 85), (0.5, 0.5, 1.0), -0.03, 1.1, size=3.0, specular=0.7,
                                  diff=1.3))
    sc.cull.append(near)
    sc.lights.append(light_record((40, 12, 100), (0.9, 0.9, 0.5), -0.01, 1.0, type_=2,
                                  cone=(0, 0, -1), cone_scale=4.0, cone_bias=-3.0, near=5.0))
    sc.cull.append(near)
    sc.lights.append(light_record((0, 0, 0), (0.3, 0.2, 0.1), -0.05, 0.0, type_=3,
                                  to_box=[[1 / 8, 0, 0, -5], [0, 1 / 16, 0, 0],
                                          [0, 0, 1 / 20, -3]],
                                  from_box=[[8, 0, 0, 40], [0, 16, 0, 0], [0, 0, 20, 60]]))
    sc.cull.append(near)
    sc.lights.append(light_record((34, 10, 95), (0.7, 0.3, 0.3), -0.02, 1.0, mask=1))
    sc.cull.append((np.array([44, 8, 90, -11], F), sc.pass_planes))
    sc.lights.append(light_record((38, 6, 110), (0.6, 0.7, 0.8), -0.01, 1.0, layer=1,
                                  cone=(0, 0, -1), cone_scale=1.0, cone_bias=0.0))
    sc.cull.append((np.array([-500, 8, 90, 5], F), sc.pass_planes))
    sc.lights.append(light_record((-500, 8, 90), (5, 5, 5), -0.01, 1.0))
    # The highest light is in the tile: the threads past it must not add it again.
    sc.cull.append((np.array([44, 8, 90, 11], F),
                    [[0, 0, 0, 1], [1, 0, 0, -1000], [0, 0, 0, 1], [0, 0, 0, 1]]))
    sc.lights.append(light_record((44, 8, 90), (5, 5, 5), -0.01, 1.0))
    sc.cu(6, len(sc.cull) - 1)
    sc.cu(7, 1)

    sc.volumes.append([[0, 0, 0, 1]] * 6)
    probe = np.zeros(44, F)
    probe[0:12] = (1, 0, 0, 0, 1, 0, 0, 0, 1, -40, -8, -70)
    probe[12:15] = -0.01
    probe[15:18] = 1.2
    probe[18] = enhanced_probe_weight
    probe[19] = 1
    probe[20:29] = (0.05, 0.02, 0.1, 0.8, 0.01, 0.0, 0.02, 0.01, 0.0)
    probe[29:32] = (40, 8, 70)
    probe[32:44] = (0.05, 0, 0, 0, 0.05, 0, 0, 0, 0, -2.0, -0.4, 0)
    sc.probes.append(probe)
    sc.cu(55, 1)
    card = np.zeros(28, F)
    card[0:12] = (1, 0, 0, 0, 1, 0, 0, 0, -1, -40, -8, 120)
    card[12:18] = (0.01, 0, 0, 0.01, 0.5, 0.5)
    card[18:20] = (30, 30)
    card[20], card[21], card[22] = 100, 1, 1
    card[23:26] = (0.8, 0.9, 1.0)
    card[26], card[27] = 0.7, 0.3
    sc.cards.append(card)
    sc.cu(26, 1)
    return sc, images


def packed(values, offset_bytes, dtype=F):
    values = np.asarray(values, dtype).reshape(-1)
    pad = np.zeros(offset_bytes // values.itemsize, dtype)
    return np.concatenate([pad, values]).astype(dtype)


def write_lighting(folder, name, sc, images, enhanced, check_images):
    tiles = tile_stage(sc, images["depth"])
    counts = lists_of(tiles, 2)
    kinds = np.zeros((len(tiles), max(len(sc.cull), 1)), U)
    for i, t in enumerate(tiles):
        for kind, key in ((1, "lit"), (2, "shadowed"), (3, "coarse")):
            for index in t[key]:
                kinds[i, index] = kind
    arrays = {
        "frame_c": packed(sc.c, OFFSETS[0]),
        "cull_lights": packed(np.concatenate([np.concatenate([sph, np.asarray(pl, F).ravel()])
                                              for sph, pl in sc.cull]), OFFSETS[1]),
        "cull_volumes": packed(np.asarray(sc.volumes, F), OFFSETS[2]),
        "lights": packed(np.concatenate(sc.lights), OFFSETS[4]),
        "probes": packed(np.concatenate(sc.probes), OFFSETS[5]),
        "cards": packed(np.concatenate(sc.cards), OFFSETS[6]),
        "bound": np.array([sc.bound], U),
        "offsets": np.array(OFFSETS, U),
        "groups": np.array(sc.tiles, U),
        "size": np.array([sc.width, sc.height], U),
        "enhanced": np.array([1 if enhanced else 0], U),
        "counts": counts,
        "kinds": kinds,
        "lists_overflow": np.array([[len(t["lit"]) > 122, len(t["shadowed"]) > 256,
                                     len(t["coarse"]) > 126] for t in tiles], U),
    }
    for key in ("depth", "gbuffer0", "gbuffer1", "gbuffer2", "sun_shadow", "spot_shadows",
                "ambient", "brdf_lut", "frame_in", "irradiance", "probe_cubes", "sky",
                "card_ramps", "card_colour", "card_alpha"):
        arrays[key] = images[key].astype(F)
    arrays["stencil"] = images["stencil"].astype(U)
    if check_images:
        diffuse, frame, written = pixel_stage(sc, images, tiles, enhanced)
        frame = np.where(written[..., None] != 0, frame, SENTINEL).astype(F)
        arrays["diffuse_out"] = diffuse
        arrays["frame_out"] = frame
    write_case(folder / f"{name}.bin", arrays)
    return tiles


def tiled_lighting(folder):
    rng = np.random.default_rng(1110)
    sc, images = base_scene(rng, 0.5)
    write_lighting(folder, "tiled_lighting_native", sc, images, False, True)
    sc, images = base_scene(rng, 1.0)
    write_lighting(folder, "tiled_lighting_enhanced", sc, images, True, True)

    # 130 lit lights in each tile: 122 lit entries, at most 4 coarse ones.
    sc, images = base_scene(rng, 0.5)
    images["depth"][:, 16:] = 0.4
    sc.cull = [(np.array([40, 8, 90, 40], F), sc.pass_planes)] * 130
    sc.cull += [(np.array([40, 8, 90, 40], F),
                 [[0, 0, 0, 1], [1, 0, 0, -1000], [0, 0, 0, 1], [0, 0, 0, 1]])] * 10
    sc.lights = [light_record((40, 8, 90), (0.01, 0.01, 0.01), -0.01, 1.0)] * len(sc.cull)
    sc.cu(6, len(sc.cull) - 1)
    sc.cu(7, 1)
    write_lighting(folder, "tiled_lighting_lit130", sc, images, False, False)

    # 300 shadowed lights in two culling passes: the region keeps 126 of them; the game's
    # bound drops the second tile's entries from 200 on.
    sc, images = base_scene(rng, 0.5)
    images["depth"][:, 16:] = 0.4
    sc.cull = [(np.array([40, 8, 90, -40], F), sc.pass_planes)] * 300
    sc.lights = [light_record((40, 8, 110), (0.01, 0.01, 0.01), -0.01, 1.0, cone=(0, 0, -1),
                              cone_scale=1.0, cone_bias=0.0)] * 300
    sc.cu(6, 299)
    sc.cu(7, 2)
    sc.bound = 200
    write_lighting(folder, "tiled_lighting_shadowed300", sc, images, False, False)


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    exposure_meter(folder)
    tiled_lighting(folder)


if __name__ == "__main__":
    main()
