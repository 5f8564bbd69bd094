#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, the library's own objects and tier flags) and
# runs the four of them side by side, each for SECONDS, on the seed corpus
# fuzz/seeds with the dictionary fuzz/kivo.dict. Any crash, leak, timeout or
# sanitizer report fails the script, which prints the report's tail and the
# reproducer; rerun one with build/fuzz/fuzz/TARGET FILE.
#
# New layer types add a seed: a small description under fuzz/seeds/ that
# loads (one file per layer class, each storage kind or setting worth
# reaching), and their type name, keys and values to fuzz/kivo.dict;
# tests/fuzz_corpus_test.cc checks both.
#
# Usage: scripts/fuzz.sh [SECONDS]   (default 60 per target)
#        scripts/fuzz.sh coverage    line coverage of runtime/, kernels/ and
#                                    layers/ over the seeds and the corpus
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fuzz
arg="${1:-60}"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
targets=(structure_fuzzer weights_fuzzer files_fuzzer tensor_fuzzer)

configure() {
  local dir=$1 flags=$2
  # A cache made with another compiler would be rebuilt without our options.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF -DKIVO_BUILD_TOOLS=OFF -DKIVO_BUILD_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
  cmake --build "$dir" -j "$jobs" --target kivo_fuzz
}

if [ "$arg" = coverage ]; then
  dir=build/fuzz-cov
  configure "$dir" "-O1 -fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
  rm -rf "$dir/profiles" && mkdir -p "$dir/profiles"
  objects=("$dir/fuzz/${targets[0]}")
  for t in "${targets[@]}"; do
    mkdir -p "build/fuzz/corpus/$t"
    # One process runs the whole corpus, and the heap it keeps grows past
    # the fuzzing run's per-unit limit.
    LLVM_PROFILE_FILE="$dir/profiles/$t.profraw" \
      "$dir/fuzz/$t" -runs=0 -rss_limit_mb=8192 -artifact_prefix="$dir/" \
      "build/fuzz/corpus/$t" fuzz/seeds >/dev/null 2>&1
    [ "$t" = "${targets[0]}" ] || objects+=(-object "$dir/fuzz/$t")
  done
  llvm-profdata-14 merge -sparse "$dir"/profiles/*.profraw -o "$dir/fuzz.profdata"
  report=(llvm-cov-14 report "${objects[@]}" -instr-profile="$dir/fuzz.profdata"
          "$PWD/runtime" "$PWD/kernels" "$PWD/layers")
  "${report[@]}" > "$dir/report.txt"
  for part in runtime kernels layers; do
    awk -v p="$part/" '$1 ~ "^"p { split($0, f); lines += f[8]; missed += f[9] }
      END { printf "%-8s lines %6d  covered %6.2f%%\n", p, lines, 100 * (lines - missed) / lines }' \
      "$dir/report.txt"
  done
  tail -n 1 "$dir/report.txt"
  echo "per file: $dir/report.txt"
  exit 0
fi

configure build/fuzz \
  "-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t"
  rm -f "build/fuzz/artifacts/$t"/*
  "build/fuzz/fuzz/$t" -max_total_time="$arg" -timeout=30 -rss_limit_mb=2560 \
    -malloc_limit_mb=2048 -dict=fuzz/kivo.dict -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t/" "build/fuzz/corpus/$t" fuzz/seeds \
    >"build/fuzz/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: $(grep -E '^#[0-9]+' "build/fuzz/$t.log" | tail -n 1)"
    grep -E 'stat::number_of_executed_units' "build/fuzz/$t.log" || true
  else
    failed=1
    echo "== $t failed; report:"
    grep -v -E '^#[0-9]+|^INFO:' "build/fuzz/$t.log" | tail -n 60
    for f in "build/fuzz/artifacts/$t"/*; do
      [ -e "$f" ] || continue
      echo "== reproducer $f (rerun: build/fuzz/fuzz/$t $f):"
      od -A d -c "$f" | head -n 40
    done
  fi
done
exit $failed
