// Helpers for tests that drive one layer directly, without a graph: the
// pool and scratch planner the graph would hand it, and the checks that
// every layer family repeats (non-float inputs refused, scratch planned in
// 64 bits).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"
#include "runtime/tensor.h"

namespace kivo_test {

// A pool and a planner wired into the option a layer receives.
struct DirectRun {
  kivo::PoolAllocator pool;
  kivo::PreAllocator pre;
  kivo::LayerOption opt;

  DirectRun() {
    opt.pool = &pool;
    opt.pre = &pre;
  }
  DirectRun(const DirectRun&) = delete;
  DirectRun& operator=(const DirectRun&) = delete;
};

// A layer of `record` (its type and keys) driven as the graph drives it:
// planned as layer 0 of its own arena, then run on lists of tensors (a
// single_io layer gets the first of each). Neither call allocates once the
// lists have been seen at their size.
class DirectLayer {
 public:
  explicit DirectLayer(const std::string& record);
  // InitMaxOutput, then the arena made for its plan.
  bool Plan(const std::vector<kivo::Tensor*>& ins, const std::vector<kivo::Tensor*>& outs);
  // One Forward from the start of the arena.
  bool Run(const std::vector<kivo::Tensor*>& ins, const std::vector<kivo::Tensor*>& outs);

  // First, so that it outlives the output blocks of the caller's tensors.
  DirectRun run;
  // Null when the type is not registered.
  std::unique_ptr<kivo::Layer> layer;
  // Whether the keys were taken.
  bool parsed = false;

 private:
  std::vector<kivo::Tensor*> ins_, outs_;
};

// Forward of `l` (initialised) on an input of `dims` and `type` fails and
// leaves the output, a float32 vector of `out_n`, as it was.
void ExpectInputTypeRefused(kivo::Layer& l, const std::vector<int32_t>& dims, kivo::DataType type,
                            int32_t out_n, const std::string& what = "");

// InitMaxOutput of `l` on a float32 input of `dims` (no data) succeeds,
// plans `bytes` of scratch at its peak, and releases all of it.
void ExpectPlannedScratch(kivo::Layer& l, const std::vector<int32_t>& dims, uint64_t bytes,
                          const std::string& what = "");
// The bytes the arena plans for scratch blocks of these sizes, each taken in
// 64-byte steps.
uint64_t PlannedBytes(std::initializer_list<uint64_t> blocks);

// The layer of type L from the record `line`, parsed; null when the text or
// its keys are refused.
template <typename L>
std::unique_ptr<L> ParsedAs(const std::string& line) {
  kivo::ConfigParser record;
  if (!record.Parse(line)) return nullptr;
  auto l = std::make_unique<L>();
  if (!l->ParseParams(record)) return nullptr;
  return l;
}

// The registry makes an L for each of `types`.
template <typename L>
void ExpectRegisteredAs(const std::vector<const char*>& types) {
  for (const char* type : types) {
    std::unique_ptr<kivo::Layer> l(kivo::LayerFactory::CreateLayer(type));
    ASSERT_NE(l, nullptr) << type;
    EXPECT_NE(dynamic_cast<L*>(l.get()), nullptr) << type;
  }
}

}  // namespace kivo_test
