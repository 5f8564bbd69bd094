// The graph engine: structure loading and wiring, weights binding, the
// planning pass and the prediction loop.
#include "runtime/graph.h"

#include <limits>
#include <utility>

#include "runtime/common.h"
#include "runtime/layer_factory.h"

namespace kivo {

// Turns a text description, one record per line, into layers whose outputs are numbered tensors,
// binds one float array to them and runs them in list order. Control goes from SetStructure to a
// weights call, which ends in BindArray, InitLayers and Plan; Forward then relies on the sizes
// that Plan recorded. Each layer output has a tensor id (tid) that indexes tensors, ready,
// input_pos, max_shapes and planned_bytes alike. Layers are found by name through layer_index, and
// a structure can be set once per graph, even if that attempt fails.
std::vector<ShapeType> Graph::NullShape;

Graph::Graph(uint64_t n, uint64_t mb)
    : num(n), max_batch(mb), pool(new PoolAllocator()), pre(new PreAllocator()) {}

Graph::~Graph() {
  // Tensors are released while pool and pre still exist, because the layers that fill them are
  // given both allocators.
  for (Tensor& t : tensors) t.Release();
  tensors.clear();
  delete share_pool;
  // weights_buf and retired_bufs hold just the arrays read by LoadWeights and LoadWeightsBuf. An
  // array bound through SetWeights stays with its caller and is not freed here.
  DestoryWeightsBuffer(weights_buf);
  DestoryWeightsBuffer(retired_bufs);
  for (Layer* l : layers) delete l;
  delete pool;
  delete pre;
}

// ---------------------------------------------------------------- structure

bool Graph::LoadStructure(const std::string& path) {
  if (structure_loaded || structure_failed) return false;
  std::string text;
  if (!GetStructBuffer(path, text)) return false;
  return SetStructure(text);
}

bool Graph::LoadStructureBuf(const std::string& text) {
  if (structure_loaded || structure_failed) return false;
  return SetStructure(text);
}

bool Graph::SetStructure(const std::string& text) {
  if (structure_loaded || structure_failed) return false;
  // A failed description leaves layers behind: no second attempt on them.
  structure_failed = true;
  if (text.empty()) return false;
  std::vector<std::string> lines;
  stringSplit(text, "\n", lines);
  uint64_t index = 0;
  for (const std::string& line : lines) {
    ConfigParser record;
    if (!record.Parse(line)) return false;
    Layer* layer = CreateLayer(record);
    if (!layer) return false;
    layers.push_back(layer);
    // The name is entered only after CreateLayer returns, so a record can name only layers above
    // it as inputs. A repeated name overwrites the entry: for layers a, b, a the table ends with a
    // at 2 and b at 1.
    layer_index[layer->GetLayerName()] = index++;
  }
  if (layers.empty()) return false;
  // Forward reads the first input and first output of a single_io layer without looking at the
  // counts, so a layer with any other count must be refused here.
  for (Layer* l : layers)
    if (l->single_io && (l->GetInputNodeMap().size() != 1 || l->GetOutputShapes().size() != 1))
      return false;

  // The tables are built aside and kept only for a structure that loads, so
  // the queries on a failed one never index tensors that were not made.
  std::vector<std::vector<uint64_t>> outputs(layers.size()), inputs(layers.size());
  // Ids run on across layers: output counts of 1, 2 and 1 give {0}, {1, 2} and {3}, and tid ends
  // at 4, the size of every per-tensor table below.
  uint64_t tid = 0;
  for (size_t i = 0; i < layers.size(); ++i)
    for (size_t k = 0; k < layers[i]->GetOutputShapes().size(); ++k) outputs[i].push_back(tid++);
  for (size_t i = 0; i < layers.size(); ++i) {
    for (const auto& node : layers[i]->GetInputNodeMap()) {
      auto it = layer_index.find(node.first->GetLayerName());
      if (it == layer_index.end()) return false;
      // A reused name wires to the last layer of that name; the output
      // index found on the earlier producer must exist there too.
      const auto& outs = outputs[it->second];
      if (node.second < 0 || static_cast<size_t>(node.second) >= outs.size()) return false;
      inputs[i].push_back(outs[node.second]);
    }
  }
  layer_outputs = std::move(outputs);
  layer_inputs = std::move(inputs);
  is_input.assign(layers.size(), 0);
  for (size_t i = 0; i < layers.size(); ++i) is_input[i] = layers[i]->GetLayerType() == "data";
  tensors.assign(tid, Tensor());
  ready.assign(tid, 0);
  // -1 means that no caller tensor stands in for this tid; Forward writes a position in its input
  // list here and puts -1 back when it returns.
  input_pos.assign(tid, -1);
  max_shapes.assign(tid, ShapeType());
  planned_bytes.assign(tid, 0);
  structure_loaded = true;
  structure_failed = false;
  return true;
}

// Resolves the inputs before making the layer, so a bad reference returns null with nothing to
// delete. The caller must store the returned pointer in layers, which owns it; input_layers and
// output_layers only repeat the pointer and are not deleted from.
Layer* Graph::CreateLayer(ConfigParser& record) {
  const std::string type = record.get_LAYER_TYPE_E();
  std::vector<NodeInfo> in_nodes, out_nodes;
  ConfigParser::ParseNodeInfo(record.get_in(), in_nodes);
  ConfigParser::ParseNodeInfo(record.get_out(), out_nodes);
  // Step 7 reads the first out node: a record without one is refused.
  if (out_nodes.empty()) return nullptr;

  Layer::NodeMap node_map;
  if (type != "data") {
    for (NodeInfo& node : in_nodes) {
      auto it = layer_index.find(node.name);
      if (it == layer_index.end()) return nullptr;
      Layer* producer = layers[it->second];
      // The element range, not a position in the record, selects which output of the producer is
      // read. A negative index means that no output matches.
      const int k = producer->GetTensorIdx(node.range);
      if (k < 0) return nullptr;
      node_map.emplace_back(producer, k);
    }
  }
  Layer* layer = LayerFactory::CreateLayer(type);
  if (!layer) return nullptr;
  // A layer may hand back a more specific one for the same record. Each replacement is asked again
  // until one returns null, and the layer it replaces is deleted at once, so a replacement must
  // not keep a pointer to it.
  for (Layer* sub = layer->ParseSubLayer(record); sub; sub = layer->ParseSubLayer(record)) {
    delete layer;
    layer = sub;
  }
  if (!layer->ParseParams(record)) {
    delete layer;
    return nullptr;
  }
  layer->SetInputNodeMap(node_map);
  if (type == "data") input_layers.push_back(layer);
  // Only the first out node decides whether this is an output of the model.
  if (out_nodes[0].name == "end") output_layers.push_back(layer);
  return layer;
}

// ---------------------------------------------------------------- weights

uint64_t Graph::RequiredWeightsCount(const WeightOffsets* offsets) const {
  // The result is the highest end of any part, not the sum of sizes. Back to back, sizes 10, 0 and
  // 6 need 16 floats; by name, a part of 10 at offset 100 and one of 6 at offset 0 need 110.
  uint64_t need = 0, pos = 0;
  const bool by_name = offsets && !offsets->empty();
  for (Layer* l : layers) {
    const uint64_t n = l->GetWeightsSize();
    if (n == 0) continue;
    uint64_t start = pos;
    if (by_name) {
      auto it = offsets->find(l->GetWeightsName());
      // A name without an offset is left out of the count here, whereas BindArray fails on it.
      if (it == offsets->end()) continue;
      start = it->second;
    } else {
      pos += n;
    }
    if (start + n > need) need = start + n;
  }
  return need;
}

// Gives each layer with weights its slice of the array, then plans the graph. A null or empty
// offset map means that the parts lie back to back in layer order. count_limit is in floats, and
// both passes must advance pos the same way, or the slices checked would not be the slices bound.
bool Graph::BindArray(float* array, const WeightOffsets* offsets, uint64_t count_limit) {
  ready_to_run = false;
  const bool by_name = offsets && !offsets->empty();
  // Check every part before handing out any pointer: a short array or a
  // missing name fails the binding without half-bound layers reading past it.
  uint64_t pos = 0;
  for (Layer* l : layers) {
    const uint64_t n = l->GetWeightsSize();
    if (n == 0) continue;
    // A null array is accepted as long as no layer has weights.
    if (!array) return false;
    uint64_t start = pos;
    if (by_name) {
      auto it = offsets->find(l->GetWeightsName());
      if (it == offsets->end()) return false;
      start = it->second;
    } else {
      pos += n;
    }
    // Compared by subtraction because start + n could wrap around. With a limit of 100 and a start
    // of 90, 10 floats are left, so a part of 20 is refused.
    if (start > count_limit || n > count_limit - start) return false;
  }
  pos = 0;
  for (Layer* l : layers) {
    const uint64_t n = l->GetWeightsSize();
    if (n == 0) continue;
    if (by_name) {
      // The lookup cannot miss, since the first pass found every one of these names.
      l->SetWeights(array + offsets->find(l->GetWeightsName())->second);
    } else {
      l->SetWeights(array + pos);
      pos += n;
    }
  }
  // Set before InitLayers, which refuses to run without it. It stays set if planning then fails,
  // so is_ready() is the test for a graph that can run.
  weights_loaded = true;
  return InitLayers();
}

// Takes ownership of buf in both cases; bound is the result of BindArray. A false result may come
// from the checks, with layers still on the old array, or from planning, with layers already on
// the new one, so neither can be freed. Retired arrays are kept until the graph is destroyed.
void Graph::AdoptWeightsBuffer(float* buf, bool bound) {
  if (bound) {
    // The replaced array is no longer in use by any layer.
    if (weights_buf && weights_buf != buf) DestoryWeightsBuffer(weights_buf);
    weights_buf = buf;
  } else {
    // Some layers may still point into the earlier array: keep both.
    if (weights_buf) retired_bufs.push_back(weights_buf);
    weights_buf = buf;
  }
}

// Must run before BindArray when a private array is bound, because binding ends in each layer's
// Init, which would otherwise still see the shared arena. The layers' pointers are cleared before
// the delete so that none is left dangling.
void Graph::DropSharedArena() {
  if (!share_pool) return;
  for (Layer* l : layers) l->share_pool = nullptr;
  delete share_pool;
  share_pool = nullptr;
}

bool Graph::LoadWeights(const std::string& path, bool refuse_if_loaded) {
  if (!structure_loaded) return false;
  if (refuse_if_loaded && weights_loaded) return false;
  WeightOffsets offsets;
  uint64_t count = 0;
  // Reading comes first: if it fails, the arena and the current binding are left as they were.
  float* buf = LoadWeightsFile2Mem(path, false, &offsets, &count);
  if (!buf) return false;
  DropSharedArena();
  const bool ok = BindArray(buf, &offsets, count);
  AdoptWeightsBuffer(buf, ok);
  return ok;
}

bool Graph::LoadWeightsBuf(const char* bytes, uint64_t length) {
  if (weights_loaded || !structure_loaded) return false;
  if (!bytes && length) return false;
  // No source reaches 2^31 bytes: refused before copying (a larger string
  // could not even be made).
  if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  WeightOffsets offsets;
  uint64_t count = 0;
  // The explicit length keeps zero bytes inside binary data, which a plain C string would end at.
  float* buf = LoadWeightsFile2Mem(std::string(bytes ? bytes : "", length), true, &offsets, &count);
  if (!buf) return false;
  DropSharedArena();
  const bool ok = BindArray(buf, &offsets, count);
  AdoptWeightsBuffer(buf, ok);
  return ok;
}

// The array is borrowed: layers may point into it, so it must outlive its use by the graph. No
// length is given, so the check in BindArray can only catch an offset that wraps;
// RequiredWeightsCount tells a caller how many floats are needed. The graph's own buffer is freed
// only once the new binding has succeeded.
bool Graph::SetWeights(float* array, const WeightOffsets* offsets) {
  DropSharedArena();
  const bool ok = BindArray(array, offsets, std::numeric_limits<uint64_t>::max());
  if (ok && weights_buf && weights_buf != array) {
    DestoryWeightsBuffer(weights_buf);
    weights_buf = nullptr;
  }
  return ok;
}

bool Graph::SetWeights(ThreadSharedWeight* shared) {
  if (!structure_loaded || !shared || !shared->weights) return false;
  // The shared buffer was sized for one structure: another packed size
  // would carve slices past it.
  if (RoundUp(GetPackedWeightsSize() * 4, 128) != shared->packed_size) return false;
  delete share_pool;
  share_pool = nullptr;
  if (shared->packed)
    share_pool = new ShareMemPool<float>(static_cast<float*>(shared->packed), shared->packed_size);
  // Walks layer_index just as GetPackedWeightsSize does, so the layers that receive the arena are
  // the ones whose sizes were summed. With a reused name, that is the last layer of the name.
  for (const auto& e : layer_index) layers[e.second]->share_pool = share_pool;
  const bool ok = BindArray(shared->weights, &shared->weight_offsets, shared->weights_count);
  if (ok && weights_buf) {
    DestoryWeightsBuffer(weights_buf);
    weights_buf = nullptr;
  }
  return ok;
}

bool Graph::LoadGraphInfo(const std::string& text, const float* array,
                          const WeightOffsets* offsets) {
  // If the binding fails after this, the structure remains loaded: weights can be set again, but
  // another SetStructure is refused.
  if (!SetStructure(text)) return false;
  return SetWeights(const_cast<float*>(array), offsets);
}

// Each layer is rounded up on its own, so that every slice starts on a multiple of 32 floats:
// packed sizes of 40 and 32 count as 64 + 32 = 96.
uint64_t Graph::GetPackedWeightsSize() {
  uint64_t total = 0;
  for (const auto& e : layer_index) total += RoundUp(layers[e.second]->GetPackedWeightsSize(), 32);
  return total;
}

float* Graph::GetShmWeights(const std::string&, uint64_t, uint64_t) {
  return nullptr;
}

// ---------------------------------------------------------------- planning

bool Graph::InitLayers() {
  ready_to_run = false;
  if (!structure_loaded || !weights_loaded) return false;
  // The placeholders carry the batch as an int32 dim.
  if (max_batch > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  // Every Init round takes its slices from the start again; without this, a second round would
  // continue behind the first and run out of arena.
  if (share_pool) share_pool->used = 0;
  for (Layer* l : layers)
    if (!l->Init()) return false;
  // Each "data" layer's placeholder goes to its own tensor id: its name may
  // hold a ":" and would then resolve to another layer's output.
  std::vector<uint64_t> tids;
  std::vector<Tensor> placeholders;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (!is_input[i]) continue;
    const auto& shapes = layers[i]->GetOutputShapes();
    if (shapes.empty() || layer_outputs[i].empty()) return false;
    // A copy, so the layer's declared shape keeps its own first dim. With max_batch 8, a declared
    // 1x3x224x224 is planned as 8x3x224x224.
    ShapeType s = shapes[0];
    if (s.ndim == 0) return false;
    s.dims[0] = static_cast<int32_t>(max_batch);
    Tensor t;
    if (!t.Create(nullptr, s, kDataTypeFloat32)) return false;
    placeholders.push_back(t);
    tids.push_back(layer_outputs[i][0]);
  }
  ready_to_run = Plan(tids, placeholders);
  return ready_to_run;
}

void Graph::ReleaseTensors() {
  // Fresh values: placeholders (no data) would survive a plain Release.
  for (Tensor& t : tensors) t = Tensor();
}

// Plans again with the caller's shapes instead of the declared ones. All names are resolved before
// Plan is called, because Plan begins by dropping the present tensors.
bool Graph::SetMaxInput(const std::vector<std::string>& names, const std::vector<Tensor>& inputs) {
  if (names.size() != inputs.size()) return false;
  std::vector<uint64_t> tids(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    if (!ResolveName(names[i], &tids[i])) return false;
  return Plan(tids, inputs);
}

// Walks the layers once in list order, letting each one shape its outputs from its largest inputs,
// and records those sizes for FitsPlan and GetLayerMaxOutputShapes. The tids must be valid
// indexes; both callers take them from layer_outputs.
bool Graph::Plan(const std::vector<uint64_t>& tids, const std::vector<Tensor>& inputs) {
  ReleaseTensors();
  pre->BeginPlanning();
  for (size_t i = 0; i < tids.size(); ++i) tensors[tids[i]] = inputs[i];
  std::string err;
  LayerOption opt;
  opt.pool = pool;
  opt.pre = pre;
  opt.num = static_cast<int32_t>(num);
  opt.err = &err;
  std::vector<Tensor*> ins, outs;
  for (size_t i = 0; i < layers.size(); ++i) {
    Layer* l = layers[i];
    ins.clear();
    outs.clear();
    for (uint64_t tid : layer_inputs[i]) {
      // An input must have been filled by a placeholder or an earlier layer. This also stops a
      // reused name from wiring a layer to one that comes after it.
      if (tensors[tid].empty()) return false;
      ins.push_back(&tensors[tid]);
    }
    const bool is_data = l->GetLayerType() == "data";
    for (uint64_t tid : layer_outputs[i]) {
      // Each tid belongs to one layer output, so a filled one here means that an input was placed
      // on a computed tensor, which planning does not accept.
      if (!is_data && !tensors[tid].empty()) return false;
      outs.push_back(&tensors[tid]);
    }
    const auto& declared = l->GetInputShapes();
    if (!declared.empty()) {
      if (declared.size() != ins.size()) return false;
      for (size_t k = 0; k < declared.size(); ++k)
        if (declared[k].ndim >= 1 && ins[k]->SetBatchShape(declared[k]) != 0) return false;
    }
    // Forward passes the same index, so planning and running must number the layers alike.
    pre->BeginLayer(i);
    if (!l->InitMaxOutput(ins, outs, opt)) return false;
    for (uint64_t tid : layer_outputs[i]) {
      max_shapes[tid] = tensors[tid].shape;
      // A tensor without a dtype is counted at 4 bytes per element. A float32 output of
      // 8x3x224x224 has 1204224 elements and is recorded as 4816896 bytes.
      planned_bytes[tid] = static_cast<uint64_t>(tensors[tid].numel()) *
                           (tensors[tid].dtype ? tensors[tid].element_size() : 4);
    }
  }
  return pre->InitAlloc() == 0;
}

// ---------------------------------------------------------------- running

bool Graph::ResolveName(const std::string& name, uint64_t* tid) const {
  // The text splits into a layer name and an output index: if layer a has tids {1, 2}, index 1
  // gives tid 2. On failure *tid is not written.
  const auto split = split_colon(name);
  auto it = layer_index.find(split.first);
  if (it == layer_index.end()) return false;
  const auto& outs = layer_outputs[it->second];
  if (split.second < 0 || static_cast<size_t>(split.second) >= outs.size()) return false;
  *tid = outs[split.second];
  return true;
}

bool Graph::FitsPlan(const std::string& name, const Tensor& t) const {
  uint64_t tid;
  // An unknown name is left to the run, which reports it.
  if (!ResolveName(name, &tid)) return true;
  // Bytes alone would not do: against a plan of 8x100, a 16x50 tensor has the same 800 elements
  // but twice the batch.
  if (t.shape.ndim >= 1 && t.shape.dims[0] > 0 &&
      static_cast<uint64_t>(t.shape.dims[0]) > max_batch)
    return false;
  const uint64_t bytes = static_cast<uint64_t>(t.numel() > 0 ? t.numel() : 0) * t.element_size();
  return bytes <= planned_bytes[tid];
}

// Gives the tensor the shape {0} and matching strides; its data pointer is left alone.
void Graph::EmptyOutput(Tensor& t) {
  t.shape.ndim = 1;
  t.shape.dims[0] = 0;
  t.InitStrides();
}

namespace {

std::string TensorNameText(const Layer::NodeMap& map, size_t k) {
  const auto& e = map[k];
  return "tensor name " + e.first->GetLayerName() + ":" + std::to_string(e.second);
}

}  // namespace

// Marks the caller's tensors, runs the layers in list order, then collects the requested outputs.
// Any layer output may be fed, not just that of a "data" layer. The run keeps its state in members
// such as ready, input_pos and run_inputs, so two runs on one graph must not overlap.
bool Graph::Forward(const std::vector<std::string>& input_names, std::vector<Tensor>& inputs,
                    const std::vector<std::string>& output_names, std::vector<Tensor>& outputs,
                    std::string& err) {
  if (inputs.size() != input_names.size()) {
    err = "input_data size error: input=" + std::to_string(inputs.size()) +
          ", expected=" + std::to_string(input_names.size());
    return false;
  }
  for (auto& r : ready) r = 0;
  // Starts at -1 so that a return halfway through the inputs resets only the tids already marked.
  // Undoing just these keeps the cost at the number of inputs, not of tensors.
  fed_tids.assign(input_names.size(), -1);
  // No tid stays marked as supplied after the run, whatever its outcome.
  struct ResetFed {
    Graph* g;
    ~ResetFed() {
      for (int32_t tid : g->fed_tids)
        if (tid >= 0) g->input_pos[tid] = -1;
    }
  } reset_fed{this};

  for (size_t i = 0; i < input_names.size(); ++i) {
    uint64_t tid;
    if (!ResolveName(input_names[i], &tid)) {
      err = "input_name error: " + input_names[i] + " does not in this model!";
      return false;
    }
    if (!FitsPlan(input_names[i], inputs[i])) {
      err = "input_name error: " + input_names[i] + " is larger than this model planned!";
      return false;
    }
    // Elements without a block would be read through a null pointer.
    if (!inputs[i].data && inputs[i].numel() > 0) {
      err = "input_name error: " + input_names[i] + " has no data!";
      return false;
    }
    // If two inputs name the same tensor, the later one wins.
    input_pos[tid] = static_cast<int32_t>(i);
    ready[tid] = 1;
    fed_tids[i] = static_cast<int32_t>(tid);
  }

  pre->Reset();
  LayerOption opt;
  opt.pool = pool;
  opt.pre = pre;
  opt.num = static_cast<int32_t>(num);
  opt.err = &err;
  // Caller tensors are reshaped in place by declared input shapes.
  auto source = [&](uint64_t tid) -> Tensor* {
    // The caller's tensor comes first: a layer with several outputs still runs when one of them is
    // fed, and consumers must then read the fed value, not the computed one.
    if (input_pos[tid] >= 0) return &inputs[input_pos[tid]];
    if (ready[tid]) return &tensors[tid];
    return nullptr;
  };

  for (size_t i = 0; i < layers.size(); ++i) {
    Layer* l = layers[i];
    pre->BeginLayer(i);
    const auto& declared = l->GetInputShapes();
    if (l->single_io) {
      const uint64_t out_tid = layer_outputs[i][0];
      // The output was supplied by the caller, so the layer is skipped and its own input need not
      // exist. This lets a run start in the middle of the graph.
      if (ready[out_tid] && input_pos[out_tid] >= 0) continue;
      Tensor* src = source(layer_inputs[i][0]);
      if (!src) {
        err = TensorNameText(l->GetInputNodeMap(), 0) + "does not exist in input_name_list";
        return false;
      }
      // Looking at declared[0] is enough, since Plan has checked that there are as many declared
      // shapes as inputs, here one.
      if (!declared.empty() && declared[0].ndim >= 1 && src->SetBatchShape(declared[0]) != 0) {
        err = "layer '" + l->GetLayerName() + "' reshape input error: " + err;
        return false;
      }
      Tensor& out = tensors[out_tid];
      // An empty input skips the layer but still makes its output ready, so emptiness passes down
      // the graph as a normal result instead of ending in an error.
      if (!l->accepts_empty && src->empty()) {
        EmptyOutput(out);
      } else if (!l->Forward(*src, out, opt)) {
        err = "layer " + l->GetLayerName() + " forward error: " + err;
        return false;
      }
      ready[out_tid] = 1;
      continue;
    }

    // A "data" layer only stands for its caller tensor: its placeholder is
    // never made ready.
    if (is_input[i]) continue;
    run_inputs.clear();
    run_outputs.clear();
    for (size_t k = 0; k < layer_inputs[i].size(); ++k) {
      Tensor* src = source(layer_inputs[i][k]);
      if (!src) {
        err = TensorNameText(l->GetInputNodeMap(), k) + " does not exist in input_name_list";
        return false;
      }
      run_inputs.push_back(src);
    }
    for (uint64_t tid : layer_outputs[i]) {
      run_outputs.push_back(&tensors[tid]);
      ready[tid] = 1;
    }
    if (!declared.empty()) {
      bool fits = declared.size() == run_inputs.size();
      // The counts are compared first, so k stays within run_inputs, and the loop stops at the
      // first shape that does not fit. A declared shape without dims leaves its input as it is.
      for (size_t k = 0; fits && k < declared.size(); ++k)
        fits = declared[k].ndim < 1 || run_inputs[k]->SetBatchShape(declared[k]) == 0;
      if (!fits) {
        err = "layer " + l->GetLayerName() + " reshape input error: " + err;
        return false;
      }
    }
    bool any_empty = false;
    for (Tensor* t : run_inputs) any_empty = any_empty || t->empty();
    // One empty input is enough to empty all outputs; a layer without inputs still runs.
    if (!l->accepts_empty && !run_inputs.empty() && any_empty) {
      for (Tensor* t : run_outputs) EmptyOutput(*t);
    } else if (!l->Forward(run_inputs, run_outputs, opt)) {
      err = "layer " + l->GetLayerName() + " forward error: " + err;
      return false;
    }
  }

  outputs.resize(output_names.size());
  for (size_t j = 0; j < output_names.size(); ++j) {
    uint64_t tid;
    if (!ResolveName(output_names[j], &tid)) {
      err = "output_name error: " + output_names[j] + " does not in this model!";
      return false;
    }
    // A requested output that was also fed comes from the caller's tensor, including any reshape
    // made during the run.
    if (input_pos[tid] >= 0) {
      outputs[j] = inputs[input_pos[tid]];
    } else if (ready[tid]) {
      outputs[j] = tensors[tid];
    } else {
      // An input that was never supplied holds only its planning placeholder.
      const auto split = split_colon(output_names[j]);
      err = "tensor name " + split.first + ":" + std::to_string(split.second) +
            " does not exist in input_name_list";
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- queries

Layer* Graph::FindLayer(const std::string& name) const {
  auto it = layer_index.find(name);
  return it == layer_index.end() ? nullptr : layers[it->second];
}

bool Graph::GetInputNameList(std::vector<std::string>& names) const {
  names.clear();
  for (Layer* l : input_layers) names.push_back(l->GetLayerName());
  return !names.empty();
}

bool Graph::GetOutputNameList(std::vector<std::string>& names) const {
  names.clear();
  for (Layer* l : output_layers) names.push_back(l->GetLayerName());
  return !names.empty();
}

bool Graph::GetLayerNameList(std::vector<std::string>& names, const std::string& type) const {
  names.clear();
  for (Layer* l : layers)
    if (type.empty() || l->GetLayerType() == type) names.push_back(l->GetLayerName());
  return !names.empty();
}

// An unknown name yields the static NullShape, which all graphs share, so callers must not write
// through the result.
std::vector<ShapeType>& Graph::GetLayerOutputShapes(const std::string& name) {
  Layer* l = FindLayer(name);
  return l ? l->GetOutputShapes() : NullShape;
}

std::vector<ShapeType> Graph::GetLayerMaxOutputShapes(const std::string& name) const {
  std::vector<ShapeType> shapes;
  auto it = layer_index.find(name);
  // After a structure that failed to load, layer_index may hold names while layer_outputs is still
  // empty, hence the second test.
  if (it == layer_index.end() || it->second >= layer_outputs.size()) return shapes;
  for (uint64_t tid : layer_outputs[it->second]) shapes.push_back(max_shapes[tid]);
  return shapes;
}

// A null result with *size set to 0 is a layer without weights; for an unknown name *size is left
// untouched.
float* Graph::GetLayerRawWeights(const std::string& name, int32_t* size) {
  Layer* l = FindLayer(name);
  if (!l) return nullptr;
  const uint64_t n = l->GetWeightsSize();
  if (size) *size = static_cast<int32_t>(n);
  return n ? l->GetRawWeights() : nullptr;
}

// *size is written for any known layer, even where null is returned because its type has no
// dynamic weights, so test the pointer and not the size.
float* Graph::GetLayerDynamicWeights(const std::string& name, int32_t* size) {
  Layer* l = FindLayer(name);
  if (!l) return nullptr;
  const uint64_t n = l->GetWeightsSize();
  if (size) *size = static_cast<int32_t>(n);
  if (n == 0) return nullptr;
  const std::string type = l->GetLayerType();
  if (type != "conv" && type != "conv3d" && type != "conv_transpose" && type != "fc" &&
      type != "fc_share")
    return nullptr;
  // Only a real private copy is handed out, never the bound array.
  if (!l->GetRawWeights() || !l->EnableDynamicWeights() || !l->dynamic_weights) return nullptr;
  return l->GetWeights();
}

// False stands for an unknown name as well as for a commit that the layer refused.
bool Graph::CommitLayerWeights(const std::string& name) {
  Layer* l = FindLayer(name);
  if (!l) return false;
  return l->CommitWeights();
}

}  // namespace kivo
