// 3x3 stride-1 depthwise convolution over a stack of channel planes, with
// one ring of implicit zero padding (each output plane is W x H, like its
// input plane).
#pragma once

namespace kivo {

// in, out: C planes of H rows of W floats, one after another (out must not
// overlap in). weights: C blocks of 9 floats, the 3x3 window row-major
// (index 3*i + j; i = 0 is the row above, j = 0 the column to the left).
// The unnamed ints (strides, kernel size, run number) are not read.
//
// Each output is one chain of fused multiply-adds over the taps whose input
// lies inside the plane, in window order (row 0 columns 0, 1, 2, then rows 1
// and 2), starting from +0.0 here and from bias[c] in the bias-and-relu form,
// which then gives max(sum, 0): NaN and -0.0 become +0.0.
//
// Any W >= 1 and H >= 1 is computed (planes too narrow for the vector blocks
// are done one output at a time, with the same chain); C, W or H <= 0
// writes nothing.
void dwConv3x3s1NoPadding(float* out, float* in, int W, int H, int, int, float* weights, int, int,
                          int C, int);
void dwConv3x3s1NoPaddingBiasRelu(float* out, float* in, float* bias, int W, int H, int, int,
                                  float* weights, int, int, int C, int);

}  // namespace kivo
