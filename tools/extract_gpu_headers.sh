#!/bin/sh
# Extracts, once, the published GPU headers that the constants test compares the command
# processor's tables against: the command-processor packets and the register, field and enum
# headers of the GPU family, from the kernel source archive; and the family's driver source
# whose tile-mode table the tiling test compares the tile-mode table against.
# usage: extract_gpu_headers.sh ARCHIVE OUTDIR
set -eu
archive=$1
out=$2
mkdir -p "$out"
tmp=$(mktemp -d "$out/extract.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tar -xJf "$archive" -C "$tmp" --wildcards \
    '*/drivers/gpu/drm/amd/amdgpu/cikd.h' \
    '*/drivers/gpu/drm/amd/include/asic_reg/gca/gfx_7_2_d.h' \
    '*/drivers/gpu/drm/amd/include/asic_reg/gca/gfx_7_2_sh_mask.h' \
    '*/drivers/gpu/drm/amd/include/asic_reg/gca/gfx_7_2_enum.h' \
    '*/drivers/gpu/drm/amd/amdgpu/gfx_v7_0.c'
for name in cikd.h gfx_7_2_d.h gfx_7_2_sh_mask.h gfx_7_2_enum.h gfx_v7_0.c; do
    find "$tmp" -name "$name" -exec cp {} "$out/$name" \;
done
