#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on a game folder:
#   bash tools/run.sh --game /path/to/game-folder-or-archive.zar
# Relative paths in the arguments are taken from the folder the script was started in.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

bash "$repo/tools/install-deps.sh"
# A configured build folder re-runs its own configuration when a CMake file changed.
if [ ! -f "$repo/build/release/build.ninja" ]; then
  cmake -S "$repo" -B "$repo/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$repo/build/release" -j "$(nproc)" --target VantorEmberlin
exec "$repo/build/release/app/VantorEmberlin" "$@"
