#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite in four trees:
# - build/release (RelWithDebInfo, GCC): builds everything and runs every test.
# - build/asan (Debug, GCC, AddressSanitizer + UndefinedBehaviorSanitizer, line tables only):
#   builds only the programs it runs (target asan_tests) and runs the unit tests again; tests
#   that reserve the real guest address window are labelled "guestwindow" and run only in the
#   plain build (sanitizer shadow memory overlaps that window).
# - build/tsan (RelWithDebInfo, ThreadSanitizer, line tables only): builds the programs
#   labelled "tsan" (target tsan_tests) and runs them.
# - build/fuzz-check (clang 14, Debug, libFuzzer + ASan/UBSan, line tables only): builds the
#   fuzz harnesses (target fuzz_harnesses), does not run them (tests/fuzz/run.sh does).
# All trees link with lld and read the Vulkan bindings precompiled (GCC trees).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vantor-ccache}"
# Four build trees share the cache: room for all of them, so none evicts another's objects.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Paths inside the tree are hashed relative to it, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# The test stages run with a home and a data folder of their own, empty at the start: a test
# that reaches the real user folder (past VANTOR_USER_DIR and its program's own folder) writes
# there, and the run fails. Caches and settings of the tools the tests start (the Vulkan
# driver's shader cache, the window manager) go to folders of the run that are not checked.
# The compiler cache above keeps the real home's path: only the test stages see these.
test_home=$(mktemp -d "${TMPDIR:-/tmp}/vantor-test-home.XXXXXX")
trap 'rm -rf "$test_home"' EXIT
mkdir -p "$test_home/home" "$test_home/data" "$test_home/cache" "$test_home/config" \
         "$test_home/state"
run_tests() {
  HOME="$test_home/home" XDG_DATA_HOME="$test_home/data" XDG_CACHE_HOME="$test_home/cache" \
    XDG_CONFIG_HOME="$test_home/config" XDG_STATE_HOME="$test_home/state" "$@"
}
check_test_home() {
  if [ -n "$(find "$test_home/home" "$test_home/data" -mindepth 1 -print -quit)" ]; then
    echo "The $1 tests wrote into the home or the data folder:" >&2
    find "$test_home/home" "$test_home/data" -mindepth 1 >&2
    exit 1
  fi
}

# Configure output stays in the log: what it says about missing tools explains missing tests.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
run_tests ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600
check_test_home release

if [ "${VANTOR_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON \
        -DVANTOR_BUILD_BENCH=OFF
  cmake --build build/asan -j "$jobs" --target asan_tests
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 \
    -L unit -LE guestwindow
  check_test_home sanitizer

  # ThreadSanitizer over the thread-heavy programs only (label tsan): a cold build of just
  # those stays within minutes. Any report fails its test.
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_TSAN=ON \
        -DVANTOR_BUILD_BENCH=OFF
  cmake --build build/tsan -j "$jobs" --target tsan_tests
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp" \
    run_tests ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 -L tsan
  check_test_home ThreadSanitizer
fi

# The fuzz harnesses are built, not run, so that none falls behind the code it calls: one
# clang 14 build of just the harnesses, unoptimised since nothing runs them here (a third
# less compile time); tests/fuzz/run.sh builds its own optimised tree, build/fuzz, and runs them.
if [ "${VANTOR_SKIP_FUZZ_BUILD:-0}" != "1" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz-check -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DVANTOR_FUZZ=ON -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=OFF
  cmake --build build/fuzz-check -j "$jobs" --target fuzz_harnesses
fi
