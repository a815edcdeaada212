#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each from seeds taken from the shared fixtures.
#
#   tests/fuzz/run.sh [SECONDS] [HARNESS...]
#
# SECONDS per harness (default 600); HARNESS names like fuzz_zar (default: all). At most
# VANTOR_FUZZ_JOBS (default 4) harnesses run at a time, under nice. The corpus of each harness
# is kept in build/fuzz-runs/corpus/<harness> and grows across runs; inputs that crash land in
# build/fuzz-runs/crashes/ and make the script fail. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-600}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(fuzz_zar fuzz_psf fuzz_elf fuzz_config_json fuzz_users_json fuzz_keys_json
             fuzz_config_toml fuzz_trp fuzz_npbind fuzz_playgo fuzz_patch fuzz_directory fuzz_gcn)
fi
jobs=${VANTOR_FUZZ_JOBS:-4}
fixtures=../shared/fixtures
runs=build/fuzz-runs

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run tools/install-deps.sh" >&2; exit 1; }
done
[ -d "$fixtures" ] || { echo "fixtures not found at $fixtures" >&2; exit 1; }

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vantor-ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTOR_FUZZ=ON -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=OFF
nice ninja -C build/fuzz -j "${VANTOR_BUILD_JOBS:-6}" "${harnesses[@]}"

# Seeds: the fixtures where the format has one, else a few small well-formed inputs.
seed() { # harness name [file...]
  local dir="$runs/seeds/$1"
  shift
  mkdir -p "$dir"
  for f in "$@"; do cp "$f" "$dir/"; done
}
text_seed() { # harness name text
  mkdir -p "$runs/seeds/$1"
  printf '%b' "$3" >"$runs/seeds/$1/$2"
}
rm -rf "$runs/seeds"
seed fuzz_zar "$fixtures/zar/game.zar"
seed fuzz_psf "$fixtures/zar/param.sfo"
cp "$fixtures/homebrew/quake/sce_sys/param.sfo" "$runs/seeds/fuzz_psf/quake.sfo"
seed fuzz_elf "$fixtures/homebrew/quake/eboot.bin" "$fixtures"/homebrew/quake/sce_module/*.prx
text_seed fuzz_config_json small.json \
  '{"General": {"neo_mode": false, "volume_slider": 80},\n "GPU": {"fps_limit": 60, "screen_width": 1280},\n "Log": {"filter": "*:Info"}}\n'
text_seed fuzz_users_json users.json \
  '{"Users": {"user": [{"user_id": 1000, "user_name": "Player", "user_color": 1, "controller_port": 1}], "commit_hash": ""}}\n'
text_seed fuzz_keys_json keys.json '{"TrophyKeySet": {"ReleaseTrophyKey": "00112233445566778899AABBCCDDEEFF"}}\n'
text_seed fuzz_config_toml config.toml \
  '[General]\nvolumeSlider = 80\nlogFilter = "*:Info"\n[GPU]\nscreenWidth = 1280\nallowHDR = false\n[Keys]\nTrophyKey = "00112233445566778899AABBCCDDEEFF"\n'
text_seed fuzz_patch patch.xml \
  '\x00<Patches Serial="CUSA51807"><Patch Name="a" Enabled="true"><Write Offset="0x10" Type="u32" Value="7" Expect="00 00 00 00"/><Write Offset="0x20" Value="90 90"/></Patch></Patches>'
text_seed fuzz_patch index.json '\x01{"files": [{"file": "fixes.xml", "enabled": true, "disabled_patches": ["a"]}]}'
text_seed fuzz_trp header.trp '\xdc\xa2\x4d\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x40'
text_seed fuzz_npbind header.dat '\xd2\x94\xa0\x18\x00\x00\x01\x00'
text_seed fuzz_playgo header.dat 'plgo'
text_seed fuzz_directory names.bin '\x00\x03\x05a.bin\x00\x03sub\x01\x01x\x00\x00\x20\x00\x00\x00\x01\x00\x02\x00\x00'
text_seed fuzz_gcn endpgm.bin '\x00\x00\x81\xbf'

mkdir -p "$runs/crashes" "$runs/logs"
run_one() {
  local name=$1
  mkdir -p "$runs/corpus/$name"
  nice -n 10 "build/fuzz/tests/fuzz/$name" "$runs/corpus/$name" "$runs/seeds/$name" \
    -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$runs/crashes/$name-" >"$runs/logs/$name.log" 2>&1 || true
  echo "$name: $(grep -c '' "$runs/logs/$name.log") log lines, $(ls "$runs/corpus/$name" | wc -l) corpus inputs"
}
for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
done
wait

crashes=$(find "$runs/crashes" -type f | wc -l)
echo "$crashes crashing input(s) in $runs/crashes"
[ "$crashes" -eq 0 ]
