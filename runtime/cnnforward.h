/// @file cnnforward.h
/// @brief The public interface of kivo: one CNNForward per model instance.
///
/// Threading: an instance is used by one thread at a time; the library takes
/// one lock only, around the draws of one "sample" layer run (every
/// instance's sample layers share one generator). Several instances in
/// several threads may share one ThreadSharedWeight once every one of them
/// has been bound (bind them one after another, then predict concurrently).
///
/// Ownership: arrays passed to SetModelWeights or LoadKIVOInfo, and
/// ThreadSharedWeight objects, stay the caller's and must outlive every
/// instance that uses them. Tensors returned by the tensor form of Predict
/// share the instance's blocks: the next Predict overwrites them, and they
/// must be released before the instance is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tensor.h"

namespace kivo {

class Graph;
class ThreadSharedWeight;

/// A model instance: load a description and weights, then Predict.
///
/// Every load or set call returns false at once after an earlier one failed:
/// the instance keeps a sticky validity flag and must then be replaced.
class CNNForward {
 public:
  /// @param num copied into every layer's run options.
  /// @param max_batch the largest batch that Predict accepts; planning is
  ///        done for it.
  CNNForward(uint64_t num, uint64_t max_batch);
  ~CNNForward();
  CNNForward(const CNNForward&) = delete;
  CNNForward& operator=(const CNNForward&) = delete;

  /// Loads the model description from a file (once per instance).
  bool LoadModelStructure(const std::string& path);
  /// Loads the model description from text (once per instance).
  bool LoadModelStructureBuf(const std::string& text);
  /// Reads a weights file ("HEADER" records or a bare float32 array) and
  /// binds it. With refuse_if_loaded true the call fails (and invalidates
  /// the instance) when weights are already bound.
  bool LoadModelWeights(const std::string& path, bool refuse_if_loaded);
  /// Binds weights from a memory buffer in either file form; fails when
  /// weights are already bound.
  bool LoadModelWeightsBuf(const char* bytes, uint64_t length);
  /// Binds a caller-owned float array, by name through offsets (offsets in
  /// floats) or, with offsets null or empty, in layer order. The array must
  /// hold every layer's part; it is not copied.
  bool SetModelWeights(float* array, std::map<std::string, uint64_t>* offsets);
  /// Binds weights shared with other instances.
  bool SetModelWeights(ThreadSharedWeight* shared);
  /// Loads a description from text and binds a caller-owned array.
  bool LoadKIVOInfo(const std::string& text, const float* array,
                    std::map<std::string, uint64_t>* offsets);

  /// Tensor form: runs the model on named tensors (a name is a layer name,
  /// optionally ":" and an output index) and returns the named tensors.
  /// A caller tensor that feeds a layer with a declared input shape is
  /// reshaped in place (its shape and strides; the elements are untouched),
  /// so the inputs are taken by non-const reference. A tensor with elements
  /// but no data is refused.
  bool Predict(const std::vector<std::string>& input_names, std::vector<Tensor>& inputs,
               const std::vector<std::string>& output_names, std::vector<Tensor>& outputs,
               std::string& err);
  /// Flat form: each input list holds the whole batch; outputs likewise.
  bool Predict(const std::vector<std::vector<float>>& inputs,
               const std::vector<std::string>& input_names,
               const std::vector<std::string>& output_names,
               std::vector<std::vector<float>>& outputs, uint64_t batch_size, std::string* err);
  /// Per-sample form: inputs[sample][input], outputs[sample][output].
  bool Predict(const std::vector<std::vector<std::vector<float>>>& inputs,
               const std::vector<std::string>& input_names,
               const std::vector<std::string>& output_names,
               std::vector<std::vector<std::vector<float>>>& outputs, std::string* err);

  /// Names of the "data" layers, in description order.
  bool GetInputNameList(std::vector<std::string>& names);
  /// Names of the output layers (first "out" node "end").
  bool GetOutputNameList(std::vector<std::string>& names);
  /// Every layer's name (empty type) or those of one type.
  bool GetLayerNameList(std::vector<std::string>& names, const std::string& type);
  /// Per-sample element count of a layer's declared outputs; 0 if unknown.
  int64_t GetLayerSize(const std::string& name);
  uint64_t GetInputSize();
  uint64_t GetOutputSize();
  /// The planned batch of a layer's outputs; 0 for an unknown name.
  int64_t GetLayerMaxBatchSize(const std::string& name);
  /// Checks (name, per-sample size) pairs against the model; err required.
  bool CheckModelInputSizeValid(std::vector<std::pair<std::string, uint64_t>> pairs,
                                std::string* err);

  /// The layer's bound weights and their count in floats.
  float* GetLayerRawWeights(const std::string& name, int32_t* size);
  /// A private modifiable copy of a convolution or fully connected layer's
  /// weights; null when none can be made. Call CommitLayerWeights after
  /// changing it.
  float* GetLayerDynamicWeights(const std::string& name, int32_t* size);
  /// Rebuilds what the layer derives from its (changed) weights.
  bool CommitLayerWeights(const std::string& name);

  /// No effect.
  void FlushWeightsCache();
  bool SetLstmHiddenState(std::vector<std::vector<float>>& state, const std::string& name,
                          uint64_t index);
  bool GetLstmHiddenState(std::vector<std::vector<float>>& state, const std::string& name,
                          uint64_t index);
  bool SetHiddenState(std::vector<std::vector<float>>& state, const std::string& name,
                      uint64_t index);
  bool GetHiddenState(std::vector<std::vector<float>>& state, const std::string& name,
                      uint64_t index);
  bool SetLstmHiddenState(std::vector<std::vector<std::vector<float>>>& state,
                          const std::string& name);
  bool GetLstmHiddenState(std::vector<std::vector<std::vector<float>>>& state,
                          const std::string& name);
  bool SetHiddenState(std::vector<std::vector<std::vector<float>>>& state, const std::string& name);
  bool GetHiddenState(std::vector<std::vector<std::vector<float>>>& state, const std::string& name);

 private:
  Graph* graph;
  bool valid = true;
  uint64_t max_batch;
  uint64_t cur_batch = 1;
};

/// Reads a weights file into a new array (release it with
/// DestoryWeightsBuffer); offsets receives the records' offsets.
float* ParseWeightsFile(const std::string& path, std::map<std::string, uint64_t>* offsets);
/// Releases every non-null array of the list (the list is not cleared).
void DestoryWeightsBuf(std::vector<float*>& buffers);
void DestoryWeightsBuffer(float* buffer);
/// Reads a whole description file.
bool GetStructContent(const std::string& path, std::string& text);
/// Weights read once and shared by several instances; null on failure.
ThreadSharedWeight* CreateThreadSharedWeight(const std::string& structure_path,
                                             const std::string& weights_path);
void DestroyThreadSharedWeight(ThreadSharedWeight* shared);

}  // namespace kivo
