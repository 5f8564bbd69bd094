#!/usr/bin/env bash
# Builds the library and the model runner, then runs the bundled example
# model with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
command -v python3 >/dev/null || { apt-get update -qq && apt-get install -y -qq python3; }
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target kivo-run
python3 examples/make_example.py
build/release/tools/kivo-run examples/tiny.kivo examples/tiny.weights --batch 2 --iters 20 "$@"
