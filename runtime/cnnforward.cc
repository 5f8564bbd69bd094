// The public model class and free functions.
#include "runtime/cnnforward.h"

#include <xmmintrin.h>

#include <cstring>

#include "runtime/common.h"
#include "runtime/graph.h"

namespace kivo {
namespace {

// Flush-to-zero and denormals-are-zero, set once in the loading thread.
const bool ftz_daz_set = [] {
  // Bit 15 (0x8000) flushes denormal results to zero and bit 6 (0x0040) reads denormal operands as
  // zero. The OR keeps the rounding mode and exception masks as they were. MXCSR is per thread, so
  // threads already running keep their own setting.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
  return true;
}();

// A null err is accepted and the text dropped, which is what lets callers of the vector forms pass
// no string.
void SetErr(std::string* err, const std::string& text) {
  if (err) *err = text;
}

// Serves both list counts and element counts; the given number comes first, as in "input=3,
// expected=4".
std::string SizeErrorText(uint64_t given, uint64_t expected) {
  return "input_data size error: input=" + std::to_string(given) +
         ", expected=" + std::to_string(expected);
}

// Makes a float32 [batch, per] tensor from the graph's pool.
bool MakeInput(Allocator* pool, uint64_t batch, uint64_t per, Tensor& t) {
  // Tensor dims are int32, so both values are checked before the narrowing casts; 2147483648 would
  // otherwise turn into a negative dim.
  if (batch > 0x7FFFFFFFull || per > 0x7FFFFFFFull) return false;
  return t.Create(MakeShape({static_cast<int32_t>(batch), static_cast<int32_t>(per)}),
                  kDataTypeFloat32, pool);
}

// A vector-form run: a fresh error text, passed on when the run fails.
bool RunGraph(Graph* graph, const std::vector<std::string>& input_names,
              std::vector<Tensor>& tensors, const std::vector<std::string>& output_names,
              std::vector<Tensor>& outs, std::string* err) {
  // Graph::Forward needs a string to write to while err may be null, hence the local one. After a
  // successful run the caller's err is untouched.
  std::string run_err;
  if (graph->Forward(input_names, tensors, output_names, outs, run_err)) return true;
  SetErr(err, run_err);
  return false;
}

}  // namespace

// The batch limit goes to the graph for planning and is also kept here, so that the vector forms
// of Predict can refuse a larger batch before they allocate tensors.
CNNForward::CNNForward(uint64_t num, uint64_t mb) : graph(new Graph(num, mb)), max_batch(mb) {
  (void)ftz_daz_set;
}

// The graph is the one thing owned through a raw pointer; the deleted copy operations keep it from
// being deleted twice. Caller-owned weights are not released here.
CNNForward::~CNNForward() {
  delete graph;
}

bool CNNForward::LoadModelStructure(const std::string& path) {
  if (!valid) return false;
  // An assignment, not a comparison: the result is stored and returned, so one false makes each
  // later load or set call stop at its first test. The loaders below follow the same pattern.
  return valid = graph->LoadStructure(path);
}

bool CNNForward::LoadModelStructureBuf(const std::string& text) {
  if (!valid) return false;
  return valid = graph->LoadStructureBuf(text);
}

bool CNNForward::LoadModelWeights(const std::string& path, bool refuse_if_loaded) {
  if (!valid) return false;
  return valid = graph->LoadWeights(path, refuse_if_loaded);
}

bool CNNForward::LoadModelWeightsBuf(const char* bytes, uint64_t length) {
  if (!valid) return false;
  return valid = graph->LoadWeightsBuf(bytes, length);
}

bool CNNForward::SetModelWeights(float* array, std::map<std::string, uint64_t>* offsets) {
  if (!valid) return false;
  return valid = graph->SetWeights(array, offsets);
}

bool CNNForward::SetModelWeights(ThreadSharedWeight* shared) {
  if (!valid) return false;
  return valid = graph->SetWeights(shared);
}

bool CNNForward::LoadKIVOInfo(const std::string& text, const float* array,
                              std::map<std::string, uint64_t>* offsets) {
  if (!valid) return false;
  // One result covers both the description and the weights, so a failure in either invalidates the
  // instance.
  return valid = graph->LoadGraphInfo(text, array, offsets);
}

// Hands the caller's tensors straight to the graph and returns its tensors, whereas the two vector
// forms copy into pool tensors and copy the results out. It neither reads max_batch nor sets
// cur_batch.
bool CNNForward::Predict(const std::vector<std::string>& input_names, std::vector<Tensor>& inputs,
                         const std::vector<std::string>& output_names, std::vector<Tensor>& outputs,
                         std::string& err) {
  // An instance that was never bound (or whose binding failed) has no plan.
  if (!valid || !graph->is_ready()) {
    err = "kivo instance is invalid";
    return false;
  }
  return graph->Forward(input_names, inputs, output_names, outputs, err);
}

bool CNNForward::Predict(const std::vector<std::vector<float>>& inputs,
                         const std::vector<std::string>& input_names,
                         const std::vector<std::string>& output_names,
                         std::vector<std::vector<float>>& outputs, uint64_t batch_size,
                         std::string* err) {
  // A batch_size of 0 has to be refused here because it is the divisor for every input below.
  if (!valid || !graph->is_ready() || batch_size == 0) {
    SetErr(err, "kivo instance is invalid or batch_size < 1");
    return false;
  }
  // Names and lists are paired by index below, so unequal counts would read past the end of
  // input_names.
  if (input_names.size() != inputs.size()) {
    SetErr(err, SizeErrorText(inputs.size(), input_names.size()));
    return false;
  }
  // Stops before any tensor is made. This return and the size, plan and dtype failures below give
  // false without writing a text to err.
  if (batch_size > max_batch) return false;
  cur_batch = batch_size;
  std::vector<Tensor> tensors(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint64_t n = inputs[i].size();
    // A flat list holds all samples back to back, so its length must divide evenly: 12 values with
    // batch 3 make a [3, 4] tensor, 13 are refused. An empty list passes and makes [3, 0].
    if (n % batch_size != 0) return false;
    if (!MakeInput(graph->output_pool(), batch_size, n / batch_size, tensors[i])) return false;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(tensors[i].data, inputs[i].data(), n * sizeof(float));
    if (!graph->FitsPlan(input_names[i], tensors[i])) return false;
  }
  std::vector<Tensor> outs;
  // The resulting tensors share the instance's blocks, which the next Predict overwrites, so the
  // values are copied into the caller's vectors below.
  if (!RunGraph(graph, input_names, tensors, output_names, outs, err)) return false;
  outputs.resize(outs.size());
  for (size_t k = 0; k < outs.size(); ++k) {
    // The copy below assumes four-byte floats. Outputs before this one are already written by
    // then, so after a false return the caller may hold partial results.
    if (outs[k].dtype != kDataTypeFloat32) return false;
    // The count includes the batch dim: a [3, 10] output gives one list of 30 floats, sample after
    // sample.
    const int64_t n = outs[k].numel();
    outputs[k].resize(static_cast<size_t>(n));
    if (n) std::memcpy(outputs[k].data(), outs[k].data, static_cast<size_t>(n) * sizeof(float));
  }
  return true;
}

bool CNNForward::Predict(const std::vector<std::vector<std::vector<float>>>& inputs,
                         const std::vector<std::string>& input_names,
                         const std::vector<std::string>& output_names,
                         std::vector<std::vector<std::vector<float>>>& outputs, std::string* err) {
  // The empty test guarantees that inputs[0] exists and that the batch is at least 1, which the
  // division by cur_batch further down relies on.
  if (inputs.empty() || !valid || !graph->is_ready()) {
    SetErr(err, "kivo instance is invalid or batch input data is empty!");
    return false;
  }
  const uint64_t batch = inputs.size();
  cur_batch = batch;
  if (batch > max_batch) return false;
  // Every sample holds one list per input name, each as long as sample 0's.
  for (const auto& sample : inputs) {
    // Sample 0 goes through this test first, so inputs[0][i] is a valid index by the time later
    // samples are compared with it.
    if (sample.size() != input_names.size()) {
      SetErr(err, SizeErrorText(sample.size(), input_names.size()));
      return false;
    }
    for (size_t i = 0; i < sample.size(); ++i)
      if (sample[i].size() != inputs[0][i].size()) {
        SetErr(err, SizeErrorText(sample[i].size(), inputs[0][i].size()));
        return false;
      }
  }
  const size_t n_inputs = inputs[0].size();
  std::vector<Tensor> tensors(n_inputs);
  for (size_t i = 0; i < n_inputs; ++i) {
    const uint64_t d = inputs[0][i].size();
    if (!MakeInput(graph->output_pool(), batch, d, tensors[i])) return false;
    // Gathers one input from all samples into consecutive rows: with d = 3, sample 0 fills
    // elements 0 to 2 and sample 1 starts at element 3.
    float* dst = tensors[i].ptr<float>();
    for (uint64_t b = 0; b < batch; ++b)
      if (d) std::memcpy(dst + b * d, inputs[b][i].data(), d * sizeof(float));
    if (!graph->FitsPlan(input_names[i], tensors[i])) return false;
  }
  std::vector<Tensor> outs;
  if (!RunGraph(graph, input_names, tensors, output_names, outs, err)) return false;
  // Sized to exactly [batch][outputs] before copying, so entries left from an earlier, larger call
  // disappear.
  outputs.resize(batch);
  for (auto& sample : outputs) sample.resize(outs.size());
  if (outs.empty()) return true;
  for (size_t k = 0; k < outs.size(); ++k) {
    if (outs[k].dtype != kDataTypeFloat32) return false;
    // Only the element count is used, not the shape: a [4, 5] output with batch 4 gives 20 / 4 = 5
    // values per sample.
    const uint64_t per = static_cast<uint64_t>(outs[k].numel()) / cur_batch;
    const float* src = outs[k].ptr<float>();
    for (uint64_t b = 0; b < batch; ++b) {
      outputs[b][k].resize(per);
      if (per) std::memcpy(outputs[b][k].data(), src + b * per, per * sizeof(float));
    }
  }
  return true;
}

bool CNNForward::GetInputNameList(std::vector<std::string>& names) {
  return graph->GetInputNameList(names);
}

bool CNNForward::GetOutputNameList(std::vector<std::string>& names) {
  return graph->GetOutputNameList(names);
}

bool CNNForward::GetLayerNameList(std::vector<std::string>& names, const std::string& type) {
  return graph->GetLayerNameList(names, type);
}

// Multiplies the dims after the batch dim and adds up the outputs: [8, 3, 4] and [8, 5] give 12 +
// 5 = 17. A shape with the batch dim alone counts as 1.
int64_t CNNForward::GetLayerSize(const std::string& name) {
  int32_t sum = 0;
  for (const ShapeType& s : graph->GetLayerOutputShapes(name)) {
    // Unsigned arithmetic, as an overflowing product then wraps with a defined result, where a
    // signed one would be undefined behaviour.
    uint32_t p = 1;
    for (uint64_t i = 1; i < s.ndim; ++i) p *= static_cast<uint32_t>(s.dims[i]);
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + p);
  }
  // A sum that wrapped to a negative number is reported as 0, the same value as for an unknown
  // layer; dims 65536 x 32768 after the batch reach 2^31 and end here.
  return sum < 0 ? 0 : sum;
}

// Sums per-sample sizes over the input layers; a buffer for a whole batch needs this many elements
// times the batch.
uint64_t CNNForward::GetInputSize() {
  std::vector<std::string> names;
  graph->GetInputNameList(names);
  uint64_t total = 0;
  for (const auto& n : names) total += static_cast<uint64_t>(GetLayerSize(n));
  return total;
}

uint64_t CNNForward::GetOutputSize() {
  std::vector<std::string> names;
  graph->GetOutputNameList(names);
  uint64_t total = 0;
  for (const auto& n : names) total += static_cast<uint64_t>(GetLayerSize(n));
  return total;
}

// The outputs must agree on their first dim: [8, 10] and [8, 4] give 8, while [8, 10] and [4, 10]
// give 0.
int64_t CNNForward::GetLayerMaxBatchSize(const std::string& name) {
  const std::vector<ShapeType> shapes = graph->GetLayerMaxOutputShapes(name);
  if (shapes.empty() || shapes[0].ndim == 0) return 0;
  for (const ShapeType& s : shapes)
    if (s.ndim == 0 || s.dims[0] != shapes[0].dims[0]) return 0;
  return shapes[0].dims[0];
}

bool CNNForward::CheckModelInputSizeValid(std::vector<std::pair<std::string, uint64_t>> pairs,
                                          std::string* err) {
  for (const auto& p : pairs) {
    const int64_t s = GetLayerSize(p.first);
    // Besides an unknown name, a declared dim of 0 or a sum that wrapped negative also yields 0
    // and gets this message.
    if (s == 0) {
      SetErr(err, p.first + " input doesn't exist in model");
      return false;
    }
    // The size must match exactly and excludes the batch: a layer planned as [8, 3, 4] accepts 12,
    // not 96. Checking stops at the first mismatch, and an empty list of pairs passes.
    if (p.second != static_cast<uint64_t>(s)) {
      SetErr(err, p.first + " input size is error!");
      return false;
    }
  }
  return true;
}

float* CNNForward::GetLayerRawWeights(const std::string& name, int32_t* size) {
  return graph->GetLayerRawWeights(name, size);
}

float* CNNForward::GetLayerDynamicWeights(const std::string& name, int32_t* size) {
  return graph->GetLayerDynamicWeights(name, size);
}

bool CNNForward::CommitLayerWeights(const std::string& name) {
  // The result is not stored in valid, so a failed commit does not block later calls on the
  // instance.
  return graph->CommitLayerWeights(name);
}

void CNNForward::FlushWeightsCache() {}

bool CNNForward::SetLstmHiddenState(std::vector<std::vector<float>>&, const std::string&,
                                    uint64_t) {
  return true;
}
// The state argument is left as the caller passed it, so true does not mean that it was filled.
bool CNNForward::GetLstmHiddenState(std::vector<std::vector<float>>&, const std::string&,
                                    uint64_t) {
  return true;
}
bool CNNForward::SetHiddenState(std::vector<std::vector<float>>&, const std::string&, uint64_t) {
  return true;
}
bool CNNForward::GetHiddenState(std::vector<std::vector<float>>&, const std::string&, uint64_t) {
  return true;
}
bool CNNForward::SetLstmHiddenState(std::vector<std::vector<std::vector<float>>>&,
                                    const std::string&) {
  return true;
}
bool CNNForward::GetLstmHiddenState(std::vector<std::vector<std::vector<float>>>&,
                                    const std::string&) {
  return true;
}
bool CNNForward::SetHiddenState(std::vector<std::vector<std::vector<float>>>&, const std::string&) {
  return true;
}
bool CNNForward::GetHiddenState(std::vector<std::vector<std::vector<float>>>&, const std::string&) {
  return true;
}

// The null last argument drops the element count, which Create below does ask for.
float* ParseWeightsFile(const std::string& path, std::map<std::string, uint64_t>* offsets) {
  return LoadWeightsFile2Mem(path, false, offsets, nullptr);
}

void DestoryWeightsBuf(std::vector<float*>& buffers) {
  DestoryWeightsBuffer(buffers);
}

bool GetStructContent(const std::string& path, std::string& text) {
  return GetStructBuffer(path, text);
}

ThreadSharedWeight* CreateThreadSharedWeight(const std::string& structure_path,
                                             const std::string& weights_path) {
  return ThreadSharedWeight::Create(structure_path, weights_path);
}

void DestroyThreadSharedWeight(ThreadSharedWeight* shared) {
  ThreadSharedWeight::Destroy(shared);
}

ThreadSharedWeight* ThreadSharedWeight::Create(const std::string& structure_path,
                                               const std::string& weights_path) {
  // A temporary graph that supplies the sizes for this structure; it is gone when the function
  // returns, and no instance is tied to it.
  Graph g(1, 1);
  // Nothing has been allocated yet, so a plain return is enough; later failures have to go through
  // Destroy.
  if (!g.LoadStructure(structure_path)) return nullptr;
  ThreadSharedWeight* tsw = new ThreadSharedWeight();
  uint64_t count = 0;
  tsw->weights = LoadWeightsFile2Mem(weights_path, false, &tsw->weight_offsets, &count);
  tsw->weights_count = count;
  const uint64_t gpw = g.GetPackedWeightsSize();
  // Four bytes per unit, rounded up to a multiple of 128: 100 units are 400 bytes and become 512.
  // A result of 0 still gets a block from mm_malloc, so the null test below means only a failed
  // allocation.
  tsw->packed_size = (gpw * 4 + 127) / 128 * 128;
  tsw->packed = mm_malloc(tsw->packed_size, 128);
  // The order matters: the required count is asked for only once the weights have been read and
  // their offsets filled in. A file with fewer floats than the layers need is refused.
  if (!tsw->weights || !tsw->packed || g.RequiredWeightsCount(&tsw->weight_offsets) > count) {
    Destroy(tsw);
    return nullptr;
  }
  return tsw;
}

// Accepts null. Each block goes back through the release function that matches its allocation, and
// every instance bound to the object must be gone by then.
void ThreadSharedWeight::Destroy(ThreadSharedWeight* tsw) {
  if (!tsw) return;
  DestoryWeightsBuffer(tsw->weights);
  mm_free(tsw->packed);
  tsw->packed_size = 0;
  tsw->weight_offsets.clear();
  delete tsw;
}

}  // namespace kivo
