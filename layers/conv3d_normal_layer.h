// Conv3DNormalLayer: 3-D convolution, per item one column matrix and one
// multiply of the [N][C*kd*kh*kw] weights by it.
#pragma once

#include "layers/conv3d_layer.h"
#include "layers/conv_geometry.h"

namespace kivo {

class Conv3DNormalLayer : public Conv3DLayer {
 public:
  ~Conv3DNormalLayer() override = default;

  Layer* ParseSubLayer(ConfigParser&) override { return nullptr; }
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool CommitWeights() override;
  bool Init() override;

  // Fills one item's column matrix from `in` ([C][D][H][W], dense).
  bool Img2Col(float* col, const float* in);
  // Output columns [p0, p1) of every row of the column matrix, rows `pitch`
  // floats apart.
  void Img2ColRange(float* col, int64_t pitch, const float* in, int64_t p0, int64_t p1) const;

  int32_t col_stride = 0;
  // The weights packed for the channel path (private pool), else null.
  float* packed_weights = nullptr;

 private:
  // The column matrix of the item at `in`.
  ColumnSource Columns(const float* in) const;
  // Scratch of one call (that of one item, reused by the next).
  ScratchList Scratch(const Tensor& input) const;
  bool IsPointwise() const;
  // Whether the multiply runs on weights packed at load (packed_weights).
  bool ChannelPath() const;
};

}  // namespace kivo
