/*
 * Takes one layer through creation, parsing, scratch planning and Forward. DirectLayer::Plan must
 * succeed before Run, because it sizes the arena that Run then rewinds and uses. The two Expect
 * helpers build a fresh DirectRun of their own and report through gtest.
 */
#include "tests/support/layer_util.h"

#include <gtest/gtest.h>

#include "tests/support/element_ref.h"

namespace kivo_test {

DirectLayer::DirectLayer(const std::string& record) {
  kivo::ConfigParser r = ParseRecord(record);
  layer.reset(kivo::LayerFactory::CreateLayer(r.get_LAYER_TYPE_E()));
  parsed = layer && layer->ParseParams(r);
}

bool DirectLayer::Plan(const std::vector<kivo::Tensor*>& ins,
                       const std::vector<kivo::Tensor*>& outs) {
  ins_ = ins;
  outs_ = outs;
  run.pre.BeginLayer(0);
  if (!layer->InitMaxOutput(ins_, outs_, run.opt)) return false;
  return run.pre.InitAlloc() == 0;
}

bool DirectLayer::Run(const std::vector<kivo::Tensor*>& ins,
                      const std::vector<kivo::Tensor*>& outs) {
  ins_ = ins;
  outs_ = outs;
  // Back to the arena's start and to layer 0, as in Plan, so repeated runs ask for scratch from
  // the same place.
  run.pre.Reset();
  run.pre.BeginLayer(0);
  return layer->single_io ? layer->Forward(*ins_[0], *outs_[0], run.opt)
                          : layer->Forward(ins_, outs_, run.opt);
}

void ExpectInputTypeRefused(kivo::Layer& l, const std::vector<int32_t>& dims, kivo::DataType type,
                            int32_t out_n, const std::string& what) {
  DirectRun run;
  kivo::Tensor in, out;
  ASSERT_TRUE(in.Create(kivo::MakeShape(dims), type, &run.pool)) << what;
  ASSERT_TRUE(out.Create(kivo::MakeShape({out_n}), kivo::kDataTypeFloat32, &run.pool)) << what;
  EXPECT_FALSE(l.Forward(in, out, run.opt)) << what;
  // Still the shape created above: a refusing layer must not have resized the output first.
  EXPECT_TRUE(kivo::ShapeEqual(out.shape, kivo::MakeShape({out_n}))) << what;
}

void ExpectPlannedScratch(kivo::Layer& l, const std::vector<int32_t>& dims, uint64_t bytes,
                          const std::string& what) {
  DirectRun run;
  kivo::Tensor in, out;
  ASSERT_TRUE(in.Create(nullptr, kivo::MakeShape(dims), kivo::kDataTypeFloat32)) << what;
  ASSERT_TRUE(l.InitMaxOutput(in, out, run.opt)) << what;
  EXPECT_EQ(run.pre.planned_peak(), bytes) << what;
  EXPECT_EQ(run.pre.top(), 0u) << what;
}

uint64_t PlannedBytes(std::initializer_list<uint64_t> blocks) {
  uint64_t total = 0;
  // Rounds up: sizes 1, 64 and 65 count as 64, 64 and 128. The plain sum is a peak only for blocks
  // held at the same time.
  for (uint64_t b : blocks) total += (b + 63) / 64 * 64;
  return total;
}

}  // namespace kivo_test
