#!/usr/bin/python3
"""PyTorch and numpy side of bench/norm_reduce_bench.cc at one thread:
torch.nn.LayerNorm(1024) on 256 rows and LayerNorm(64) on 16384 rows, torch
sum / mean / amax / amin / prod and numpy add / mean / maximum / minimum /
multiply .reduce over [1, 256, 1024]
dim 1 (inner 1024) and dim 2 (inner 1), [1024, 256] over its last axis and
one row of 2^20, in GB/s of input (best of the rounds).

Given the build directory, it first checks the kernels of libkivo.so on the
same shapes against F.layer_norm (atol 1e-5 max|gamma| + rtol 1e-5) and
numpy (sum and mean within L 2^-24 sum|x| of a float64 sum, the product
within L 2^-24 |p| of a float64 product, max and min exact), then
runs the C++ benchmark in every round, between the peers, and prints the
ratios:

  taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 \\
    /usr/bin/python3 bench/norm_reduce_torch.py build/release
"""
import ctypes
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio

NORM_SHAPES = [(1024, 256), (64, 16384)]  # (L, rows)
# name, shape, dim, and the kernel's (outer, axis, inner)
REDUCE_SHAPES = [
    ("1x256x1024_dim1", (1, 256, 1024), 1, (1, 256, 1024)),
    ("1x256x1024_dim2", (1, 256, 1024), 2, (256, 1024, 1)),
    ("1024x256_last", (1024, 256), 1, (1024, 256, 1)),
    ("row_2^20", (1 << 20,), 0, (1, 1 << 20, 1)),
]
OPS = ["sum", "mean", "max", "min", "prod"]
TORCH_OPS = {"sum": torch.sum, "mean": torch.mean, "max": torch.amax, "min": torch.amin,
             "prod": torch.prod}
NUMPY_OPS = {"sum": np.add.reduce, "max": np.maximum.reduce, "min": np.minimum.reduce,
             "prod": np.multiply.reduce,
             "mean": lambda x, axis, out: np.mean(x, axis=axis, out=out)}


def gbps(fn, x):
    """GB/s of x read by fn()."""
    return rate(fn, x.numel() * 4e-9)[0]


def norm_name(length, rows):
    return f"layernorm/L{length}_rows{rows}"


def peer_rates():
    """{case: {"torch": GB/s, "numpy": GB/s}} for one round."""
    gen = torch.Generator().manual_seed(42)
    rates = {}
    with torch.no_grad():
        for length, rows in NORM_SHAPES:
            m = torch.nn.LayerNorm(length).eval()
            m.weight.uniform_(-1, 1, generator=gen)
            m.bias.uniform_(-1, 1, generator=gen)
            x = torch.rand(rows, length, generator=gen) * 2 - 1
            rates[norm_name(length, rows)] = {"torch": gbps(lambda: m(x), x)}
        for name, shape, dim, _ in REDUCE_SHAPES:
            x = torch.rand(*shape, generator=gen) * 2 - 1
            xn = x.numpy()
            for op in OPS:
                y = TORCH_OPS[op](x, dim)
                yn = NUMPY_OPS[op](xn, axis=dim, out=None)
                yn = np.empty_like(yn) if isinstance(yn, np.ndarray) else None
                f = TORCH_OPS[op]
                g = NUMPY_OPS[op]
                rates[f"{op}/{name}"] = {
                    "torch": gbps(lambda: f(x, dim, out=y), x),
                    "numpy": gbps(lambda: g(xn, axis=dim, out=yn), x),
                }
    return rates


# ---- libkivo.so through ctypes ---------------------------------------------

def load_kernels(build):
    lib = ctypes.CDLL(os.path.join(build, "libkivo.so"))
    fp = ctypes.POINTER(ctypes.c_float)
    ull = ctypes.c_ulonglong
    norm = lib._Z9layerNormPfPKfS1_S1_fy
    norm.argtypes = [fp, fp, fp, fp, ctypes.c_float, ull]
    norm.restype = None
    reduce = {}
    for op, sym in (("sum", "_ZN4kivo15reduce_sum_avx2EPfPKfyyy"),
                    ("mean", "_ZN4kivo16reduce_mean_avx2EPfPKfyyy"),
                    ("max", "_ZN4kivo15reduce_max_avx2EPfPKfyyy"),
                    ("min", "_ZN4kivo15reduce_min_avx2EPfPKfyyy"),
                    ("prod", "_ZN4kivo16reduce_prod_avx2EPfPKfyyy")):
        f = getattr(lib, sym)
        f.argtypes = [fp, fp, ull, ull, ull]
        f.restype = None
        reduce[op] = f
    return norm, reduce


def ptr(a, offset=0):
    return ctypes.cast(a.ctypes.data + 4 * offset, ctypes.POINTER(ctypes.c_float))


def check(build):
    """Checks the kernels against F.layer_norm and numpy; True when all hold."""
    norm, reduce = load_kernels(build)
    rng = np.random.default_rng(7)
    ok = True
    for length, rows in NORM_SHAPES + [(3, 5), (9, 5), (1000, 7)]:
        x = rng.uniform(-1, 1, (rows, length)).astype(np.float32)
        g = rng.uniform(-2, 2, length).astype(np.float32)
        b = rng.uniform(-1, 1, length).astype(np.float32)
        out = np.empty_like(x)
        for r in range(rows):
            norm(ptr(out, r * length), ptr(x, r * length), ptr(g), ptr(b), 1e-5, length)
        want = F.layer_norm(torch.from_numpy(x), (length,), torch.from_numpy(g),
                            torch.from_numpy(b), eps=1e-5).numpy()
        err = np.abs(out - want) - (1e-5 * np.abs(g).max() + 1e-5 * np.abs(want))
        ok &= report(f"layernorm L={length} rows={rows} vs F.layer_norm", err.max())
    for name, shape, dim, (outer, axis, inner) in REDUCE_SHAPES:
        x = rng.uniform(-1, 1, shape).astype(np.float32)
        exact = np.add.reduce(x.astype(np.float64), axis=dim).reshape(outer, inner)
        tol = axis * 2.0 ** -24 * np.add.reduce(np.abs(x).astype(np.float64), axis=dim)
        tol = tol.reshape(outer, inner)
        # Products of values near 1, which neither overflow nor vanish.
        xp = (1 + rng.uniform(-0.01, 0.01, shape)).astype(np.float32)
        for op in OPS:
            out = np.empty((outer, inner), np.float32)
            reduce[op](ptr(out), ptr(xp if op == "prod" else x), outer, axis, inner)
            ref = NUMPY_OPS[op](x, axis=dim, out=None).reshape(outer, inner)
            if op in ("max", "min"):
                ok &= report(f"{op} {name} vs numpy (exact)", float(np.any(out != ref)))
                continue
            if op == "prod":
                p = np.multiply.reduce(xp.astype(np.float64), axis=dim).reshape(outer, inner)
                err = np.abs(out - p) - axis * 2.0 ** -24 * np.abs(p)
                ok &= report(f"{op} {name} vs float64", err.max())
                continue
            scale = 1.0 / axis if op == "mean" else 1.0
            # Both sums lie within the bound of the exact one.
            err = np.maximum(np.abs(out - exact * scale), np.abs(ref - exact * scale))
            err -= tol * scale + (2.0 ** -22 * np.abs(exact * scale) if op == "mean" else 0)
            ok &= report(f"{op} {name} vs numpy and float64", err.max())
    return ok


def report(what, excess):
    good = excess <= 0
    print(f"check {'ok  ' if good else 'FAIL'} {what}" + ("" if good else f" (by {excess:.3g})"))
    return good


def main():
    args = parse_args(__doc__)
    print(f"torch {torch.__version__}, numpy {np.__version__}, threads {torch.get_num_threads()}")
    if args.build and not check(args.build):
        sys.exit(1)
    best = best_of_rounds(args, "norm_reduce_bench", "GB/s", peer_rates)
    cases = [norm_name(l, r) for l, r in NORM_SHAPES]
    cases += [f"{op}/{name}" for op in OPS for name, *_ in REDUCE_SHAPES]
    print(f"\n{'case (GB/s of input)':<28}{'kivo':>8}{'torch':>8}{'numpy':>8}{'dnnl':>8}"
          f"{'k/torch':>9}{'k/numpy':>9}{'k/dnnl':>8}")
    for c in cases:
        v = best.get(c, {})
        k, t, n, d = (v.get(p, 0.0) for p in ("kivo", "torch", "numpy", "dnnl"))
        cells = "".join(f"{x:8.2f}" if x else f"{'-':>8}" for x in (k, t, n, d))
        print(f"{c:<28}{cells}{ratio(k, t):>9}{ratio(k, n):>9}{ratio(k, d):>8}")


if __name__ == "__main__":
    main()
