#!/usr/bin/python3
"""Whole models beside PyTorch at one thread: runs bench/model_bench (kivo
through CNNForward and oneDNN, same weights), then PyTorch eager and frozen
TorchScript on the weights and input it wrote, checks that PyTorch's output
agrees with kivo's, and prints the times of all four in one table (speed
ratio = peer time / kivo time).

    taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 /usr/bin/python3 bench/model_torch.py

With --copies N --cores a,b,...: N copies of model_bench's convolution stack
at once, one per core (the machine under load), each printing kivo's ratio
to oneDNN under that same load.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from activation_torch import benchmark_runs, rate  # noqa: E402

C, S, LAYERS = 64, 56, 6
I, H, T = 256, 512, 100


def load(directory, name):
    return torch.from_numpy(np.fromfile(os.path.join(directory, name), dtype=np.float32))


def conv_stack(w):
    layers, off = [], 0
    for _ in range(LAYERS):
        conv = torch.nn.Conv2d(C, C, 3, padding=1)
        n = C * C * 9
        conv.weight.data = w[off:off + n].reshape(C, C, 3, 3).clone()
        conv.bias.data = w[off + n:off + n + C].clone()
        off += n + C
        layers += [conv, torch.nn.ReLU()]
    return torch.nn.Sequential(*layers).eval()


class LstmStack(torch.nn.Module):
    """kivo's gate rows i, j, f, o become PyTorch's i, f, g, o."""

    def __init__(self, w):
        super().__init__()
        self.lstm = torch.nn.LSTM(I, H, num_layers=2, batch_first=True)
        order = torch.cat([torch.arange(b * H, (b + 1) * H) for b in (0, 2, 1, 3)])
        off = 0
        for layer, width in ((0, I), (1, H)):
            k = width + H
            mat = w[off:off + 4 * H * k].reshape(4 * H, k)[order]
            bias = w[off + 4 * H * k:off + 4 * H * k + 4 * H][order]
            off += 4 * H * k + 4 * H
            getattr(self.lstm, f"weight_ih_l{layer}").data = mat[:, :width].clone()
            getattr(self.lstm, f"weight_hh_l{layer}").data = mat[:, width:].clone()
            getattr(self.lstm, f"bias_ih_l{layer}").data = bias.clone()
            getattr(self.lstm, f"bias_hh_l{layer}").data = torch.zeros(4 * H)

    def forward(self, x):
        return self.lstm(x)[0]


def relative_error(got, want):
    return float((got - want).abs().max() / want.abs().max())


def torch_rows(directory):
    """(model, eager ms, frozen ms, relative error of the eager output)."""
    rows = []
    for name, make, shape in (("conv_stack", conv_stack, (1, C, S, S)),
                              ("lstm_stack", LstmStack, (1, T, I))):
        short = name.split("_")[0]
        model = make(load(directory, f"{short}_weights.bin")).eval()
        x = load(directory, f"{short}_input.bin").reshape(shape)
        want = load(directory, f"{short}_kivo.bin")
        with torch.no_grad():
            err = relative_error(model(x).reshape(-1), want)
            frozen = torch.jit.freeze(torch.jit.script(model))
            frozen_err = relative_error(frozen(x).reshape(-1), want)
            _, eager = rate(lambda: model(x), 1, min_time=1.0)
            _, fz = rate(lambda: frozen(x), 1, min_time=1.0)
        rows.append((name, eager * 1e3, fz * 1e3, max(err, frozen_err)))
    return rows


def kivo_runs(build):
    """Best ms of each model_bench run, by name."""
    times = {}
    for r in benchmark_runs(build, "model_bench"):
        name = r["name"].split("/min_time")[0]
        ms = r["real_time"] * {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[r["time_unit"]]
        times[name] = min(times.get(name, ms), ms)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--copies", type=int, default=0)
    ap.add_argument("--cores", default="")
    args = ap.parse_args()
    directory = os.environ.get("KIVO_MODEL_DIR", "/tmp/kivo_models")
    if args.copies:
        cores = args.cores.split(",")
        env = dict(os.environ, OMP_NUM_THREADS="1", DNNL_NUM_THREADS="1")
        binary = os.path.join(args.build, "bench", "model_bench")
        outs = [tempfile.NamedTemporaryFile(suffix=".json") for _ in range(args.copies)]
        procs = [subprocess.Popen(["taskset", "-c", cores[i % len(cores)], binary,
                                   "--benchmark_filter=conv_stack", "--benchmark_repetitions=3",
                                   f"--benchmark_out={outs[i].name}",
                                   "--benchmark_out_format=json"],
                                  env=env, stdout=subprocess.DEVNULL)
                 for i in range(args.copies)]
        for i, p in enumerate(procs):
            p.wait()
            best = {}
            for r in json.load(open(outs[i].name))["benchmarks"]:
                if r.get("run_type") != "iteration":
                    continue
                name = r["name"].split("/")[0]
                best[name] = min(best.get(name, r["real_time"]), r["real_time"])
            print(f"copy {i} on core {cores[i % len(cores)]}: kivo {best['kivo']:.2f} ms, "
                  f"oneDNN {best['dnnl']:.2f} ms, speed ratio {best['dnnl'] / best['kivo']:.2f}x")
        return
    torch.set_num_threads(1)
    times = kivo_runs(args.build)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    print(f"{'model':<11}| {'kivo ms':>8} {'oneDNN':>8} {'torch':>8} {'frozen':>8} | "
          f"{'/oneDNN':>7} {'/torch':>7} {'/frozen':>7} | torch rel err")
    for name, eager, frozen, err in torch_rows(directory):
        k, d = times.get(f"kivo/{name}", 0), times.get(f"dnnl/{name}", 0)
        print(f"{name:<11}| {k:8.2f} {d:8.2f} {eager:8.2f} {frozen:8.2f} | "
              f"{d / k:6.2f}x {eager / k:6.2f}x {frozen / k:6.2f}x | {err:.1e}")


if __name__ == "__main__":
    main()
