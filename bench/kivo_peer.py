"""Helpers of the PyTorch and numpy peer scripts: the C++ benchmark's rates
read from its JSON output, the best of several rounds, ratios, and a model
run through tools/kivo-run for checking the library against a peer."""
import json
import os
import subprocess
import tempfile

import numpy as np

from activation_torch import rate  # noqa: F401  (best of three timed batches)


def bench_rates(build, binary, counter):
    """{case: {peer: value}} from one run of build/bench/<binary>, whose
    benchmarks are named "<peer>/<case>" and report `counter`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([os.path.join(build, "bench", binary), f"--benchmark_out={f.name}",
                        "--benchmark_out_format=json"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        runs = json.load(f)["benchmarks"]
    rates = {}
    for r in runs:
        if r.get("run_type") != "iteration" or counter not in r:
            continue
        peer, _, case = r["name"].split("/min_time")[0].partition("/")
        rates.setdefault(case, {})[peer] = r[counter]
    return rates


def merge(best, rates):
    """Keeps the highest value of each (case, peer) over the rounds."""
    for case, peers in rates.items():
        for peer, v in peers.items():
            slot = best.setdefault(case, {})
            slot[peer] = max(slot.get(peer, 0.0), v)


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
