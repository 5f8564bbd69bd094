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

class Layer {
 public:
  using NodeMap = std::vector<std::pair<Layer*, int>>;

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer();

  virtual bool ParseParams(ConfigParser& record);
  virtual Layer* ParseSubLayer(ConfigParser& record);
  virtual bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                       const LayerOption& opt);
  virtual bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt);
  virtual bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                             const LayerOption& opt);
  virtual bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt);
  virtual std::string GetSubtype();
  virtual bool SetInputNodeMap(const NodeMap& map);
  virtual NodeMap& GetInputNodeMap();
  virtual std::vector<ShapeType>& GetInputShapes();
  virtual std::vector<ShapeType>& GetOutputShapes();
  virtual uint64_t GetPackedWeightsSize();
  virtual void SetWeights(float* w);
  virtual float* GetWeights();
  virtual float* GetRawWeights();
  virtual bool CommitWeights();
  virtual bool EnableDynamicWeights();
  virtual void SetWeightsName(std::string& name);
  virtual const std::string& GetWeightsName() const;
  virtual uint64_t GetWeightsSize();
  virtual const std::string& GetLayerName() const;
  virtual bool Init();
  virtual bool Destroy();
  virtual std::string GetLayerType();
  virtual int GetTensorIdx(std::pair<uint64_t, uint64_t>& range);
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

  // Scratch, planned and taken the same way by every layer. A scratch tensor
  // carries its 4-byte reference count, which the plan includes.
  static uint64_t ScratchTensorBytes(const ShapeType& shape, DataType dtype);
  // Plans a scratch tensor; returns the token for PlanFree (0 on overflow).
  static uint64_t PlanScratchTensor(const LayerOption& opt, const ShapeType& shape, DataType dtype);
  static uint64_t PlanScratch(const LayerOption& opt, uint64_t bytes);
  static void PlanFree(const LayerOption& opt, uint64_t token);
  // Takes a planned scratch tensor from the arena; false when it does not fit.
  static bool TakeScratchTensor(const LayerOption& opt, const ShapeType& shape, DataType dtype,
                                Tensor& out);
  static void* TakeScratch(const LayerOption& opt, uint64_t bytes);
  static void GiveBackScratch(const LayerOption& opt, void* p);
};

}  // namespace kivo
