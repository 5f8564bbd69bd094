#!/usr/bin/python3
"""PyTorch side of bench/shape_bench.cc at one thread: torch.cat of
2 x [64, 256] (and in 4 groups), split of [64, 512] in halves with
contiguous(), repeat of [1, 64, 56, 56] by 1 2 2, permute(0, 2, 3, 1)
.contiguous(), F.pad by 1 on H and W, and the slices [:, :, 1:55, 1:55] and
[:, :, ::2, ::2] with contiguous(), in GB/s of bytes read and written (best
of the rounds).

Given the build directory, it runs the C++ benchmark in every round,
between the peers, and prints the ratios with the targets, and the view
layers' ns per call against their 200 ns bound:

  taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/shape_torch.py build/release
"""

import torch
import torch.nn.functional as F

# rate: best of three timed batches, one thread
from activation_torch import rate
from bench_rounds import benchmark_runs, parse_args

# case: (target ratio, input shapes, function of the inputs); the outputs
# are what the function returns.
def cases():
    gen = torch.Generator().manual_seed(42)

    def rand(*shape):
        return torch.rand(*shape, generator=gen)

    a, b = rand(64, 256), rand(64, 256)
    cat_out = torch.empty(64, 512)
    x2 = rand(64, 512)
    x = rand(1, 64, 56, 56)
    return {
        "concat_2x64x256": (0.8, [a, b], lambda: torch.cat([a, b], 1, out=cat_out)),
        "concat_2x64x256_g4": (0.8, [a, b], lambda: torch.cat(
            [a.view(64, 4, 64), b.view(64, 4, 64)], 2, out=cat_out.view(64, 4, 128))),
        "split_64x512": (0.8, [x2], lambda: [t.contiguous() for t in torch.split(x2, 256, 1)]),
        "tile_64x56x56_1x2x2": (0.8, [x], lambda: x.repeat(1, 1, 2, 2)),
        "transpose_64x56x56_120": (0.7, [x], lambda: x.permute(0, 2, 3, 1).contiguous()),
        "pad_64x56x56_hw1": (0.8, [x], lambda: F.pad(x, (1, 1, 1, 1))),
        "slice_64x56x56_1to55": (0.8, [x], lambda: x[:, :, 1:55, 1:55].contiguous()),
        "slice_64x56x56_step2": (0.5, [x], lambda: x[:, :, ::2, ::2].contiguous()),
    }


VIEWS = ["view_reshape", "view_concat", "view_split", "view_tile", "view_transpose"]
VIEW_BOUND_NS = 200


def elements(result):
    if isinstance(result, (list, tuple)):
        return sum(t.numel() for t in result)
    return result.numel()


def peer_rates():
    """{case: torch GB/s} for one round."""
    rates = {}
    with torch.no_grad():
        for name, (_, inputs, fn) in cases().items():
            n = sum(t.numel() for t in inputs) + elements(fn())
            rates[name] = rate(fn, n * 4e-9)[0]
    return rates


def kivo_rates(build):
    """{case: GB/s} and {view: ns per call} from one run of shape_bench."""
    rates, ns = {}, {}
    for r in benchmark_runs(build, "shape_bench"):
        case = r["name"].split("/min_time")[0].partition("_")[2]
        if "GB/s" in r:
            rates[case] = r["GB/s"]
        else:
            assert r["time_unit"] == "ns"
            ns[case] = r["real_time"]
    return rates, ns


def main():
    args = parse_args(__doc__)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    best_torch, best_kivo, best_ns = {}, {}, {}
    for _ in range(args.rounds):
        if args.build:
            rates, ns = kivo_rates(args.build)
            for k, v in rates.items():
                best_kivo[k] = max(best_kivo.get(k, 0.0), v)
            for k, v in ns.items():
                best_ns[k] = min(best_ns.get(k, float("inf")), v)
        for k, v in peer_rates().items():
            best_torch[k] = max(best_torch.get(k, 0.0), v)
    print(f"\n{'case (GB/s read + written)':<28}{'kivo':>8}{'torch':>8}{'k/torch':>9}"
          f"{'target':>8}")
    for name, (target, _, _) in cases().items():
        k, t = best_kivo.get(name, 0.0), best_torch[name]
        ratio = f"{k / t:.2f}x" if k else "-"
        kc = f"{k:8.2f}" if k else f"{'-':>8}"
        print(f"{name:<28}{kc}{t:8.2f}{ratio:>9}{f'{target}x':>8}")
    if best_ns:
        print(f"\n{'view layer':<28}{'ns/call':>8}{'bound':>8}")
        for name in VIEWS:
            print(f"{name:<28}{best_ns.get(name, float('nan')):8.1f}{VIEW_BOUND_NS:>8}")


if __name__ == "__main__":
    main()
