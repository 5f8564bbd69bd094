#!/usr/bin/env python3
"""Writes the bundled example model: a description (tiny.kivo) and its
weights in the "HEADER" form (tiny.weights). Deterministic: the weights come
from a fixed linear congruential sequence, so the files are reproducible."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Weights:
    def __init__(self):
        self.state = 12345
        self.records = []

    def uniform(self, n, scale):
        out = []
        for _ in range(n):
            self.state = (1103515245 * self.state + 12345) % (1 << 31)
            out.append((self.state / float(1 << 31) * 2.0 - 1.0) * scale)
        return out

    def add(self, name, values):
        self.records.append((name, values))

    def write(self, path):
        with open(path, "wb") as f:
            f.write(b"HEADER")
            for name, values in self.records:
                raw = name.encode()
                f.write(struct.pack("<i", len(raw)))
                f.write(raw)
                f.write(struct.pack("<i", len(values)))
                f.write(struct.pack("<%df" % len(values), *values))


def main():
    w = Weights()
    lines = []
    # An 8-value input scored into 8 probabilities.
    lines.append("0 input in(input) out(input) data input(8)")
    lines.append("1 probs in(input:0:7) out(end) softmax input(8)")
    with open(os.path.join(HERE, "tiny.kivo"), "w") as f:
        f.write("\n".join(lines) + "\n")
    w.write(os.path.join(HERE, "tiny.weights"))


if __name__ == "__main__":
    sys.exit(main())
