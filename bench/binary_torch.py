#!/usr/bin/python3
"""PyTorch and numpy side of bench/binary_bench.cc at one thread: add, mul
and div on [8, 64, 56, 56], add and mul of [8, 64, 56, 56] with
[1, 64, 1, 1], add and div of [8, 64, 56, 1] with [8, 1, 56, 1] and pow on 2^20
positive bases, in output elements per second (best of the rounds), every
call writing into a preallocated output (out=).

Given the build directory it runs bench/binary_bench in every round,
between the peers, and prints the ratios with the targets:

  taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/binary_torch.py build/release
"""

import numpy as np
import torch

from activation_torch import rate  # best of three timed batches
from bench_rounds import best_of_rounds, parse_args, ratio

# name, op, shape of a, shape of b, range of a, range of b (as binary_bench.cc)
CASES = [
    ("add/same_8x64x56x56", "add", (8, 64, 56, 56), (8, 64, 56, 56), (-1, 1), (-1, 1)),
    ("mul/same_8x64x56x56", "mul", (8, 64, 56, 56), (8, 64, 56, 56), (-1, 1), (-1, 1)),
    ("div/same_8x64x56x56", "div", (8, 64, 56, 56), (8, 64, 56, 56), (-1, 1), (0.5, 2)),
    ("add/channel_8x64x56x56_1x64x1x1", "add", (8, 64, 56, 56), (1, 64, 1, 1), (-1, 1), (-1, 1)),
    ("mul/channel_8x64x56x56_1x64x1x1", "mul", (8, 64, 56, 56), (1, 64, 1, 1), (-1, 1), (-1, 1)),
    ("add/alltail_8x64x56x1_8x1x56x1", "add", (8, 64, 56, 1), (8, 1, 56, 1), (-1, 1), (-1, 1)),
    ("div/alltail_8x64x56x1_8x1x56x1", "div", (8, 64, 56, 1), (8, 1, 56, 1), (-1, 1), (0.5, 2)),
    ("pow/positive_1M", "pow", (1, 1, 1, 1 << 20), (1, 1, 1, 1 << 20), (0.1, 10), (-2, 2)),
]
TORCH = {"add": torch.add, "mul": torch.mul, "div": torch.div, "pow": torch.pow}
NUMPY = {"add": np.add, "mul": np.multiply, "div": np.divide, "pow": np.power}
# kivo / torch at least; None: scalar by design, no target.
TARGETS = {"same": 0.9, "channel": 0.8, "alltail": None, "positive": 1.0}


def uniform(gen, shape, lo_hi):
    lo, hi = lo_hi
    return torch.rand(*shape, generator=gen) * (hi - lo) + lo


def peer_rates():
    """{case: {"torch": elem/s, "numpy": elem/s}} for one round."""
    gen = torch.Generator().manual_seed(42)
    rates = {}
    with torch.no_grad():
        for name, op, sa, sb, ra, rb in CASES:
            a, b = uniform(gen, sa, ra), uniform(gen, sb, rb)
            y = torch.empty(torch.broadcast_shapes(a.shape, b.shape))
            an, bn, yn = a.numpy(), b.numpy(), np.empty(tuple(y.shape), np.float32)
            f, g = TORCH[op], NUMPY[op]
            n = y.numel()
            rates[name] = {"torch": rate(lambda: f(a, b, out=y), n)[0],
                           "numpy": rate(lambda: g(an, bn, out=yn), n)[0]}
    return rates


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, numpy {np.__version__}, threads {torch.get_num_threads()}")
    best = best_of_rounds(args, "binary_bench", "elem/s", peer_rates)
    print(f"\n{'case (Gelem/s)':<36}{'kivo':>8}{'torch':>8}{'numpy':>8}"
          f"{'k/torch':>9}{'k/numpy':>9}{'target':>8}")
    for name, *_ in CASES:
        v = best.get(name, {})
        k, t, n = (v.get(p, 0.0) for p in ("kivo", "torch", "numpy"))
        target = TARGETS[name.split("/")[1].split("_")[0]]
        cells = "".join(f"{x * 1e-9:8.3f}" if x else f"{'-':>8}" for x in (k, t, n))
        goal = f"{target:.1f}x" if target else "none"
        print(f"{name:<36}{cells}{ratio(k, t):>9}{ratio(k, n):>9}{goal:>8}")


if __name__ == "__main__":
    main()
