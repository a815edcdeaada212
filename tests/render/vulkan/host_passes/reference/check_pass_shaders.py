#!/usr/bin/env python3
"""Checks the host passes' built SPIR-V modules through spirv-cross's reflection: the size of
each push-constant block Params, the combined image samplers and their bindings, that the
modules kept their debug names, and the upper-left fragment origin; for the native compute
passes their workgroup size, every resource's name and binding in set 0, the translated
shaders' 64-byte push block and the specialisation constant.

Usage: check_pass_shaders.py SPIRV_CROSS SPIRV_DIS SHADER_FOLDER"""

import json
import re
import subprocess
import sys
from pathlib import Path

# Module: (Params bytes, sampler names by binding).
EXPECTED = {
    "final_copy.frag": (12, ["picture"]),
    "half_far.frag": (20, ["depth", "scene"]),
    "post_blur7.frag": (32, ["src"]),
    "copy_scaled.frag": (12, ["src"]),
    "bloom_add.frag": (32, ["dirt", "bloom"]),
    "depth_copy.frag": (8, ["depth"]),
    "bloom_blur7.frag": (112, ["src"]),
    "depth_haze.frag": (32, ["depth_tex", "blurred"]),
    "rain.frag": (100, ["depth", "rain_map", "sky"]),
    "tonemap.frag": (108, ["distortion", "hdr", "bloom", "lut", "lut_blend", "noise"]),
    "quarter_fog.frag": (136, ["depth", "sky", "before"]),
    "volumetric.frag": (124, ["depth", "sun_map"]),
    "scene_fog.frag": (160, ["depth", "shafts", "sky", "before", "volume"]),
    "fill.frag": (20, []),
    "bloom_bright.frag": (108, ["depth", "hdr"]),
    "motion_prep.frag": (16, ["velocity"]),
    "motion_tile_max.frag": (8, ["velocity"]),
    "motion_gather.frag": (28, ["tile_max", "colour", "velocity", "noise", "depth",
                                "colour_point"]),
    "motion_composite.frag": (16, ["velocity", "blurred"]),
    "sun_shafts.frag": (48, ["depth"]),
    "aa_edges.frag": (20, ["colour"]),
    "aa_blend.frag": (24, ["weights", "motion_point", "motion_linear", "colour_point",
                           "colour_linear"]),
    "aa_weights.frag": (44, ["edges", "area", "search"]),
    "bloom_combine.frag": (36, ["level60", "level240", "level120", "level30"]),
    "linear_depth.frag": (24, ["depth"]),
    "ambient_occlusion.frag": (128, ["normals", "lin_depth"]),
    "ao_blur.frag": (28, ["lin_depth", "occlusion"]),
    "ssr_half.frag": (12, ["depth", "stencil", "frame"]),
    "ssr_quarter.frag": (16, ["half_frame"]),
    "ssr_fill.frag": (12, ["quarter_frame", "traced"]),
    "ssr_blur.frag": (20, ["src"]),
    "ssr_trace.frag": (236, ["quarter", "normals", "quarter_linear", "history"]),
    "ssr_mirror.frag": (184, ["ssr", "lit", "normals", "depth", "gloss", "stencil"]),
    "opaque_depth.frag": (4, ["depth"]),
    "camera_motion.frag": (56, ["depth"]),
    "scene_copy.frag": (128, ["source"]),
}

# The sprites pass's modules: (samplers, storage buffers), each (name, binding).
_RECORDS = [("View", 1), ("Particles", 2), ("List", 3), ("Materials", 4), ("Args", 5)]
SPRITE_MODULES = {
    "sparks.comp": ([("scene_depth", 6), ("sprites512", 7)],
                    [("Sparks", 0)] + _RECORDS + [("Live", 8)]),
    "sparks.vert": ([], [("Sparks", 0), ("View", 1), ("Live", 8)]),
    "sparks.frag": ([("scene_depth", 6)], [("View", 1)]),
    "lights.comp": ([("sprites512", 7)], [("Bins", 0), ("Lights", 8)] + _RECORDS),
    "lights.frag": ([("scene_depth", 6), ("albedos", 9), ("normals", 10), ("opaque_depth", 11)],
                    [("View", 1), ("Lights", 8)]),
}

# Modules with specialisation constants: their ids, in order.
SPECIALISATION = {
    "ambient_occlusion.frag": list(range(192)),
    "bloom_combine.frag": [0],
    "tonemap.frag": [0, 1, 2],
}

# Modules that demote the invocations they write nothing for.
DEMOTING = {"rain.frag", "quarter_fog.frag", "scene_fog.frag", "aa_edges.frag"}


def block_size(types, type_name):
    block = types[type_name]
    end = 0
    for member in block["members"]:
        count = 1
        for n in member.get("array", []):
            count *= n
        stride = member.get("array_stride", 0)
        scalar = {"float": 4, "uint": 4, "int": 4, "vec2": 8, "vec3": 12, "vec4": 16,
                  "uvec4": 16, "uvec2": 8, "ivec2": 8}[member["type"]]
        size = stride * count if stride else scalar
        end = max(end, member["offset"] + size)
    return end


# The native compute passes: local size, resource names by binding, specialisation constants.
COMPUTE = {
    "exposure_meter.comp": ((32, 18, 1),
                            ["constants", "result", "user_data", "bloom", "frame",
                             "linear_clamp"], []),
    "tiled_lighting.comp": ((16, 16, 1),
                            ["frame_c", "cull_lights", "cull_volumes", "tile_lists", "lights",
                             "probes", "cards", "user_data", "depth_image", "gbuffer0",
                             "gbuffer1", "sun_shadow", "gbuffer2", "stencil", "spot_shadows",
                             "irradiance_cube", "ambient", "brdf_lut", "diffuse_out",
                             "probe_cubes", "sky_cube", "card_ramps", "card_colour",
                             "card_alpha_map", "frame_in", "frame_out", "linear_clamp",
                             "linear_mips", "linear_wrap"], [("ENHANCED", 0)]),
}


def check_compute(cross, dis, folder, failures):
    for name, (size, resources, constants) in COMPUTE.items():
        spv = folder / f"{name}.spv"
        reflection = json.loads(subprocess.run([cross, str(spv), "--reflect"], check=True,
                                               capture_output=True, text=True).stdout)
        text = subprocess.run([dis, str(spv)], check=True, capture_output=True, text=True).stdout
        local = "LocalSizeId %uint_{} %uint_{} %uint_{}".format(*size)
        if local not in text and "LocalSize {} {} {}".format(*size) not in text:
            failures.append(f"{name}: local size not {size}")
        bindings = []
        for kind in ("ssbos", "separate_images", "images", "separate_samplers"):
            bindings += [(r["set"], r["binding"]) for r in reflection.get(kind, [])]
        if sorted(bindings) != [(0, i) for i in range(len(resources))]:
            failures.append(f"{name}: bindings {sorted(bindings)}")
        # The resources' variables by name, in binding order.
        names = re.findall(r'OpName %(\w+) "(\w+)"', text)
        by_id = {i: n for i, n in names}
        decorated = re.findall(r"OpDecorate %(\w+) Binding (\d+)", text)
        got = [by_id.get(i) for i, _ in sorted(decorated, key=lambda d: int(d[1]))]
        if got != resources:
            failures.append(f"{name}: resources {got}, expected {resources}")
        pushes = reflection.get("push_constants", [])
        types = reflection.get("types", {})
        if len(pushes) != 1 or types[pushes[0]["type"]]["name"] != "AuxData" or \
                block_size(types, pushes[0]["type"]) != 64:
            failures.append(f"{name}: no 64-byte AuxData push block")
        specs = [(c["name"], c["id"]) for c in reflection.get("specialization_constants", [])]
        if specs != constants:
            failures.append(f"{name}: specialisation constants {specs}")


def main():
    cross, dis, folder = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    failures = []
    for name, (push_bytes, samplers) in EXPECTED.items():
        spv = folder / f"{name}.spv"
        reflection = json.loads(subprocess.run([cross, str(spv), "--reflect"], check=True,
                                               capture_output=True, text=True).stdout)
        types = reflection.get("types", {})
        pushes = reflection.get("push_constants", [])
        if len(pushes) != 1 or types[pushes[0]["type"]]["name"] != "Params":
            failures.append(f"{name}: one push-constant block Params expected")
        elif block_size(types, pushes[0]["type"]) != push_bytes:
            failures.append(f"{name}: Params is {block_size(types, pushes[0]['type'])} bytes, "
                            f"{push_bytes} expected")
        textures = sorted(reflection.get("textures", []), key=lambda t: t["binding"])
        got = [(t["name"], t["binding"], t["set"]) for t in textures]
        want = [(n, i, 0) for i, n in enumerate(samplers)]
        if got != want:
            failures.append(f"{name}: samplers {got}, expected {want}")
        text = subprocess.run([dis, str(spv)], check=True, capture_output=True, text=True).stdout
        if "OriginUpperLeft" not in text:
            failures.append(f"{name}: no upper-left origin")
        if 'OpName %main "main"' not in text:
            failures.append(f"{name}: debug names dropped")
        if (name in DEMOTING) != ("OpCapability DemoteToHelperInvocation" in text):
            failures.append(f"{name}: demotion {'missing' if name in DEMOTING else 'unexpected'}")
        ids = sorted(c["id"] for c in reflection.get("specialization_constants", []))
        if ids != SPECIALISATION.get(name, []):
            failures.append(f"{name}: specialisation ids {ids[:4]}... ({len(ids)})")
    vert = subprocess.run([dis, str(folder / "fullscreen.vert.spv")], check=True,
                          capture_output=True, text=True).stdout
    if 'OpName %uv "uv"' not in vert:
        failures.append("fullscreen.vert: no output uv")
    # The mesh vertex shader: the raw vertex words at binding 7 and the 128 bytes it shares
    # with the scene copy's fragment shader.
    mesh = json.loads(subprocess.run([cross, str(folder / "mesh_pass.vert.spv"), "--reflect"],
                                     check=True, capture_output=True, text=True).stdout)
    ssbos = [(b["name"], b["binding"]) for b in mesh.get("ssbos", [])]
    if ssbos != [("Vertices", 7)]:
        failures.append(f"mesh_pass.vert: storage buffers {ssbos}")
    pushes = mesh.get("push_constants", [])
    if len(pushes) != 1 or block_size(mesh["types"], pushes[0]["type"]) != 128:
        failures.append("mesh_pass.vert: Params not 128 bytes")
    # The sprites pass's five modules: one 80-byte Params, their samplers and storage buffers
    # by binding, demotion in the two fragment shaders.
    for name, (textures, buffers) in SPRITE_MODULES.items():
        spv = folder / f"{name}.spv"
        reflection = json.loads(subprocess.run([cross, str(spv), "--reflect"], check=True,
                                               capture_output=True, text=True).stdout)
        types = reflection.get("types", {})
        pushes = reflection.get("push_constants", [])
        if len(pushes) != 1 or types[pushes[0]["type"]]["name"] != "Params" or \
                block_size(types, pushes[0]["type"]) != 80:
            failures.append(f"{name}: one 80-byte Params expected")
        got = sorted((t["name"], t["binding"]) for t in reflection.get("textures", []))
        if got != sorted(textures):
            failures.append(f"{name}: samplers {got}")
        got = sorted((b["name"], b["binding"]) for b in reflection.get("ssbos", []))
        if got != sorted(buffers):
            failures.append(f"{name}: storage buffers {got}")
        text = subprocess.run([dis, str(spv)], check=True, capture_output=True, text=True).stdout
        demotes = "OpCapability DemoteToHelperInvocation" in text
        if demotes != name.endswith(".frag"):
            failures.append(f"{name}: demotion {'missing' if name.endswith('.frag') else 'unexpected'}")
        if name.endswith(".frag") and "OriginUpperLeft" not in text:
            failures.append(f"{name}: no upper-left origin")
    check_compute(cross, dis, folder, failures)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
