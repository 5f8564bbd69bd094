#!/usr/bin/python3
"""PyTorch side of bench/pooling_bench.cc at one thread: F.max_pool2d and
F.avg_pool2d on the same cases in NCHW and channels_last (the int8 case on a
qint8 tensor of scale 1 and zero point 0, PyTorch having no int8 pooling),
in GB/s of input and output, best of the rounds.

Given the build directory, it first checks the layer through kivo-run
against PyTorch on explicitly zero-padded input (outside taps count as 0 for
"max" and add nothing to the sums; "ave_caffe" divides by the inside count,
taken from a padded mask), within 2e-5 relative (kivo-run prints six
digits), then runs the C++ benchmark in every round between the peers and
prints the ratios:

  taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/pooling_torch.py build/release
"""
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, parse_args, ratio

# name as in pooling_bench.cc, kind, (C, H, W), kernel, stride, pad, dtype
CASES = [
    ("max_k3s2p1_1x64x112x112", "max", (64, 112, 112), 3, 2, 1, torch.float32),
    ("avg_k2s2_1x64x56x56", "avg", (64, 56, 56), 2, 2, 0, torch.float32),
    ("int8_max_k3s2p1_1x64x112x112", "max", (64, 112, 112), 3, 2, 1, torch.qint8),
]

# kind, (C, H, W), (kh, kw), (sh, sw), (pt, pb, pl, pr), batch
CHECKS = [
    ("max", (5, 23, 31), (3, 3), (2, 2), (1, 1, 1, 1), 2),
    ("max", (3, 9, 40), (2, 3), (1, 2), (1, 0, 2, 1), 2),
    ("max", (2, 8, 17), (3, 3), (3, 3), (0, 0, 0, 0), 1),
    ("avg", (4, 14, 17), (2, 2), (2, 2), (0, 0, 0, 0), 2),
    ("avg", (3, 10, 12), (3, 3), (1, 1), (1, 1, 0, 0), 1),
    ("ave_caffe", (2, 6, 6), (3, 3), (2, 2), (0, 0, 0, 0), 3),
    ("ave_caffe", (2, 14, 40), (3, 3), (2, 2), (1, 1, 1, 1), 2),
    ("max_caffe", (2, 6, 38), (3, 3), (2, 2), (0, 0, 0, 0), 2),
]


def kivo_run(build, description, inputs, batch):
    """Runs `description` once through kivo-run on the float32 arrays of
    `inputs` ({name: the whole batch}); {output name: its values}."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.kivo")
        with open(path, "w") as f:
            f.write(description)
        args = [os.path.join(build, "tools", "kivo-run"), path, "-", "--batch", str(batch),
                "--iters", "1", "--warmup", "0", "--show", str(1 << 30)]
        for name, values in inputs.items():
            file = os.path.join(d, name + ".f32")
            np.ascontiguousarray(values, dtype=np.float32).tofile(file)
            args += ["--input", f"{name}={file}"]
        text = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    outputs = {}
    for line in text.splitlines():
        if ": shape [" in line:
            name, _, rest = line.partition(": shape [")
            outputs[name] = np.array(rest.partition("]:")[2].split(), dtype=np.float64)
    return outputs


def out_size(n, k, s, p0, p1, caffe):
    span = n + p0 + p1 - k
    floor = int(span / s)  # toward zero, as the layer does
    ceil = math.ceil(span / s)
    return (ceil if caffe else floor) + 1, floor != ceil


def check(build):
    ok = True
    for kind, (c, h, w), (kh, kw), (sh, sw), (pt, pb, pl, pr), batch in CHECKS:
        caffe = kind.endswith("caffe")
        oh, dh = out_size(h, kh, sh, pt, pb, caffe)
        ow, dw = out_size(w, kw, sw, pl, pr, caffe)
        assert not caffe or (dh and dw), "a caffe check must keep its ceiling sizes"
        x = torch.rand(batch, c, h, w, generator=torch.Generator().manual_seed(c * h * w)) * 2 - 1
        # Zero padding, and below and right of it what the ceiling sizes reach.
        eh, ew = (oh - 1) * sh + kh - (h + pt + pb), (ow - 1) * sw + kw - (w + pl + pr)
        pad = (pl, pr + max(ew, 0), pt, pb + max(eh, 0))
        xp = F.pad(x, pad)
        if kind.startswith("max"):
            want = F.max_pool2d(xp, (kh, kw), (sh, sw))
        elif kind == "avg":
            want = F.avg_pool2d(xp, (kh, kw), (sh, sw))
        else:
            inside = F.pad(torch.ones_like(x), pad)
            want = (F.avg_pool2d(xp, (kh, kw), (sh, sw), divisor_override=1) /
                    F.avg_pool2d(inside, (kh, kw), (sh, sw), divisor_override=1))
        text = (f"0 x in(x) out(x) data input({c} {h} {w})\n"
                f"1 p in(x:0:{c * h * w - 1}) out(end) pooling pooling_type({kind}) "
                f"input({c} {h} {w}) kernel({kh} {kw}) stride({sh} {sw}) "
                f"padding({pt} {pb} {pl} {pr})\n")
        got = kivo_run(build, text, {"x": x.numpy()}, batch)["p"]
        want = want[:, :, :oh, :ow].reshape(-1).double().numpy()
        excess = (np.abs(got - want) - 2e-5 * (1 + np.abs(want))).max() if got.size == want.size \
            else math.inf
        what = f"{kind} {c}x{h}x{w} k{kh}x{kw} s{sh}x{sw} p{pt}{pb}{pl}{pr} batch {batch}"
        good = excess <= 0
        print(f"check {'ok  ' if good else 'FAIL'} {what} vs torch on zero-padded input"
              + ("" if good else f" (by {excess:.3g})"))
        ok &= good
    return ok


def peer_rates():
    rates = {}
    with torch.no_grad():
        for name, kind, (c, h, w), k, s, p, dtype in CASES:
            x = torch.rand(1, c, h, w, generator=torch.Generator().manual_seed(1)) * 200 - 100
            if dtype == torch.qint8:
                x = torch.quantize_per_tensor(x, 1.0, 0, torch.qint8)
            esize = 1 if dtype == torch.qint8 else 4
            for layout, fmt in (("torch-nchw", torch.contiguous_format),
                                ("torch-cl", torch.channels_last)):
                xi = x.contiguous(memory_format=fmt)
                if kind == "max":
                    fn = lambda: F.max_pool2d(xi, k, s, p)  # noqa: E731
                else:
                    fn = lambda: F.avg_pool2d(xi, k, s, p)  # noqa: E731
                gb = esize * (xi.numel() + fn().numel()) * 1e-9
                rates.setdefault(name, {})[layout] = rate(fn, gb)[0]
    return rates


def main():
    args = parse_args(__doc__)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    if args.build and not check(args.build):
        sys.exit(1)
    best = best_of_rounds(args, "pooling_bench", "GB/s", peer_rates)
    print(f"\n{'case (GB/s in + out)':<32}{'kivo':>8}{'nchw':>8}{'ch_last':>8}"
          f"{'k/nchw':>9}{'k/ch_last':>10}")
    for name, *_ in CASES:
        v = best.get(name, {})
        k, n, c = (v.get(p, 0.0) for p in ("kivo", "torch-nchw", "torch-cl"))
        cells = "".join(f"{x:8.2f}" if x else f"{'-':>8}" for x in (k, n, c))
        print(f"{name:<32}{cells}{ratio(k, n):>9}{ratio(k, c):>10}")


if __name__ == "__main__":
    main()
