#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on a game folder:
#   bash tools/run.sh --game /path/to/game-folder-or-archive.zar
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target VantorEmberlin
exec build/release/app/VantorEmberlin "$@"
