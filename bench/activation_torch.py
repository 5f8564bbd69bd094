#!/usr/bin/python3
"""PyTorch CPU side of bench/activation_bench.cc: the same kernels and sizes
at one thread, printed as elements per second in the same table layout.

Run pinned to one core, e.g.
  OMP_NUM_THREADS=1 taskset -c 3 bench/activation_torch.py
Out-of-place ops write into a preallocated tensor where PyTorch offers an
out= form (sigmoid, tanh, leaky_relu, gelu, softmax); relu has none and
allocates its result.
"""
import time

import torch

torch.set_num_threads(1)


def rate(fn, elements, min_time=0.2):
    """Elements per second of fn(), best of three timed batches."""
    fn()
    iters = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(iters):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 4:
            break
        iters *= 4
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(iters):
            fn()
        best = min(best, (time.perf_counter() - t0) / iters)
    return elements / best, best


def fmt_rate(r):
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if r >= scale:
            return f"{r / scale:.5g}{unit}/s"
    return f"{r:.5g}/s"


def row(name, elements, fn):
    r, t = rate(fn, elements)
    print(f"{name:<34}{t * 1e9:>10.1f} ns   elem/s={fmt_rate(r)}")


def main():
    gen = torch.Generator().manual_seed(42)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    print(f"{'Benchmark':<34}{'Time':>13}   UserCounters...")
    for n in (7, 64, 1000, 1 << 20):
        x = torch.rand(n, generator=gen) * 10 - 5
        y = torch.empty_like(x)
        row(f"torch_relu/{n}", n, lambda: torch.relu(x))
        row(f"torch_leaky_relu/{n}", n, lambda: torch._C._nn.leaky_relu(x, 0.1, out=y))
        row(f"torch_sigmoid/{n}", n, lambda: torch.sigmoid(x, out=y))
        row(f"torch_tanh/{n}", n, lambda: torch.tanh(x, out=y))
        row(f"torch_gelu/{n}", n, lambda: torch._C._nn.gelu(x, approximate="tanh", out=y))
        row(f"torch_softmax_n/{n}", n, lambda: torch._softmax(x, -1, False, out=y))
    for length, rows in ((8, 1), (64, 1), (1024, 1), (32000, 1), (1024, 256)):
        x = torch.rand(rows, length, generator=gen) * 10 - 5
        y = torch.empty_like(x)
        row(f"torch_softmax/L:{length}/rows:{rows}", length * rows,
            lambda: torch._softmax(x, -1, False, out=y))


if __name__ == "__main__":
    main()
