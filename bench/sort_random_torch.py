#!/usr/bin/python3
"""numpy and PyTorch side of bench/sort_bench.cc and bench/random_bench.cc at
one thread, in elements per second (best of the rounds):

- sort and argsort of [64, 4096] along dim 1, [4096, 64] along dim 0 and
  one line of 2^20, on uniform values and on 16 distinct values (ties):
  np.sort / np.argsort (quicksort) and torch.sort / torch.argsort;
- torch.rand and torch.randn over 2^20 values (out=), torch._standard_gamma
  over 2^20 alphas of 0.5 and 2, F.dropout(p=0.5, training) over 2^20 values,
  and torch.multinomial(torch.softmax(x, -1), S, replacement=True) over
  [32, 50000] logits with S of 1 and 64 (the layer takes logits, so the
  softmax is part of the work; elements: the logits).

Given the build directory it runs both C++ benchmarks in every round,
between the peers, and prints the ratios with the targets:

  taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/sort_random_torch.py build/release
"""
import numpy as np
import torch
import torch.nn.functional as F

from activation_torch import rate  # best of three timed batches
from bench_rounds import best_of_rounds, parse_args, ratio

# name, shape, axis, ties (as sort_bench.cc)
SORT_CASES = [
    ("64x4096_axis1", (64, 4096), 1, False),
    ("64x4096_axis1_ties", (64, 4096), 1, True),
    ("4096x64_axis0", (4096, 64), 0, False),
    ("4096x64_axis0_ties", (4096, 64), 0, True),
    ("1x1048576_axis1", (1, 1 << 20), 1, False),
    ("1x1048576_axis1_ties", (1, 1 << 20), 1, True),
]
# kivo / numpy at least, for contiguous lines of 1k or more
SORT_TARGET = {"sort": 0.67, "argsort": 0.5}
N = 1 << 20
RANDOM_CASES = ["uniform_1M", "normal_1M", "gamma_1M_a0.5", "gamma_1M_a2", "dropout_1M",
                "multinomial_32x50000_s1", "multinomial_32x50000_s64"]
RANDOM_TARGET = 0.5  # kivo / torch at least


def sort_values(gen, shape, ties):
    x = torch.rand(*shape, generator=gen) * 2 - 1
    return torch.floor(x * 8) if ties else x


def peer_rates():
    """{case: {"torch": elem/s, "numpy": elem/s}} for one round."""
    gen = torch.Generator().manual_seed(42)
    rates = {}
    with torch.no_grad():
        for name, shape, axis, ties in SORT_CASES:
            x = sort_values(gen, shape, ties)
            xn = x.numpy()
            n = x.numel()
            values, indices = torch.empty_like(x), torch.empty(shape, dtype=torch.long)
            rates[f"sort/{name}"] = {
                "numpy": rate(lambda: np.sort(xn, axis=axis, kind="quicksort"), n)[0],
                "torch": rate(lambda: torch.sort(x, dim=axis, out=(values, indices)), n)[0]}
            rates[f"argsort/{name}"] = {
                "numpy": rate(lambda: np.argsort(xn, axis=axis, kind="quicksort"), n)[0],
                "torch": rate(lambda: torch.argsort(x, dim=axis), n)[0]}
        y = torch.empty(N)
        rates["uniform_1M"] = {"torch": rate(lambda: torch.rand(N, out=y), N)[0]}
        rates["normal_1M"] = {"torch": rate(lambda: torch.randn(N, out=y), N)[0]}
        for a, name in ((0.5, "gamma_1M_a0.5"), (2.0, "gamma_1M_a2")):
            alpha = torch.full((N,), a)
            rates[name] = {"torch": rate(lambda: torch._standard_gamma(alpha), N)[0]}
        x = torch.rand(N, generator=gen) * 2 - 1
        rates["dropout_1M"] = {"torch": rate(lambda: F.dropout(x, 0.5, True), N)[0]}
        logits = torch.rand(32, 50000, generator=gen) * 2 - 1
        for s in (1, 64):
            rates[f"multinomial_32x50000_s{s}"] = {"torch": rate(
                lambda: torch.multinomial(torch.softmax(logits, -1), s, replacement=True),
                logits.numel())[0]}
    return rates


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, numpy {np.__version__}, threads {torch.get_num_threads()}")
    best = best_of_rounds(args, ["sort_bench", "random_bench"], "elem/s", peer_rates)
    print(f"\n{'case (Melem/s)':<30}{'kivo':>9}{'numpy':>9}{'torch':>9}"
          f"{'k/numpy':>9}{'k/torch':>9}{'target':>9}")
    for op in ("sort", "argsort"):
        for name, shape, _, _ in SORT_CASES:
            v = best.get(f"{op}/{name}", {})
            k, n, t = (v.get(p, 0.0) for p in ("kivo", "numpy", "torch"))
            goal = f"{SORT_TARGET[op]}x" if "axis1" in name else "none"  # contiguous lines
            cells = "".join(f"{x * 1e-6:9.1f}" if x else f"{'-':>9}" for x in (k, n, t))
            print(f"{op + '/' + name:<30}{cells}{ratio(k, n):>9}{ratio(k, t):>9}{goal:>9}")
    print()
    for name in RANDOM_CASES:
        v = best.get(name, {})
        k, t = v.get("kivo", 0.0), v.get("torch", 0.0)
        cells = "".join(f"{x * 1e-6:9.1f}" if x else f"{'-':>9}" for x in (k, 0.0, t))
        print(f"{name:<30}{cells}{'-':>9}{ratio(k, t):>9}{f'{RANDOM_TARGET}x':>9}")


if __name__ == "__main__":
    main()
