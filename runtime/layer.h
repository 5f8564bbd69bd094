// The layer contract: the base class of every layer and the per-run options.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/common.h"
#include "runtime/config_parser.h"
#include "runtime/mempool.h"
#include "runtime/tensor.h"

namespace kivo {

struct LayerOption {
  Allocator* pool = nullptr;
  PreAllocator* pre = nullptr;
  int32_t num = 1;
  std::string* err = nullptr;
};

// The scratch of one layer call: block sizes in bytes, in the order the
// call takes them. A layer builds its list in one function that both its
// planning (InitMaxOutput) and its run (Forward) call for the same shapes,
// so the two cannot drift. A negative size (a refused SizeProduct) marks the
// list invalid, and planning then fails. At most kMaxBlocks blocks.
class ScratchList {
 public:
  static constexpr int kMaxBlocks = 8;

  // A block of `bytes`.
  ScratchList& Add(int64_t bytes);
  // A block of `count` floats.
  ScratchList& AddFloats(int64_t count);
  // A scratch tensor's block: its elements and the 4-byte count word that a
  // tensor block carries.
  ScratchList& AddTensor(const ShapeType& shape, DataType dtype);

  bool ok() const { return valid; }
  int size() const { return count; }
  uint64_t bytes(int i) const { return sizes[i]; }

 private:
  uint64_t sizes[kMaxBlocks] = {};
  int count = 0;
  bool valid = true;
};

// Takes the blocks of a ScratchList from the arena in order and gives them
// back in reverse order when it goes out of scope, on every exit path.
// ok() is false (and nothing is held) when any block cannot be taken: no
// arena, or a take beyond what the layer planned.
class ScratchTaker {
 public:
  ScratchTaker(const LayerOption& opt, const ScratchList& list);
  ~ScratchTaker();
  ScratchTaker(const ScratchTaker&) = delete;
  ScratchTaker& operator=(const ScratchTaker&) = delete;

  bool ok() const { return taken; }
  template <typename T>
  T* get(int i) const {
    return static_cast<T*>(blocks[i]);
  }
  // Wraps block i (planned with AddTensor) as a tensor of `shape`.
  bool TensorAt(int i, const ShapeType& shape, DataType dtype, Tensor& out) const;

 private:
  PreAllocator* pre;
  void* blocks[ScratchList::kMaxBlocks] = {};
  int count = 0;
  bool taken = false;
};

// The contract between the graph and a layer. The graph calls, in order:
//  1. the registry's creator (every field empty, false, 0 or null);
//  2. ParseSubLayer, again on each replacement, while it hands the record to
//     a specialised class (the graph deletes the one replaced);
//  3. ParseParams: the base keys first, then the layer's own, each read
//     once with its default; declares the input and output shapes; refuses
//     with a plain false any record it cannot run (short lists, sizes below
//     1, products past int32 through SizeProduct32);
//  4. binding: SetInputNodeMap, then GetWeightsName, GetWeightsSize and
//     SetWeights (again on a later weights load);
//  5. Init: derives what it needs from the weights (packing); CommitWeights
//     rebuilds it after the host changed the private copy;
//  6. planning, InitMaxOutput, once per binding, on inputs at their largest
//     (the batch at its maximum; the model's inputs are placeholders
//     without data): creates every output at its largest size through
//     CreateOutput, which records its planned capacity, and plans all of its
//     scratch with PlanScratch over its ScratchList;
//  7. runs, Forward, any number of times: reshapes its outputs in place
//     (ReshapeOutput refuses a shape past the planned capacity), takes
//     exactly the scratch it planned through a ScratchTaker, computes and
//     writes no text: the graph writes the run's message. It checks values
//     read from data (indices, divisors); shapes were checked at planning.
// A run allocates nothing: outputs live in the blocks made at planning and
// scratch in the arena sized by the planning pass.
class Layer {
 public:
  using NodeMap = std::vector<std::pair<Layer*, int>>;

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer();

  // Reads the record: base keys, then the class's own; false refuses it.
  virtual bool ParseParams(ConfigParser& record);
  // A specialised layer to take this one's place, or null.
  virtual Layer* ParseSubLayer(ConfigParser& record);
  // One run on lists of tensors (layers that are not single_io).
  virtual bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                       const LayerOption& opt);
  // One run of a single_io layer.
  virtual bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt);
  // Planning on lists; the base calls the single form for a single_io layer.
  virtual bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                             const LayerOption& opt);
  // Planning of a single_io layer.
  virtual bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt);
  // The "subtype" value (a class may report its own).
  virtual std::string GetSubtype();
  // Stores which output of which earlier layer feeds each input.
  virtual bool SetInputNodeMap(const NodeMap& map);
  virtual NodeMap& GetInputNodeMap();
  // Declared shapes; an entry of rank 0 declares nothing.
  virtual std::vector<ShapeType>& GetInputShapes();
  virtual std::vector<ShapeType>& GetOutputShapes();
  // Floats of packed weights this layer takes from a shared arena.
  virtual uint64_t GetPackedWeightsSize();
  // Binds the weights array (into the private copy once there is one).
  virtual void SetWeights(float* w);
  virtual float* GetWeights();
  virtual float* GetRawWeights();
  // Rebuilds what the layer derives from its weights; true when nothing.
  virtual bool CommitWeights();
  // Makes the private, modifiable copy of the weights.
  virtual bool EnableDynamicWeights();
  virtual void SetWeightsName(std::string& name);
  virtual const std::string& GetWeightsName() const;
  // Floats the layer takes from the weights array.
  virtual uint64_t GetWeightsSize();
  virtual const std::string& GetLayerName() const;
  // After binding: derives packed forms and tables from the weights.
  virtual bool Init();
  // Not called by the graph.
  virtual bool Destroy();
  virtual std::string GetLayerType();
  // The output whose element range is `range`, or -1.
  virtual int GetTensorIdx(std::pair<uint64_t, uint64_t>& range);
  // Builds a description of the wiring and drops it.
  virtual void PrintLayerInfo();

  bool single_io = false;
  bool accepts_empty = false;

 private:
  // Output 0's planned capacity (see planned_rest), in the padding after
  // the flags: the graph reads this line of the object on every run, so
  // the check that every run makes costs no extra cache line.
  uint8_t planned_dtype0 = 0;
  int32_t planned_count0 = 0;

 public:
  std::string weights_name;
  std::string weight_dtype;
  std::string layer_name;
  std::string layer_type;
  std::string subtype;
  int64_t id = 0;
  NodeMap input_node_map;
  std::vector<ShapeType> input_shapes;
  std::vector<ShapeType> output_shapes;
  float* weights = nullptr;
  float* raw_weights = nullptr;
  float* dynamic_weights = nullptr;
  PrivateMemPool<float> private_pool;
  ShareMemPool<float>* share_pool = nullptr;

  // Declared shape from an int list: [-1, list...] for at most five values,
  // [-1] otherwise.
  static ShapeType DeclaredShape(const std::vector<int>& list);
  // Element count of one item of a declared shape (dims after a leading -1),
  // as the element-range rule counts it.
  static int32_t DeclaredCount(const ShapeType& s);

  // Planning: reserves every block of `list` and gives them back in reverse
  // order. False for an invalid list or a missing arena.
  static bool PlanScratch(const LayerOption& opt, const ScratchList& list);

  // Planning: creates output k at `shape` and `dtype` from the output pool
  // and records its bytes as the output's planned capacity.
  bool CreateOutput(size_t k, Tensor& out, const ShapeType& shape, DataType dtype,
                    const LayerOption& opt);
  // Whether output k can hold `shape` of `dtype`: no more bytes than
  // planned for it (false when nothing was planned).
  bool OutputFits(size_t k, const ShapeType& shape, DataType dtype) const {
    if (shape.ndim > static_cast<uint64_t>(kMaxRank)) return false;
    const int64_t n = SizeProduct32(shape.dims, shape.ndim);
    return n >= 0 && Fits(k, n, dtype);
  }
  // Running: gives output k `shape` and `dtype` in place (its strides
  // formed once, checked as they are formed); false, with the output
  // unchanged, when the shape does not fit what was planned for output k.
  bool ReshapeOutput(size_t k, Tensor& out, const ShapeType& shape, DataType dtype) const {
    const uint64_t rank = shape.ndim;
    if (rank > static_cast<uint64_t>(kMaxRank)) return false;
    ShapeType strides;
    strides.ndim = rank + 1;
    strides.dims[rank] = 1;
    int64_t n = 1;
    for (uint64_t i = rank; i-- > 0;) {
      if (shape.dims[i] < 0) return false;
      n *= shape.dims[i];
      if (n > 0x7FFFFFFF) return false;
      strides.dims[i] = static_cast<int32_t>(n);
    }
    if (!Fits(k, n, dtype) || (n > 0 && !out.data)) return false;
    out.shape = shape;
    out.strides = strides;
    out.dtype = dtype;
    return true;
  }

 private:
  // Whether n elements of `dtype` fit what was planned for output k.
  bool Fits(size_t k, int64_t n, DataType dtype) const {
    int64_t count;
    DataType planned;
    if (k == 0) {
      count = planned_count0, planned = static_cast<DataType>(planned_dtype0);
    } else if (k <= planned_rest.size()) {
      count = planned_rest[k - 1].count, planned = planned_rest[k - 1].dtype;
    } else {
      return false;
    }
    if (planned == kDataTypeUnknown) return false;
    // The planned type needs no registry lookup (every run asks).
    if (dtype == planned) return n <= count;
    const uint64_t size = DataTypeSize(dtype);
    const uint64_t bytes = static_cast<uint64_t>(count) * DataTypeSize(planned);
    return size != 0 && static_cast<uint64_t>(n) * size <= bytes;
  }

  // The planned capacity of outputs 1 on: the element count in the planned
  // type (unknown: nothing planned). Tensor counts fit int32.
  struct PlannedOutput {
    int32_t count = 0;
    DataType dtype = kDataTypeUnknown;
  };
  std::vector<PlannedOutput> planned_rest;
};

}  // namespace kivo
