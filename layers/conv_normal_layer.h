// ConvNormalLayer: ungrouped 2-D convolution, per item one column matrix and
// one multiply of the [N][C*kh*kw] weights by it. Also the per-group
// sub-layer of ConvGroupLayer.
#pragma once

#include "layers/conv_geometry.h"
#include "layers/conv_layer.h"

namespace kivo {

class ConvNormalLayer : public ConvLayer {
 public:
  ~ConvNormalLayer() override = default;

  Layer* ParseSubLayer(ConfigParser&) override { return nullptr; }
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool CommitWeights() override;
  bool Init() override;

  // Fills one item's column matrix from `in` ([C][H][W], dense).
  bool Img2Col(float* col, const float* in);
  // Output columns [p0, p1) of every row of the column matrix, rows `pitch`
  // floats apart.
  void Img2ColRange(float* col, int64_t pitch, const float* in, int64_t p0, int64_t p1) const;

  // The column matrix of the item at `in`.
  ColumnSource Columns(const float* in) const;
  // Scratch of one call (that of one item, reused by the next).
  ScratchList Scratch() const;
  // The multiply of `batch` items with the epilogue's bias: input items
  // `in_item` floats apart, output items `out_item` floats apart, with the
  // blocks of Scratch(). relu: also the activation table's relu where the
  // multiply can apply it as it stores, which the result tells.
  bool Compute(const float* in, int64_t in_item, float* out, int64_t out_item, int64_t batch,
               const ScratchTaker& scratch, bool relu = false);

  int32_t col_stride = 0;
  // The weights packed for the channel path (private pool), else null.
  float* packed_weights = nullptr;

 private:
  bool IsPointwise() const;
  // Whether the multiply runs on weights packed at load (packed_weights).
  bool ChannelPath() const;
};

}  // namespace kivo
