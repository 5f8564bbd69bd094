#!/usr/bin/python3
"""PyTorch and numpy side of bench/unary_bench.cc at one thread: the twenty
"unary_op" functions over 1M elements and over 16K (in cache), on the same
input ranges, as elements per second in the same table layout. Every call
writes into a preallocated output (out=); numpy has no erf and no rsqrt
(its row is sqrt then reciprocal, two passes).

Given the build directory, it runs the C++ benchmark in every round,
between the peers, and prints the best rates with the ratios and the
targets:

  OMP_NUM_THREADS=1 taskset -c 3 /usr/bin/python3 bench/unary_torch.py build/release
"""
import numpy as np
import torch

from activation_torch import rate, row  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio

SIZES = [1 << 20, 16 * 1024]

# name, input range (as bench/unary_bench.cc has them), torch call, numpy
# call, target ratio of kivo to torch (None: scalar by design, no target).
FNS = [
    ("rsqrt", (1e-3, 100), lambda x, y: torch.rsqrt(x, out=y),
     lambda x, y: np.reciprocal(np.sqrt(x, out=y), out=y), None),
    ("sqrt", (1e-3, 100), lambda x, y: torch.sqrt(x, out=y),
     lambda x, y: np.sqrt(x, out=y), 1.0),
    ("square", (-10, 10), lambda x, y: torch.square(x, out=y),
     lambda x, y: np.square(x, out=y), 1.0),
    ("abs", (-10, 10), lambda x, y: torch.abs(x, out=y),
     lambda x, y: np.abs(x, out=y), 1.0),
    ("log", (1e-3, 100), lambda x, y: torch.log(x, out=y),
     lambda x, y: np.log(x, out=y), 1.0),
    ("log1p", (-0.5, 10), lambda x, y: torch.log1p(x, out=y),
     lambda x, y: np.log1p(x, out=y), None),
    ("exp", (-10, 10), lambda x, y: torch.exp(x, out=y),
     lambda x, y: np.exp(x, out=y), 1.0),
    ("erf", (-3, 3), lambda x, y: torch.erf(x, out=y), None, None),
    ("neg", (-10, 10), lambda x, y: torch.neg(x, out=y),
     lambda x, y: np.negative(x, out=y), 1.0),
    ("not", (-10, 10), lambda x, y: torch.logical_not(x, out=y),
     lambda x, y: np.logical_not(x, out=y), None),
    ("floor", (-10, 10), lambda x, y: torch.floor(x, out=y),
     lambda x, y: np.floor(x, out=y), 1.0),
    ("round", (-10, 10), lambda x, y: torch.round(x, out=y),
     lambda x, y: np.rint(x, out=y), 1.0),
    ("sin", (-10, 10), lambda x, y: torch.sin(x, out=y),
     lambda x, y: np.sin(x, out=y), 1.0),
    ("cos", (-10, 10), lambda x, y: torch.cos(x, out=y),
     lambda x, y: np.cos(x, out=y), 1.0),
    ("tan", (-10, 10), lambda x, y: torch.tan(x, out=y),
     lambda x, y: np.tan(x, out=y), 0.8),
    ("asin", (-1, 1), lambda x, y: torch.asin(x, out=y),
     lambda x, y: np.arcsin(x, out=y), None),
    ("acos", (-1, 1), lambda x, y: torch.acos(x, out=y),
     lambda x, y: np.arccos(x, out=y), None),
    ("atan", (-10, 10), lambda x, y: torch.atan(x, out=y),
     lambda x, y: np.arctan(x, out=y), None),
    ("bool", (-10, 10), lambda x, y: torch.ne(x, 0, out=y),
     lambda x, y: np.not_equal(x, 0, out=y), None),
    ("sign", (-10, 10), lambda x, y: torch.sign(x, out=y),
     lambda x, y: np.sign(x, out=y), None),
]


def peer_rates(show):
    """{case: {"torch": elem/s, "numpy": elem/s}} for one round; prints the
    rows when `show`."""
    gen = torch.Generator().manual_seed(42)
    rates = {}
    for n in SIZES:
        for name, (lo, hi), tfn, nfn, _ in FNS:
            x = torch.rand(n, generator=gen) * (hi - lo) + lo
            y = torch.empty_like(x)
            case = f"{name}/{n}"
            peers = rates.setdefault(case, {})
            peers["torch"] = rate(lambda: tfn(x, y), n)[0]
            if show:
                row(f"torch_{case}", n, lambda: tfn(x, y))
            if nfn is not None:
                xn, yn = x.numpy().copy(), np.empty(n, dtype=np.float32)
                peers["numpy"] = rate(lambda: nfn(xn, yn), n)[0]
                if show:
                    row(f"numpy_{case}", n, lambda: nfn(xn, yn))
    return rates


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, numpy {np.__version__}, threads {torch.get_num_threads()}")
    print(f"{'Benchmark':<34}{'Time':>13}   UserCounters...")
    shown = []  # the rows are printed in the first round only

    def peers():
        rates = peer_rates(show=not shown)
        shown.append(True)
        return rates

    best = best_of_rounds(args, "unary_bench", "elem/s", peers)
    if not args.build:
        return
    print(f"\n{'case (Gelem/s, best of ' + str(args.rounds) + ')':<26}{'kivo':>8}{'torch':>8}"
          f"{'numpy':>8}{'k/torch':>9}{'k/numpy':>9}{'target':>8}")
    for n in SIZES:
        for name, _, _, _, target in FNS:
            case = f"{name}/{n}"
            v = best.get(case, {})
            k, t, p = (v.get(peer, 0.0) for peer in ("kivo", "torch", "numpy"))
            cells = "".join(f"{x * 1e-9:8.3f}" if x else f"{'-':>8}" for x in (k, t, p))
            goal = "-" if target is None else f"{target:.1f}x" + (
                " ok" if k and t and k / t >= target else " NO")
            print(f"{case:<26}{cells}{ratio(k, t):>9}{ratio(k, p):>9}{goal:>8}")


if __name__ == "__main__":
    main()
