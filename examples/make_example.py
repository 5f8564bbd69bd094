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
    # Scoring: a 2x4x4 image -> 3x3 convolution to 4 channels (relu) ->
    # 2x2 max pooling -> fc (relu) -> layer normalisation -> fc -> softmax
    # over 4 classes.
    lines.append("0 image in(image) out(image) data input(2 4 4)")
    lines.append("1 conv1 in(image:0:31) out(conv1) conv input(2 4 4) kernel(4 3 3) "
                 "stride(1 1) padding(1 1) bias(true) activation(relu) weight(conv1)")
    # Kernels [4][2][3][3], then 4 biases.
    w.add("conv1", w.uniform(4 * 2 * 9, 0.4) + w.uniform(4, 0.1))
    lines.append("2 pool1 in(conv1:0:63) out(pool1) pooling pooling_type(max) input(4 4 4) "
                 "kernel(2 2) stride(2 2) padding(0 0)")
    lines.append("3 fc1 in(pool1:0:15) out(fc1) fc input(16) kernel(8) bias(true) "
                 "activation(relu) weight(fc1)")
    w.add("fc1", w.uniform(8 * 16, 0.3) + w.uniform(8, 0.1))
    # gamma then beta over the 8 features.
    lines.append("4 norm1 in(fc1:0:7) out(norm1) layernorm input(8) const_e(1e-05) "
                 "weight(norm1)")
    w.add("norm1", [1.0 + v for v in w.uniform(8, 0.1)] + w.uniform(8, 0.1))
    lines.append("5 fc2 in(norm1:0:7) out(fc2) fc input(8) kernel(4) bias(true) weight(fc2)")
    w.add("fc2", w.uniform(4 * 8, 0.35) + w.uniform(4, 0.1))
    lines.append("6 probs in(fc2:0:3) out(end) softmax input(4)")
    # Sequence: 4 steps of 5 values through an LSTM of 8 units.
    lines.append("7 seq in(seq) out(seq) data input(4 5)")
    lines.append("8 h0 in(h0) out(h0) data input(8)")
    lines.append("9 c0 in(c0) out(c0) data input(8)")
    lines.append("10 lstm1 in(seq:0:19;h0:0:7;c0:0:7) out(end) lstm input(5) output(8) "
                 "time_step(4) weight(lstm1)")
    # Gate blocks i, j, f, o of [8][5 + 8], then 32 biases.
    w.add("lstm1", w.uniform(32 * 13, 0.3) + w.uniform(32, 0.1))
    with open(os.path.join(HERE, "tiny.kivo"), "w") as f:
        f.write("\n".join(lines) + "\n")
    w.write(os.path.join(HERE, "tiny.weights"))


if __name__ == "__main__":
    sys.exit(main())
