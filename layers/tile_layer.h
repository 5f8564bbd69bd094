// TileLayer ("tile"): each item repeated along its first three dims.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

class TileLayer : public Layer {
 public:
  ~TileLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // One repeat per item dim, padded with 1 to four entries.
  std::vector<int32_t> repeats;

 private:
  bool IsView() const { return repeats[0] == 1 && repeats[1] == 1 && repeats[2] == 1; }
};

// Tiles each item [A, B, C] of `in` ([N, A, B, C, ...]) into an
// [r0 A, r1 B, r2 C] block of `out` (r = repeats[0..2]), written in one
// pass: rows are copied r2 times, then whole written blocks are copied
// again. T is the unit of one element (uint8_t, uint16_t or uint32_t);
// returns 0.
template <typename T>
int DoTile(const Tensor& in, Tensor& out, const std::vector<int32_t>& repeats);

}  // namespace kivo
