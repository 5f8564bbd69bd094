#!/usr/bin/python3
"""PyTorch side of bench/index_bench.cc at one thread, on the same shapes
and byte counts: torch.index_select of [1, 1000, 256] by 128 indices on dim
1; zero_ + index_put_(accumulate=True) of 10k updates (rows of 64 into
[1000, 64], single elements into [4096]); torch.nonzero of [1, 256, 256]
half non-zero; F.one_hot of [1, 512] with 1000 classes. GB/s of the bytes
the C++ side counts, so each ratio is a ratio of times.

Given the build directory it runs the C++ benchmark in every round,
between the peers, and prints the ratios (best of the rounds):

  taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/index_torch.py build/release
"""

import torch
import torch.nn.functional as F

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio

# case: bytes per call (the C++ side's count)
CASES = {
    "gather/1x1000x256_axis1_by128": 128 * 256 * 4,
    "scatter_nd/10k_rows64_into1000": 10000 * 64 * 4,
    "scatter_nd/10k_elements_into4096": 10000 * 4,
    "where/1x256x256_half": 256 * 256 * 4,
    "one_hot/1x512_depth1000": 512 * 1000 * 4,
}
TARGETS = {  # the least kivo / torch ratio asked for
    "gather/1x1000x256_axis1_by128": 0.8,
    "scatter_nd/10k_rows64_into1000": 0.5,
    "scatter_nd/10k_elements_into4096": 0.5,
    "where/1x256x256_half": 0.5,
    "one_hot/1x512_depth1000": 1.0,
}


def peer_rates():
    """{case: {"torch": GB/s}} for one round."""
    gen = torch.Generator().manual_seed(42)
    fns = {}
    with torch.no_grad():
        x = torch.rand(1, 1000, 256, generator=gen)
        idx = torch.randint(0, 1000, (128,), generator=gen)
        y = torch.empty(1, 128, 256)
        fns["gather/1x1000x256_axis1_by128"] = lambda: torch.index_select(x, 1, idx, out=y)

        def scatter(out, index, upd):
            def run():
                out.zero_()
                out.index_put_((index,), upd, accumulate=True)
            return run

        fns["scatter_nd/10k_rows64_into1000"] = scatter(
            torch.empty(1000, 64), torch.randint(0, 1000, (10000,), generator=gen),
            torch.rand(10000, 64, generator=gen))
        fns["scatter_nd/10k_elements_into4096"] = scatter(
            torch.empty(4096), torch.randint(0, 4096, (10000,), generator=gen),
            torch.rand(10000, generator=gen))

        w = torch.rand(1, 256, 256, generator=gen)
        w[torch.rand(1, 256, 256, generator=gen) < 0.5] = 0
        nz = torch.empty(0, 3, dtype=torch.long)
        fns["where/1x256x256_half"] = lambda: torch.nonzero(w, out=nz)

        hot = torch.randint(0, 1000, (1, 512), generator=gen)
        fns["one_hot/1x512_depth1000"] = lambda: F.one_hot(hot, 1000)
        return {case: {"torch": rate(fn, CASES[case] * 1e-9)[0]} for case, fn in fns.items()}


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    best = best_of_rounds(args, "index_bench", "GB/s", peer_rates)
    print(f"\n{'case (GB/s)':<36}{'kivo':>8}{'torch':>8}{'k/torch':>9}{'target':>8}")
    for case in CASES:
        v = best.get(case, {})
        k, t = v.get("kivo", 0.0), v.get("torch", 0.0)
        cells = "".join(f"{x:8.2f}" if x else f"{'-':>8}" for x in (k, t))
        print(f"{case:<36}{cells}{ratio(k, t):>9}{TARGETS[case]:>7.1f}x")


if __name__ == "__main__":
    main()
