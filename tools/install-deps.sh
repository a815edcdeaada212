#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Packages already present are skipped, so a second run does nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config ccache git python3 binutils
  # the linker every build tree uses (several times faster than the default one)
  lld
  # libraries
  libfmt-dev libspdlog-dev nlohmann-json3-dev libtoml11-dev libcli11-dev
  libboost-dev libzydis-dev libxbyak-dev libxxhash-dev libzstd-dev zlib1g-dev
  libpugixml-dev libssl-dev libsdl2-dev libpng-dev libzip-dev
  # the game's HTTP and HTTPS requests: the client library and the trust store
  libcpp-httplib-dev ca-certificates
  # the overlay core (Dear ImGui) and PNG screenshots; the presenter's shaders compiled at build
  libimgui-dev libstb-dev glslc
  # diagnostics: frame capture (loaded at run time), the sampler's function names and lines
  librenderdoc librenderdoc-dev libdw-dev
  # the folder picker and SDL's message boxes (zenity); opening the user folder (xdg-open)
  zenity xdg-utils
  # the overlay's fonts: Noto Sans (built in), Noto Sans CJK (read at run time), DejaVu
  # Sans Condensed Bold (the large captions)
  fonts-noto-core fonts-noto-cjk fonts-dejavu-extra
  # audio decoding (FFmpeg) and output
  libavcodec-dev libavutil-dev libswresample-dev libopenal-dev
  # video decoding's conversion to NV12
  libswscale-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev xxhash llvm-14
  # the HTTP benchmark's reference client
  libcurl4-openssl-dev
  # the socket tests' network namespace (tools/netns_run.sh: unshare, ip; ss to compare with)
  iproute2 util-linux
  # audio test streams: tone generation, encoders and reference decoders
  ffmpeg sox lame mpg123 faad
  # HTTP tests: test CAs and TLS servers, a reference client
  openssl curl
  # start-up tests: an older processor under emulation, a virtual display
  qemu-user xvfb xdotool imagemagick
  # the window tests read X windows back (xwininfo); a window manager that minimises a window
  # the way the window library reads back
  x11-utils openbox
  # the published GPU headers the GPU constants test reads
  linux-source-6.1
  spirv-headers spirv-tools
  # the host passes: their shaders' reflection test and the NumPy reference images
  spirv-cross python3-numpy
  # the texture packs' and dumps' tests: Pillow reads the .dds and .png files
  python3-pil
  # the CPU Vulkan device, its loader and the validation layers the shader tests run on
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  # fuzzing (tests/fuzz/run.sh): clang 14 with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
)

# One query for every package: each installed one prints its name, the rest are missing.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
