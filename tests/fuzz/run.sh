#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each from seeds taken from the shared fixtures, written
# here, or made by the seed maker (tests/fuzz/fuzz_seeds.cpp, with the writers of the formats).
#
#   tests/fuzz/run.sh [SECONDS] [HARNESS...]
#
# SECONDS per harness (default 600); HARNESS names like fuzz_zar (default: every harness of
# tests/fuzz/CMakeLists.txt). At most VANTOR_FUZZ_JOBS (default 4) harnesses run at a time,
# under nice. The corpus of each harness is kept in build/fuzz-runs/corpus/<harness> and grows
# across runs; inputs that crash land in build/fuzz-runs/crashes/ and make the script fail, as
# does a harness without seeds or one that stops without running an input (its log is in
# build/fuzz-runs/logs/). Each harness runs with a home and a data folder of its own, empty
# at the start, as the test stages of tools/test.sh do: one that leaves anything there fails,
# naming it. CI builds the harnesses but runs none.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-600}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  mapfile -t harnesses < <(sed -n 's/^vantor_add_fuzzer(\([a-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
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
nice ninja -C build/fuzz -j "${VANTOR_BUILD_JOBS:-6}" "${harnesses[@]}" fuzz_seeds

# The harnesses run with a home and a data folder of their own, empty at the start: a harness
# that reaches the real user folder (past the work folder it gives VANTOR_USER_DIR) writes
# there, and fails. Caches and settings of what it starts go to folders of the run that are
# not checked. The compiler cache above keeps the real home's path: only the harnesses see
# these.
homes=$(mktemp -d "${TMPDIR:-/tmp}/vantor-fuzz-home.XXXXXX")
trap 'rm -rf "$homes"' EXIT
run_in_home() { # name command...
  local home=$homes/$1
  shift
  mkdir -p "$home/home" "$home/data" "$home/cache" "$home/config" "$home/state"
  HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" "$@"
}
check_home() { # name: lists what stands in its home or data folder and fails when anything does
  local home=$homes/$1
  if [ -n "$(find "$home/home" "$home/data" -mindepth 1 -print -quit)" ]; then
    find "$home/home" "$home/data" -mindepth 1
    return 1
  fi
}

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
mkdir -p "$runs/seeds/fuzz_trp" "$runs/seeds/fuzz_npbind" "$runs/seeds/fuzz_playgo"
python3 - "$runs/seeds" <<'PY'
import struct, sys
seeds = sys.argv[1]
# A trophy pack with a picture, a plain and an encrypted configuration file.
files = [(b"ICON0.PNG", b"\x89PNG\r\n\x1a\n" + bytes(24)), (b"TROP.SFM", b"<trophyconf/>\n"),
         (b"TROP_00.ESFM", bytes(48))]
offset = 0x40 + 0x40 * len(files)
entries, data = b"", b""
for name, body in files:
    entries += name.ljust(32, b"\0") + struct.pack(">QQI12x", offset + len(data), len(body), 0)
    data += body
total = offset + len(data)
header = struct.pack(">IIQII", 0xDCA24D00, 1, total, len(files), 0x40).ljust(0x40, b"\0")
open(f"{seeds}/fuzz_trp/pack.trp", "wb").write(header + entries + data)
# npbind.dat: header and two bindings that carry their NPCommID.
body = b"\0\x10\0\x0cNPWR12345_00\0\x10\0\x0cNPWR54321_01"
open(f"{seeds}/fuzz_npbind/npbind.dat", "wb").write(
    struct.pack(">IIQQQ", 0xD294A018, 1, 32 + len(body), 0x4C, 2) + body)
# playgo-chunk.dat: a header with one chunk of one mchunk.
header = bytearray(256)
header[0:4] = b"plgo"
struct.pack_into("<HHHH", header, 10, 1, 1, 1, 1)
tables = struct.pack("<II", 256, 32) + struct.pack("<II", 288, 2) + struct.pack("<II", 290, 16)
header[0xC0:0xC0 + len(tables)] = tables
chunk = bytearray(32)
struct.pack_into("<H", chunk, 14, 1)
blob = bytes(header) + bytes(chunk) + struct.pack("<H", 0) + struct.pack("<QQ", 0, 4096)
struct.pack_into("<I", header, 16, len(blob))
open(f"{seeds}/fuzz_playgo/playgo-chunk.dat", "wb").write(bytes(header) + blob[256:])
PY
mkdir -p "$runs/seeds/fuzz_save_slot" "$runs/seeds/fuzz_trophy"
python3 - "$runs/seeds" "$fixtures/zar/param.sfo" <<'PY'
import struct, sys
seeds, sfo = sys.argv[1], open(sys.argv[2], "rb").read()
blob = lambda b: struct.pack("<H", len(b)) + b
icon = b"\x89PNG\r\n\x1a\n" + bytes(40)
# A slot with its param.sfo and icon, and a save-memory slot: mount, read the parameters, the
# mount information and the icon, search, set up, write and read save memory, unmount.
calls = bytes([0, 0, 1, 2, 2, 0, 0, 0, 16, 4, 0, 5, 0, 0, 16, 7, 0, 0, 0, 0, 4, 1, 1,
               8, 0, 16, 0, 0, 1, 0, 9, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0,
               1, 0, 1])
open(f"{seeds}/fuzz_save_slot/slot.bin", "wb").write(bytes([0x13]) + blob(sfo) + blob(icon) + calls)
# A set of five trophies (0 the platinum): register, query everything, unlock the rest.
user = ('<?xml version="1.0"?><trophyconf version="1.1"><npcommid>NPWR12345_00</npcommid>'
        '<group id="001"><name>G</name></group>' +
        "".join('<trophy id="%03d" hidden="no" ttype="%s" pid="%s"%s><name>T%d</name></trophy>'
                % (i, "P" if i == 0 else "B", "-1" if i == 0 else "000",
                   ' gid="001"' if i > 2 else "", i) for i in range(5)) + "</trophyconf>")
text = ('<?xml version="1.0"?><trophyconf><title-name>S</title-name><title-detail>D</title-detail>'
        '<group id="001"><name>G</name><detail>d</detail></group>' +
        "".join('<trophy id="%03d"><name>T%d</name><detail>x</detail></trophy>' % (i, i)
                for i in range(5)) + "</trophyconf>")
calls = bytes([0, 0, 1, 0, 1, 0, 2, 0, 0, 5, 0, 0, 3, 6, 0, 0, 3, 1, 7, 0, 0, 3, 1, 0, 8, 0, 0, 3,
               9, 0, 16, 0, 0, 1, 10, 0, 16, 0, 0, 1, 1, 12, 0, 0, 1, 0, 12, 0, 0, 2, 0, 12, 0, 0, 3, 0,
               12, 0, 0, 4, 0, 3, 0, 4, 0])
open(f"{seeds}/fuzz_trophy/set.bin", "wb").write(
    blob(user.encode()) + blob(text.encode()) + bytes([3]) + blob(icon) + blob(icon) + calls)
PY
text_seed fuzz_directory names.bin '\x00\x03\x05a.bin\x00\x03sub\x01\x01x\x00\x00\x20\x00\x00\x00\x01\x00\x02\x00\x00'
text_seed fuzz_gcn endpgm.bin '\x00\x00\x81\xbf'
text_seed fuzz_gcn_translate compute-endpgm.bin '\x05\x00\x00\x81\xbf'
text_seed fuzz_printf formats.txt '%d %5.2f %-8s|%x %llu %c %%\x00\x40'
text_seed fuzz_printf star.txt '%*.*f %p %hhd %n\x00\x10'
# Open a port, register two buffers, flip one, read the status, add a flip event, close.
text_seed fuzz_videoout port.bin '\x00\x00\x00\x00\x02\x00\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x80\x07\x00\x00\x38\x04\x00\x00\x80\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x02\x04\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x01\x0a\x01\x01\x01\x01'
text_seed fuzz_mount paths.txt 'data/a.txt\x00data/deep/b.txt\x00data/u/c.txt\x00data/m.txt\x00data/../../outside.txt\x00data'
text_seed fuzz_game_config_json CUSA51807.json '{"GPU": {"fps_limit": 30, "screen_width": 1920}, "General": {"volume_slider": 55}}\n'
text_seed fuzz_instance_socket ping.bin '\x00ping\n'
text_seed fuzz_instance_socket raise.bin '\x01raise\n'
# A write-data packet into the scratch memory, a NOP and an end-of-pipe event.
text_seed fuzz_pm4 stream.bin '\x00\x00\x03\x37\xc0\x00\x05\x00\x00\x00\x00\x5a\x5a\x00\x00\x00\x00\x2a\x00\x00\x00\x00\x10\x00\xc0\x00\x00\x00\x00'
text_seed fuzz_gnm_calls draw.bin '\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
# The fill pass (run function 0) on an empty draw.
text_seed fuzz_host_passes fill.bin '\x00'
text_seed fuzz_imgui_ini imgui.ini \
  '[Window][Debug##Default]\nPos=60,60\nSize=400,400\nCollapsed=0\n\n[Table][0x0A1B2C3D,3]\nRefScale=13\nColumn 0  Width=40 Sort=0v\nColumn 2  Weight=1.0\n\n'

# The pipeline store's records, pack and generic compute inputs, from the store's writers.
run_in_home fuzz_seeds build/fuzz/tests/fuzz/fuzz_seeds "$runs/seeds"
if ! written=$(check_home fuzz_seeds); then
  printf 'The seed maker wrote into the home or the data folder:
%s
' "$written" >&2
  exit 1
fi
# Modules of every stage the interface checks read, as glslc makes them.
mkdir -p "$runs/seeds/fuzz_spirv_interface"
for shader in tests/render/vulkan/spirv_interface/*; do
  glslc --target-env=vulkan1.3 "$shader" -o "$runs/seeds/fuzz_spirv_interface/$(basename "$shader").spv"
done

# Every harness starts from seeds: one without any would start from nothing, or not at all.
for name in "${harnesses[@]}"; do
  if [ -z "$(ls -A "$runs/seeds/$name" 2>/dev/null)" ]; then
    echo "$name has no seeds: add them to tests/fuzz/run.sh or tests/fuzz/fuzz_seeds.cpp" >&2
    exit 1
  fi
done

mkdir -p "$runs/crashes" "$runs/logs"
rm -rf "$runs/failed"
mkdir -p "$runs/failed"
run_one() {
  local name=$1 status=0
  mkdir -p "$runs/corpus/$name"
  run_in_home "$name" nice -n 10 "build/fuzz/tests/fuzz/$name" "$runs/corpus/$name" "$runs/seeds/$name" \
    -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$runs/crashes/$name-" >"$runs/logs/$name.log" 2>&1 || status=$?
  local executed written
  executed=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$runs/logs/$name.log" | tail -n 1)
  echo "$name: ${executed:-no} executions, $(ls "$runs/corpus/$name" | wc -l) corpus inputs, exit $status"
  # A crash leaves its input in the crashes folder; anything else that ends the run early, a
  # run that executed nothing, or one that wrote into its home, is a failure of its own.
  if [ "${executed:-0}" -eq 0 ] || [ "$status" -ne 0 ]; then
    echo "exit $status, ${executed:-no} executions" >"$runs/failed/$name"
  fi
  if ! written=$(check_home "$name"); then
    printf 'wrote into the home or the data folder: %s\n' "$(printf '%s' "$written" | tr '\n' ' ')" >>"$runs/failed/$name"
  fi
}
for name in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
done
wait

crashes=$(find "$runs/crashes" -type f | wc -l)
failed=$(find "$runs/failed" -type f | wc -l)
echo "$crashes crashing input(s) in $runs/crashes"
for f in "$runs"/failed/*; do
  if [ -e "$f" ]; then
    echo "$(basename "$f") failed ($(paste -sd ';' "$f")): see $runs/logs/$(basename "$f").log"
  fi
done
echo "${#harnesses[@]} harness(es) run, $failed failed"
[ "$crashes" -eq 0 ] && [ "$failed" -eq 0 ]
