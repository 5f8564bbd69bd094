#!/usr/bin/python3
# PyTorch peer for bench/conv_bench.cc: the same convolution cases at one
# thread, in the default (NCHW) layout and with channels_last, printed as
# ms and GFLOPS per case.
#
#   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/conv_torch.py
import time

import torch
import torch.nn.functional as F

# name, op, C, N, groups, (D, H, W), (kd, kh, kw), stride, pad
CASES = [
    ("k3_64to64_56", "conv", 64, 64, 1, (1, 56, 56), (1, 3, 3), 1, 1),
    ("k1_256to64_56", "conv", 256, 64, 1, (1, 56, 56), (1, 1, 1), 1, 0),
    ("k3_s2_64to128_56", "conv", 64, 128, 1, (1, 56, 56), (1, 3, 3), 2, 1),
    ("k3_g32_128to128_56", "conv", 128, 128, 32, (1, 56, 56), (1, 3, 3), 1, 1),
    ("dw_k3_128_56", "conv", 128, 128, 128, (1, 56, 56), (1, 3, 3), 1, 1),
    ("t_k4_s2_64to32_32", "transpose", 64, 32, 1, (1, 32, 32), (1, 4, 4), 2, 1),
    ("k3x3x3_16to16_16x32x32", "conv3d", 16, 16, 1, (16, 32, 32), (3, 3, 3), 1, 1),
]


def flops(op, c, n, g, dhw, k, s, p, out):
    if op == "transpose":
        return 2.0 * c * n * k[1] * k[2] * dhw[1] * dhw[2]
    return 2.0 * out.numel() * (c // g) * k[0] * k[1] * k[2]


def make(op, c, n, g, dhw, k, s, p, channels_last):
    d, h, w = dhw
    if op == "conv3d":
        x = torch.randn(1, c, d, h, w)
        wt = torch.randn(n, c // g, *k)
        fmt = torch.channels_last_3d
        fn = lambda x, wt, b: F.conv3d(x, wt, b, stride=s, padding=p, groups=g)
    elif op == "transpose":
        x = torch.randn(1, c, h, w)
        wt = torch.randn(c, n, k[1], k[2])
        fmt = torch.channels_last
        fn = lambda x, wt, b: F.conv_transpose2d(x, wt, b, stride=s, padding=p)
    else:
        x = torch.randn(1, c, h, w)
        wt = torch.randn(n, c // g, k[1], k[2])
        fmt = torch.channels_last
        fn = lambda x, wt, b: F.conv2d(x, wt, b, stride=s, padding=p, groups=g)
    b = torch.randn(n)
    if channels_last:
        x = x.contiguous(memory_format=fmt)
        wt = wt.contiguous(memory_format=fmt)
    return fn, x, wt, b


def time_ms(fn, x, wt, b, min_time=0.3, reps=3):
    for _ in range(3):
        out = fn(x, wt, b)
    best = []
    for _ in range(reps):
        iters, start = 0, time.perf_counter()
        while True:
            fn(x, wt, b)
            iters += 1
            el = time.perf_counter() - start
            if el >= min_time:
                break
        best.append(el / iters * 1e3)
    best.sort()
    return best[len(best) // 2], out


def main():
    torch.set_num_threads(1)
    print("torch %s, %d thread(s)" % (torch.__version__, torch.get_num_threads()))
    print("%-26s %12s %10s %12s %10s" % ("case", "default ms", "GFLOPS", "ch_last ms", "GFLOPS"))
    with torch.no_grad():
        for case in CASES:
            name, op, c, n, g, dhw, k, s, p = case
            row = [name]
            for cl in (False, True):
                fn, x, wt, b = make(op, c, n, g, dhw, k, s, p, cl)
                ms, out = time_ms(fn, x, wt, b)
                row += [ms, flops(op, c, n, g, dhw, k, s, p, out) / ms * 1e-6]
            print("%-26s %12.3f %10.2f %12.3f %10.2f" % tuple(row))


if __name__ == "__main__":
    main()
