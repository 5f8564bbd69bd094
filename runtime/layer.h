// The layer contract: the base class of every layer and the per-run options.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  bool OutputFits(size_t k, const ShapeType& shape, DataType dtype) const;
  // Running: gives output k `shape` and `dtype` in place, after OutputFits;
  // false, with the output unchanged, when the shape does not fit.
  bool ReshapeOutput(size_t k, Tensor& out, const ShapeType& shape, DataType dtype) const;

 private:
  // Planned bytes of each output, recorded by CreateOutput.
  std::vector<uint64_t> planned_output_bytes;
};

}  // namespace kivo
