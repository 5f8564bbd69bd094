#!/usr/bin/env python3
"""PyTorch nn.LSTM / nn.GRU at one thread, the shapes of bench/rnn_bench.cc
(I 256, H 512, 100 steps, batch 1, 8 and 64): ms per call, best of 5 timed
batches of calls.

    taskset -c 3 /usr/bin/python3 bench/rnn_torch.py
"""
import time

import torch

I, H, T = 256, 512, 100


def best_ms(fn, reps=5, min_s=0.3):
    fn()
    best = float("inf")
    for _ in range(reps):
        n, start = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            el = time.perf_counter() - start
            if el >= min_s / reps:
                break
        best = min(best, el / n * 1e3)
    return best


def main():
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    print(f"{'layer':>5} {'B':>3} | {'ms':>8}")
    for name, cls in (("lstm", torch.nn.LSTM), ("gru", torch.nn.GRU)):
        m = cls(I, H, batch_first=True).eval()
        for b in (1, 8, 64):
            x = torch.randn(b, T, I)
            with torch.no_grad():
                ms = best_ms(lambda: m(x))
            print(f"{name:>5} {b:>3} | {ms:8.2f}")


if __name__ == "__main__":
    main()
