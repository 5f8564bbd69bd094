// The graph engine: structure loading, weights binding, planning and the
// prediction loop of one model instance.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/mempool.h"
#include "runtime/tensor.h"

namespace kivo {

using WeightOffsets = std::map<std::string, uint64_t>;

// Weights files and buffers: the "HEADER" named-record form or a bare
// float32 array. Null on any failure (the offset map is then untouched).
float* LoadWeightsFile2Mem(const std::string& source, bool is_buffer, WeightOffsets* offsets,
                           uint64_t* count);
bool GetStructBuffer(std::string path, std::string& text);
void DestoryWeightsBuffer(float* buffer);
void DestoryWeightsBuffer(std::vector<float*>& buffers);

class ThreadSharedWeight {
 public:
  static ThreadSharedWeight* Create(const std::string& structure_path,
                                    const std::string& weights_path);
  static void Destroy(ThreadSharedWeight* tsw);

  ThreadSharedWeight(const ThreadSharedWeight&) = delete;
  ThreadSharedWeight& operator=(const ThreadSharedWeight&) = delete;

  float* weights = nullptr;
  void* packed = nullptr;
  uint64_t packed_size = 0;
  WeightOffsets weight_offsets;
  uint64_t weights_count = 0;

 private:
  ThreadSharedWeight() = default;
  ~ThreadSharedWeight() = default;
};

class Graph {
 public:
  Graph(uint64_t num, uint64_t max_batch);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph();

  // Structure.
  bool LoadStructure(const std::string& path);
  bool LoadStructureBuf(const std::string& text);
  bool SetStructure(const std::string& text);
  Layer* CreateLayer(ConfigParser& record);

  // Weights binding and planning.
  bool LoadWeights(const std::string& path, bool refuse_if_loaded);
  bool LoadWeightsBuf(const char* bytes, uint64_t length);
  bool SetWeights(float* array, const WeightOffsets* offsets);
  bool SetWeights(ThreadSharedWeight* shared);
  bool LoadGraphInfo(const std::string& text, const float* array, const WeightOffsets* offsets);
  bool InitLayers();
  bool SetMaxInput(const std::vector<std::string>& names, const std::vector<Tensor>& inputs);
  // The planning pass with `inputs` placed on tensor ids `tids`.
  bool Plan(const std::vector<uint64_t>& tids, const std::vector<Tensor>& inputs);
  uint64_t GetPackedWeightsSize();
  float* GetShmWeights(const std::string& name, uint64_t a, uint64_t b);

  // Prediction.
  // Caller tensors that feed a layer with a declared input shape are
  // reshaped in place (shape and strides only).
  bool Forward(const std::vector<std::string>& input_names, std::vector<Tensor>& inputs,
               const std::vector<std::string>& output_names, std::vector<Tensor>& outputs,
               std::string& err);

  // Queries.
  bool GetInputNameList(std::vector<std::string>& names) const;
  bool GetOutputNameList(std::vector<std::string>& names) const;
  bool GetLayerNameList(std::vector<std::string>& names, const std::string& type) const;
  std::vector<ShapeType>& GetLayerOutputShapes(const std::string& name);
  std::vector<ShapeType> GetLayerMaxOutputShapes(const std::string& name) const;
  float* GetLayerRawWeights(const std::string& name, int32_t* size);
  float* GetLayerDynamicWeights(const std::string& name, int32_t* size);
  bool CommitLayerWeights(const std::string& name);

  Layer* FindLayer(const std::string& name) const;
  bool structure_is_loaded() const { return structure_loaded; }
  bool is_ready() const { return ready_to_run; }
  Allocator* output_pool() const { return pool; }
  const std::vector<Layer*>& all_layers() const { return layers; }
  uint64_t max_batch_size() const { return max_batch; }
  // Largest count of floats that the bound array must hold for every
  // layer's part (offset + GetWeightsSize), given the current binding.
  uint64_t RequiredWeightsCount(const WeightOffsets* offsets) const;

  // Whether a caller tensor for `name` fits the plan (first dim within
  // max_batch, no more bytes than planned); true for a name that resolves to
  // no tensor, which the run itself reports.
  bool FitsPlan(const std::string& name, const Tensor& t) const;

  static std::vector<ShapeType> NullShape;

 private:
  void AdoptWeightsBuffer(float* buf, bool bound);
  void DropSharedArena();
  bool BindArray(float* array, const WeightOffsets* offsets, uint64_t count_limit);
  bool ResolveName(const std::string& name, uint64_t* tid) const;
  void ReleaseTensors();
  void EmptyOutput(Tensor& t);

  std::vector<Layer*> layers;
  std::vector<Layer*> input_layers;
  std::vector<Layer*> output_layers;
  std::map<std::string, uint64_t> layer_index;
  std::vector<std::vector<uint64_t>> layer_inputs;
  std::vector<std::vector<uint64_t>> layer_outputs;
  std::vector<Tensor> tensors;
  std::vector<int32_t> input_pos;
  std::vector<int32_t> fed_tids;
  std::vector<uint8_t> ready;
  std::vector<uint8_t> is_input;  // per layer: a "data" layer
  std::vector<ShapeType> max_shapes;
  bool structure_loaded = false;
  bool weights_loaded = false;
  bool ready_to_run = false;
  bool structure_failed = false;
  float* weights_buf = nullptr;
  std::vector<float*> retired_bufs;  // replaced arrays still possibly in use
  uint64_t num;
  uint64_t max_batch;
  PoolAllocator* pool;
  PreAllocator* pre;
  ShareMemPool<float>* share_pool = nullptr;
  // Reused by every run so that a steady loop allocates nothing.
  std::vector<Tensor*> run_inputs;
  std::vector<Tensor*> run_outputs;
  std::vector<uint64_t> planned_bytes;  // per tid: bytes planned (for input checks)
};

}  // namespace kivo
