#!/usr/bin/python3
"""PyTorch side of bench/matmul_bench.cc at one thread: torch.bmm on the same
batches and shapes, each operand stored as the form asks (a transposed
operand is a transposed view of its stored tensor), in GFLOPS, best of the
rounds; with the build directory, the C++ benchmark (the layer and OpenBLAS
looped over the items) runs in every round too and the ratios are printed:

  taskset -c 3 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \\
    /usr/bin/python3 bench/matmul_torch.py build/release
"""

import torch

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio

BATCHES = [1, 8, 64]
SHAPES = [(1, 64, 64), (16, 256, 256), (128, 64, 128), (512, 64, 512), (256, 1024, 1024)]
FORMS = ["nn", "nt", "tn", "tt"]


def name(b, m, k, n, form):
    return f"b{b}_m{m}_k{k}_n{n}_{form}"


def peer_rates():
    rates = {}
    gen = torch.Generator().manual_seed(3)
    with torch.no_grad():
        for b in BATCHES:
            for m, k, n in SHAPES:
                for form in FORMS:
                    ta, tb = form[0] == "t", form[1] == "t"
                    a = torch.rand(b, k, m, generator=gen) if ta else torch.rand(b, m, k, generator=gen)
                    w = torch.rand(b, n, k, generator=gen) if tb else torch.rand(b, k, n, generator=gen)
                    a_op = a.transpose(1, 2) if ta else a
                    w_op = w.transpose(1, 2) if tb else w
                    out = torch.empty(b, m, n)
                    gflop = 2e-9 * b * m * k * n
                    r = rate(lambda: torch.bmm(a_op, w_op, out=out), gflop)[0]
                    rates[name(b, m, k, n, form)] = {"torch": r}
    return rates


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    best = best_of_rounds(args, "matmul_bench", "GFLOPS", peer_rates)
    print(f"\n{'case (GFLOPS)':<26}{'kivo':>8}{'openblas':>9}{'torch':>8}{'k/oblas':>9}"
          f"{'k/torch':>9}")
    for b in BATCHES:
        for m, k, n in SHAPES:
            for form in FORMS:
                c = name(b, m, k, n, form)
                kv, ob, tv = (best.get(c, {}).get(p, 0.0) for p in ("kivo", "openblas", "torch"))
                cells = "".join(f"{x:8.1f}" if x else f"{'-':>8}" for x in (kv, ob, tv))
                print(f"{c:<26}{cells} {ratio(kv, ob):>8}{ratio(kv, tv):>9}")


if __name__ == "__main__":
    main()
