#!/usr/bin/python3
"""PyTorch side of bench/model_bench.cc at one thread: the six-layer
convolution stack and the two-layer LSTM, eager and frozen TorchScript, on
the weights and input that model_bench writes to $KIVO_MODEL_DIR (default
/tmp/kivo_models), each output checked against kivo's; GFLOPS, best of the
rounds. With the build directory, model_bench (kivo through CNNForward and
oneDNN on the same weights) runs in every round too and the ratios are
printed:

  taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 \\
    /usr/bin/python3 bench/model_torch.py build/release

With --copies N --cores a,b,...: N copies of model_bench's convolution stack
at once, one per core (the machine under load), each printing kivo's ratio
to oneDNN under that same load.
"""
import argparse
import json
import os
import subprocess
import tempfile

import numpy as np
import torch

from activation_torch import rate  # best of three timed batches; one thread
from bench_rounds import best_of_rounds, ratio

C, S, LAYERS = 64, 56, 6
I, H, T = 256, 512, 100
FLOPS = {"conv_stack": 2.0 * LAYERS * C * C * 9 * S * S,
         "lstm_stack": 2.0 * T * 4 * H * ((I + H) + (H + H))}


def directory():
    return os.environ.get("KIVO_MODEL_DIR") or "/tmp/kivo_models"


def load(name):
    return torch.from_numpy(np.fromfile(os.path.join(directory(), name), dtype=np.float32))


def conv_stack(w):
    layers, off = [], 0
    for _ in range(LAYERS):
        conv = torch.nn.Conv2d(C, C, 3, padding=1)
        n = C * C * 9
        conv.weight.data = w[off:off + n].reshape(C, C, 3, 3).clone()
        conv.bias.data = w[off + n:off + n + C].clone()
        off += n + C
        layers += [conv, torch.nn.ReLU()]
    return torch.nn.Sequential(*layers)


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
    return float((got.reshape(-1) - want).abs().max() / want.abs().max())


def peer_rates():
    """{model: {"torch": GFLOPS, "frozen": GFLOPS}}; fails on an output
    that does not agree with kivo's."""
    rates = {}
    with torch.no_grad():
        for name, make, shape in (("conv_stack", conv_stack, (1, C, S, S)),
                                  ("lstm_stack", LstmStack, (1, T, I))):
            short = name.split("_")[0]
            model = make(load(f"{short}_weights.bin")).eval()
            frozen = torch.jit.freeze(torch.jit.script(model))
            x = load(f"{short}_input.bin").reshape(shape)
            want = load(f"{short}_kivo.bin")
            for peer, fn in (("torch", model), ("frozen", frozen)):
                err = relative_error(fn(x), want)
                if err > 1e-4:
                    raise SystemExit(f"{peer} {name}: output differs from kivo's ({err:.1e})")
                r, _ = rate(lambda: fn(x), FLOPS[name], min_time=1.0)
                rates.setdefault(name, {})[peer] = r * 1e-9
    return rates


def under_load(build, copies, cores):
    env = dict(os.environ, OMP_NUM_THREADS="1", DNNL_NUM_THREADS="1")
    binary = os.path.join(build, "bench", "model_bench")
    outs = [tempfile.NamedTemporaryFile(suffix=".json") for _ in range(copies)]
    procs = [subprocess.Popen(["taskset", "-c", cores[i % len(cores)], binary,
                               "--benchmark_filter=conv_stack", "--benchmark_repetitions=3",
                               f"--benchmark_out={outs[i].name}", "--benchmark_out_format=json"],
                              env=env, stdout=subprocess.DEVNULL)
             for i in range(copies)]
    for i, p in enumerate(procs):
        p.wait()
        best = {}
        for r in json.load(open(outs[i].name))["benchmarks"]:
            if r.get("run_type") == "iteration":
                peer = r["name"].partition("_")[0]
                best[peer] = max(best.get(peer, 0.0), r["GFLOPS"])
        print(f"copy {i} on core {cores[i % len(cores)]}: kivo {best['kivo']:.1f} GFLOPS, "
              f"oneDNN {best['dnnl']:.1f} GFLOPS, {ratio(best['kivo'], best['dnnl'])}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", help="build directory with bench/")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--copies", type=int, default=0)
    ap.add_argument("--cores", default="3,4,5,6")
    args = ap.parse_args()
    if args.copies:
        return under_load(args.build or "build/release", args.copies, args.cores.split(","))
    torch.set_num_threads(1)
    if not os.path.exists(os.path.join(directory(), "conv_kivo.bin")) and not args.build:
        raise SystemExit("run build/release/bench/model_bench first, or pass the build directory")
    best = best_of_rounds(args, "model_bench", "GFLOPS", peer_rates)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}; GFLOPS, best of "
          f"{args.rounds} rounds")
    print(f"{'model':<11}| {'kivo':>7} {'oneDNN':>7} {'torch':>7} {'frozen':>7} | "
          f"{'/oneDNN':>7} {'/torch':>7} {'/frozen':>7}")
    for name, r in best.items():
        k = r.get("kivo", 0)
        print(f"{name:<11}| {k:7.1f} {r.get('dnnl', 0):7.1f} {r.get('torch', 0):7.1f} "
              f"{r.get('frozen', 0):7.1f} | {ratio(k, r.get('dnnl')):>7} "
              f"{ratio(k, r.get('torch')):>7} {ratio(k, r.get('frozen')):>7}")


if __name__ == "__main__":
    main()
