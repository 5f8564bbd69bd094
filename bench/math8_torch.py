#!/usr/bin/python3
"""PyTorch and numpy side of bench/math8_bench.cc: torch.exp, log, sin and
cos (and numpy's) over 16K floats at one thread, on the same ranges, as
elements per second in the same table layout. Every call writes into a
preallocated output (out=).

    OMP_NUM_THREADS=1 taskset -c 3 /usr/bin/python3 bench/math8_torch.py
"""
import numpy as np
import torch

from activation_torch import row

N = 16 * 1024


def main():
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(42)
    print(f"torch {torch.__version__}, numpy {np.__version__}, "
          f"threads {torch.get_num_threads()}")
    print(f"{'Benchmark':<34}{'Time':>13}   UserCounters...")
    wide = torch.rand(N, generator=gen) * 20 - 10
    positive = torch.rand(N, generator=gen) * (100 - 1e-3) + 1e-3
    for name, x in (("exp", wide), ("log", positive), ("sin", wide), ("cos", wide)):
        y = torch.empty_like(x)
        fn = getattr(torch, name)
        row(f"torch_{name}/{N}", N, lambda: fn(x, out=y))
    for name, x in (("exp", wide), ("log", positive), ("sin", wide), ("cos", wide)):
        xn, yn = x.numpy().copy(), np.empty(N, dtype=np.float32)
        fn = getattr(np, name)
        row(f"numpy_{name}/{N}", N, lambda: fn(xn, out=yn))


if __name__ == "__main__":
    main()
