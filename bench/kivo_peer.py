"""Helpers of the PyTorch and numpy peer scripts: their command line, the
rounds that run the C++ benchmark between the peers, the best rate of each
over the rounds, the table cells and ratios, and a model run through
tools/kivo-run for checking the library against a peer."""
import argparse
import json
import os
import subprocess
import tempfile

import numpy as np

from activation_torch import rate  # noqa: F401  (best of three timed batches; one thread)


def parse_args(doc):
    """[build] [--rounds N]: the build directory (bench/, tools/ and
    libkivo.so) and the number of rounds."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("build", nargs="?", help="build directory with bench/, tools/ and libkivo.so")
    ap.add_argument("--rounds", type=int, default=3)
    return ap.parse_args()


def bench_rates(build, binary, counter, sep="/"):
    """{case: {peer: value}} from one run of build/bench/<binary>, whose
    benchmarks are named "<peer><sep><case>" and report `counter`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([os.path.join(build, "bench", binary), f"--benchmark_out={f.name}",
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        runs = json.load(f)["benchmarks"]
    rates = {}
    for r in runs:
        if r.get("run_type") != "iteration" or counter not in r:
            continue
        peer, _, case = r["name"].split("/min_time")[0].partition(sep)
        rates.setdefault(case, {})[peer] = r[counter]
    return rates


def merge(best, rates):
    """Keeps the highest value of each (case, peer) over the rounds."""
    for case, peers in rates.items():
        for peer, v in peers.items():
            slot = best.setdefault(case, {})
            slot[peer] = max(slot.get(peer, 0.0), v)


def best_rates(build, rounds, binary, counter, peer_rates, sep="/"):
    """The best of `rounds` rounds, each running the C++ benchmark (with a
    build directory) and then `peer_rates()`."""
    best = {}
    for _ in range(rounds):
        if build:
            merge(best, bench_rates(build, binary, counter, sep))
        merge(best, peer_rates())
    return best


def cells(values, fmt="8.2f"):
    """Right-aligned numbers, "-" for a missing one."""
    width = fmt.split(".")[0]
    return "".join(f"{x:{fmt}}" if x else f"{'-':>{width}}" for x in values)


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def kivo_run(build, description, inputs, batch):
    """Runs `description` once through kivo-run with the float32 arrays of
    `inputs` ({name: array of the whole batch}); {output name: values}."""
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
