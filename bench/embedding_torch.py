#!/usr/bin/python3
"""numpy and PyTorch side of bench/embedding_bench.cc at one thread:
numpy.take (into a preallocated output) and F.embedding of 64k ids into the
same tables (1k and 1M rows of 16, 128 and 1024 float32 or int8 elements),
in GB/s of output, best of the rounds; with the build directory, the C++
benchmark runs in every round too and the ratios are printed:

  taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/embedding_torch.py build/release
"""

import numpy as np
import torch
import torch.nn.functional as F

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio

IDS = 65536
CASES = [(v, d, t) for v in (1000, 1000000) for t in ("float32", "int8") for d in (16, 128, 1024)]


def name(v, d, t):
    return f"V{v}_D{d}_{t}"


def peer_rates():
    rates = {}
    rng = np.random.default_rng(7)
    with torch.no_grad():
        for v, d, t in CASES:
            dtype = np.float32 if t == "float32" else np.int8
            # Every byte written (no row is a shared zero page), no temporary.
            table = np.empty((v, d), dtype)
            table[...] = (np.arange(d) & 127).astype(dtype)
            ids = rng.integers(0, v, IDS)
            out = np.empty((IDS, d), dtype)
            gb = IDS * d * table.itemsize * 1e-9
            weight, ids_t = torch.from_numpy(table), torch.from_numpy(ids)
            rates[name(v, d, t)] = {
                "numpy": rate(lambda: np.take(table, ids, axis=0, out=out), gb)[0],
                "torch": rate(lambda: F.embedding(ids_t, weight), gb)[0],
            }
    return rates


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, numpy {np.__version__}, threads {torch.get_num_threads()}")
    best = best_of_rounds(args, "embedding_bench", "GB/s", peer_rates)
    print(f"\n{'case (GB/s of output)':<26}{'row B':>6}{'kivo':>8}{'numpy':>8}{'torch':>8}"
          f"{'k/numpy':>9}{'k/torch':>9}")
    for v, d, t in CASES:
        r = best.get(name(v, d, t), {})
        k, n, p = (r.get(x, 0.0) for x in ("kivo", "numpy", "torch"))
        cells = "".join(f"{x:8.2f}" if x else f"{'-':>8}" for x in (k, n, p))
        row = d * (4 if t == "float32" else 1)
        print(f"{name(v, d, t):<26}{row:>6}{cells}{ratio(k, n):>9}{ratio(k, p):>9}")


if __name__ == "__main__":
    main()
