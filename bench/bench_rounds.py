"""Helpers of the peer scripts that run a C++ benchmark between their own
rounds: one run of the binary read back as {case: {peer: rate}}, the best
of the rounds, and the ratio cells of the closing table."""
import argparse
import json
import os
import subprocess
import tempfile


def benchmark_runs(build, binary):
    """The iteration runs of one run of bench/<binary> in `build`, as the
    dicts of Google Benchmark's JSON output."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([os.path.join(build, "bench", binary),
                        f"--benchmark_out={f.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        runs = json.load(f)["benchmarks"]
    return [r for r in runs if r.get("run_type") == "iteration"]


def kivo_rates(build, binary, counter):
    """{case: {peer: counter}} from one run of build/bench/binary, whose
    benchmarks are named peer_case (Google Benchmark's suffixes dropped);
    the best of a benchmark's repetitions."""
    rates = {}
    for r in benchmark_runs(build, binary):
        if counter not in r:
            continue
        peer, _, rest = r["name"].partition("_")
        case = rest.split("/min_time")[0].split("/real_time")[0]
        merge(rates, {case: {peer: r[counter]}})
    return rates


def merge(best, rates):
    """Keeps the highest rate of each case and peer in best."""
    for case, peers in rates.items():
        for peer, v in peers.items():
            slot = best.setdefault(case, {})
            slot[peer] = max(slot.get(peer, 0.0), v)


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "-"


def parse_args(doc):
    """The command line of a peer script: [build] [--rounds N]."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("build", nargs="?", help="build directory with bench/ and tools/")
    ap.add_argument("--rounds", type=int, default=3)
    return ap.parse_args()


def best_of_rounds(args, binary, counter, peer_rates):
    """The best rates of args.rounds rounds, each one run of bench/<binary>
    (or of each binary of a list; with a build directory) and then of
    peer_rates()."""
    binaries = [binary] if isinstance(binary, str) else binary
    best = {}
    for _ in range(args.rounds):
        if args.build:
            for b in binaries:
                merge(best, kivo_rates(args.build, b, counter))
        merge(best, peer_rates())
    return best
