#!/usr/bin/env bash
# Builds and runs the whole test suite: the shared-weights and random-layer
# tests under ThreadSanitizer (instances sharing one ThreadSharedWeight
# predict in parallel threads; sample layers draw from one generator in
# parallel threads), a release build (and the check that the 128-bit kernel
# tier holds no AVX2 instruction), then a debug build under
# AddressSanitizer and UndefinedBehaviorSanitizer (CTest's summary last),
# then the fuzz targets for 15 s each (scripts/fuzz.sh).
# Usage: scripts/test.sh [tsan|release|sanitize|fuzz|all]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
which="${1:-all}"

run_suite() {
  local dir=$1; shift
  # Tests on even where the cache says otherwise (run-example.sh builds the
  # runner alone in build/release).
  cmake -S . -B "$dir" -DKIVO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

if [ "$which" = all ] || [ "$which" = tsan ]; then
  echo "== thread sanitizer: shared weights and the sample generator in parallel threads =="
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1 -fno-omit-frame-pointer" >/dev/null
  cmake --build build/tsan -j "$jobs" --target shared_weights_test random_layers_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/shared_weights_test
  # The sample layers of several threads share one generator.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/random_layers_test
fi
if [ "$which" = all ] || [ "$which" = release ]; then
  echo "== release build =="
  run_suite build/release -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_BENCH=ON
  scripts/check-tiers.sh build/release
fi
if [ "$which" = all ] || [ "$which" = sanitize ]; then
  echo "== debug build with address and undefined-behaviour sanitizers =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKIVO_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
fi
if [ "$which" = all ] || [ "$which" = fuzz ]; then
  echo "== fuzz targets over the seed corpus, 15 s each =="
  scripts/fuzz.sh 15
fi
