// One layer from a record, planned and run as the graph runs it: inputs
// made from the output pool and filled by the caller, outputs and scratch
// planned, then Forward on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"
#include "runtime/tensor.h"

namespace kivo_bench {

class PlannedLayer {
 public:
  // `record`: the type and keys; `inputs`: full shapes, batch first, each
  // filled with `values[k]` (repeated or cut to the element count).
  PlannedLayer(const std::string& record, const std::vector<std::vector<int32_t>>& shapes,
               const std::vector<std::vector<float>>& values) {
    kivo::ConfigParser config;
    if (!config.Parse("1 L in(x) out(L) " + record)) return;
    layer_.reset(kivo::LayerFactory::CreateLayer(config.get_LAYER_TYPE_E()));
    if (!layer_ || !layer_->ParseParams(config)) return;
    opt_.pool = &pool_;
    opt_.pre = &pre_;
    inputs_.resize(shapes.size());
    outputs_.resize(layer_->GetOutputShapes().size());
    for (size_t k = 0; k < shapes.size(); ++k) {
      kivo::Tensor& t = inputs_[k];
      if (!t.Create(kivo::MakeShape(shapes[k]), kivo::kDataTypeFloat32, &pool_)) return;
      const std::vector<float>& v = values[k];
      for (int64_t i = 0; i < t.numel() && !v.empty(); ++i) t.ptr<float>()[i] = v[i % v.size()];
      ins_.push_back(&t);
    }
    for (kivo::Tensor& t : outputs_) outs_.push_back(&t);
    ok_ = (layer_->single_io ? layer_->InitMaxOutput(*ins_[0], *outs_[0], opt_)
                             : layer_->InitMaxOutput(ins_, outs_, opt_)) &&
          pre_.InitAlloc() == 0 && Run();
  }

  bool ok() const { return ok_; }
  bool Run() {
    pre_.Reset();
    return layer_->single_io ? layer_->Forward(*ins_[0], *outs_[0], opt_)
                             : layer_->Forward(ins_, outs_, opt_);
  }
  const std::vector<kivo::Tensor>& inputs() const { return inputs_; }
  const std::vector<kivo::Tensor>& outputs() const { return outputs_; }

 private:
  std::unique_ptr<kivo::Layer> layer_;
  std::vector<kivo::Tensor> inputs_, outputs_;
  std::vector<kivo::Tensor*> ins_, outs_;
  kivo::PoolAllocator pool_;
  kivo::PreAllocator pre_;
  kivo::LayerOption opt_;
  bool ok_ = false;
};

}  // namespace kivo_bench
