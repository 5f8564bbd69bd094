// Helpers for checking the layers that move elements without arithmetic
// against a reference on raw elements: tensors of any element type holding
// seeded bytes, row-major index walks, element copies by size, and runs of
// one record on float32 (every Predict form) and on other element types
// (the tensor form), both against one tensor reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/config_parser.h"
#include "runtime/tensor.h"
#include "tests/support/layer_harness.h"

namespace kivo_test {

// A [dims] tensor of `type` (own block) whose bytes are seeded random.
kivo::Tensor RandomBytes(const std::vector<int32_t>& dims, kivo::DataType type, uint32_t seed);

// The dims of t's shape.
std::vector<int32_t> DimsOf(const kivo::Tensor& t);

// Calls fn(index) for every index of `dims` in row-major order (none when a
// dim is 0; once, with an empty index, for no dims).
void ForEachIndex(const std::vector<int32_t>& dims,
                  const std::function<void(const std::vector<int32_t>&)>& fn);
// Row-major element offset of `index` in `dims`.
int64_t Offset(const std::vector<int32_t>& dims, const std::vector<int32_t>& index);

// Element i of `from` copied to element j of `to` (the same element size).
void CopyElement(const kivo::Tensor& from, int64_t i, kivo::Tensor& to, int64_t j);

// Runs h (its inputs declared with `items`, `batch` set) on float32 values
// through every Predict form against `reference`, called on float32 tensors
// of [batch, item...].
void CheckFloat32(LayerHarness& h, const std::vector<std::vector<int>>& items, int batch,
                  const std::string& what, const TensorReference& reference);

// Runs h through the tensor form on inputs of `type` with seeded bytes
// ([batch, item...] each) against `reference`.
void CheckElementType(LayerHarness& h, const std::vector<std::vector<int>>& items, int batch,
                      kivo::DataType type, const std::string& what,
                      const TensorReference& reference);

// A layer record (its type and keys) parsed as a line of a description.
kivo::ConfigParser ParseRecord(const std::string& record);

// Each record, fed by a "data" input of 6 elements, makes the description
// refused at load.
void ExpectRecordsRefused(const std::vector<std::string>& records);

// The record loads and plans (inputs declared with `items`, a maximum
// batch of 2), and a run on one item of each input, of types[k] (the last
// type for the rest) with seeded bytes, fails with the layer's message.
void ExpectRunFails(const std::string& record, const std::vector<std::vector<int>>& items,
                    const std::vector<kivo::DataType>& types);

}  // namespace kivo_test
