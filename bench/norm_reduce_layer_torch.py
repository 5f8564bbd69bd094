#!/usr/bin/python3
"""PyTorch and numpy side of bench/norm_reduce_layer_bench.cc at one thread:
torch sum / mean / amax / amin / prod / all / argmax and numpy add / mean /
maximum / minimum / multiply / logical_and .reduce and argmax, in float32
and int8 (integer sums and products kept in int8; no integer mean in
torch), over [1, 256, 1024] dim 1 (inner 1024) and dim 2 (inner 1),
[1024, 256] over its last axis and one row of 2^20; F.prelu and
x * a[:, None, None] + b on [1, 64, 112, 112], and on [64, 1024] (one element
per channel); GB/s of input, best of the rounds. Denormals are flushed in
torch as they are in kivo.

Given the build directory, it first checks the layers' PReLU and scale
outputs (written by the benchmark's --dump) against F.prelu (equal) and
x * a + b (within 2^-23 (|a x| + |b|): kivo rounds one fma), then runs the
C++ benchmark in every round, between the peers, and prints the ratios:

  taskset -c 3 env OMP_NUM_THREADS=1 \\
    /usr/bin/python3 bench/norm_reduce_layer_torch.py build/release
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio
from norm_reduce_torch import report

REDUCE_SHAPES = [  # name, shape, dim
    ("1x256x1024_dim1", (1, 256, 1024), 1),
    ("1x256x1024_dim2", (1, 256, 1024), 2),
    ("1024x256_last", (1024, 256), 1),
    ("row_2^20", (1 << 20,), 0),
]
OPS = ["sum", "mean", "max", "min", "prod", "all", "argmax"]
MAP_SHAPES = [("1x64x112x112", (1, 64, 112, 112)), ("64x1024", (64, 1024))]
TYPES = [("f32", torch.float32), ("i8", torch.int8)]


def torch_op(op, dt):
    """fn(x, dim) of torch, or None."""
    return {
        "sum": lambda x, d: torch.sum(x, d, dtype=dt),
        "mean": (lambda x, d: torch.mean(x, d)) if dt == torch.float32 else None,
        "max": torch.amax,
        "min": torch.amin,
        "prod": lambda x, d: torch.prod(x, d, dtype=dt),
        "all": torch.all,
        "argmax": torch.argmax,
    }[op]


def numpy_op(op, dt):
    """fn(x, axis) of numpy, or None."""
    return {
        "sum": lambda x, a: np.add.reduce(x, axis=a, dtype=x.dtype),
        "mean": (lambda x, a: np.mean(x, axis=a)) if dt == torch.float32 else None,
        "max": np.maximum.reduce,
        "min": np.minimum.reduce,
        "prod": lambda x, a: np.multiply.reduce(x, axis=a, dtype=x.dtype),
        "all": np.logical_and.reduce,
        "argmax": lambda x, a: np.argmax(x, axis=a),
    }[op]


def gbps(fn, x):
    """GB/s of x read by fn()."""
    return rate(fn, x.numel() * x.element_size() * 1e-9)[0]


def peer_rates():
    """{case: {"torch": GB/s, "numpy": GB/s}} for one round."""
    gen = torch.Generator().manual_seed(42)
    rates = {}
    with torch.no_grad():
        for tname, dt in TYPES:
            for name, shape, dim in REDUCE_SHAPES:
                if dt == torch.float32:
                    x = torch.rand(*shape, generator=gen) * 2 - 1
                else:
                    x = torch.randint(-128, 128, shape, generator=gen, dtype=torch.int8)
                xn = x.numpy()
                for op in OPS:
                    slot = rates.setdefault(f"{op}_{tname}/{name}", {})
                    f, g = torch_op(op, dt), numpy_op(op, dt)
                    if f:
                        slot["torch"] = gbps(lambda: f(x, dim), x)
                    if g:
                        slot["numpy"] = gbps(lambda: g(xn, dim), x)
        for name, shape in MAP_SHAPES:
            x = torch.rand(*shape, generator=gen) * 2 - 1
            c = shape[1]
            a = torch.rand(c, generator=gen)
            b = torch.rand(c, generator=gen)
            view = (slice(None),) + (None,) * (len(shape) - 2)
            rates[f"prelu/{name}"] = {"torch": gbps(lambda: F.prelu(x, a), x)}
            rates[f"scale/{name}"] = {"torch": gbps(lambda: x * a[view] + b[view], x)}
    return rates


def check(build):
    """The layers' PReLU and scale outputs against PyTorch; True when all hold."""
    ok = True
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([os.path.join(build, "bench", "norm_reduce_layer_bench"), f"--dump={d}"],
                       check=True)
        for name, shape in MAP_SHAPES:
            c = shape[1]
            view = (slice(None),) + (None,) * (len(shape) - 2)
            for layer in ("prelu", "scale"):
                base = os.path.join(d, f"{layer}_{name}")
                x, w, y = (torch.from_numpy(np.fromfile(f"{base}_{k}.f32", np.float32))
                           for k in ("x", "w", "y"))
                x, y = x.reshape(shape), y.reshape(shape)
                if layer == "prelu":
                    ok &= report(f"prelu {name} vs F.prelu (equal)",
                                 float((y != F.prelu(x, w)).sum()))
                    continue
                a, b = w[:c][view], w[c:][view]
                want = x * a + b
                err = (y - want).abs() - 2.0 ** -23 * ((a * x).abs() + b.abs())
                ok &= report(f"scale {name} vs a * x + b", float(err.max()))
    return ok


def main():
    args = parse_args(__doc__)
    torch.set_flush_denormal(True)
    print(f"torch {torch.__version__}, numpy {np.__version__}, threads {torch.get_num_threads()}")
    if args.build and not check(args.build):
        sys.exit(1)
    best = best_of_rounds(args, "norm_reduce_layer_bench", "GB/s", peer_rates)
    cases = [f"{op}_{t}/{name}" for t, _ in TYPES for op in OPS for name, *_ in REDUCE_SHAPES]
    cases += [f"{layer}/{name}" for layer in ("prelu", "scale") for name, _ in MAP_SHAPES]
    print(f"\n{'case (GB/s of input)':<28}{'kivo':>8}{'torch':>8}{'numpy':>8}"
          f"{'k/torch':>9}{'k/numpy':>9}")
    for c in cases:
        v = best.get(c, {})
        k, t, n = (v.get(p, 0.0) for p in ("kivo", "torch", "numpy"))
        cells = "".join(f"{x:8.2f}" if x else f"{'-':>8}" for x in (k, t, n))
        print(f"{c:<28}{cells}{ratio(k, t):>9}{ratio(k, n):>9}")


if __name__ == "__main__":
    main()
