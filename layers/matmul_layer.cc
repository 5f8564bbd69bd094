// The matrix multiply layer: per item, the prepacked multiply over a B
// packed into scratch on every call, or the CBLAS-style multiply when an
// operand is stored transposed. Both give every element of C as one chain
// of fused multiply-adds in ascending k from +0, so the four storage forms
// of the same operands give the same bits.
#include "layers/matmul_layer.h"

#include <limits>

#include "kernels/cblas_x86.h"
#include "kernels/cpu_isa.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/sgemm.h"
#include "runtime/common.h"

namespace kivo {

namespace {

// A float32 scratch tensor of n elements; n past int32 cannot be a tensor
// and makes the list invalid.
void AddFloatTensor(ScratchList& list, int64_t n) {
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) {
    list.Add(-1);
    return;
  }
  list.AddTensor(MakeShape({static_cast<int32_t>(n)}), kDataTypeFloat32);
}

}  // namespace

bool MatmulLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  // A missing second value reads as 0; any nonzero value transposes.
  const std::vector<int> flags = record.get_is_transpose();
  transpose_a = !flags.empty() && flags[0] != 0;
  transpose_b = flags.size() > 1 && flags[1] != 0;

  const std::vector<int> input = record.get_input();
  if (input.size() != 3) return false;
  const int32_t M = input[0], K = input[1], N = input[2];
  if (M < 1 || K < 1 || N < 1) return false;
  // Items are tensors with int32 strides and the multiplies take int sizes.
  if (SizeProduct32({M, K}) < 0 || SizeProduct32({K, N}) < 0 || SizeProduct32({M, N}) < 0)
    return false;

  input_shapes.assign({transpose_a ? MakeShape({-1, K, M}) : MakeShape({-1, M, K}),
                       transpose_b ? MakeShape({-1, N, K}) : MakeShape({-1, K, N})});
  output_shapes.assign(1, MakeShape({-1, M, N}));

  ParseFusedActivation(record, act_type, act_fn, act_param);
  act_param.shape = MakeShape({M, N});
  return true;
}

MatmulLayer::Dims MatmulLayer::Sizes() const {
  const ShapeType& a = input_shapes[0];
  const ShapeType& b = input_shapes[1];
  Dims d;
  d.M = transpose_a ? a.dims[2] : a.dims[1];
  d.K = transpose_a ? a.dims[1] : a.dims[2];
  d.N = transpose_b ? b.dims[1] : b.dims[2];
  return d;
}

ScratchList MatmulLayer::Scratch() const {
  ScratchList list;
  if (transpose_a || transpose_b) return list;
  const Dims d = Sizes();
  AddFloatTensor(list, GetPackASize(d.M, d.N, d.K));
  AddFloatTensor(list, GetPackBSize(d.M, d.N, d.K));
  return list;
}

bool MatmulLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                const LayerOption& opt) {
  if (input_shapes.size() != 2 || inputs.empty() || outputs.empty() || inputs[0]->shape.ndim < 1)
    return false;
  const Dims d = Sizes();
  if (!CreateOutput(0, *outputs[0], MakeShape({inputs[0]->shape.dims[0], d.M, d.N}),
                    inputs[0]->dtype, opt))
    return false;
  return PlanScratch(opt, Scratch());
}

bool MatmulLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption& opt) {
  if (input_shapes.size() != 2 || inputs.size() < 2 || outputs.empty()) return false;
  const Tensor& A = *inputs[0];
  const Tensor& B = *inputs[1];
  Tensor& C = *outputs[0];
  if (A.dtype != kDataTypeFloat32 || B.dtype != kDataTypeFloat32) return false;
  if (A.shape.ndim < 1 || B.shape.ndim < 1) return false;
  // No broadcasting: item b of B is read for every item b of A.
  const int32_t batch = A.shape.dims[0];
  if (B.shape.dims[0] != batch) return false;
  const Dims d = Sizes();
  const int64_t a_item = SizeProduct32({d.M, d.K}), b_item = SizeProduct32({d.K, d.N}),
                c_item = SizeProduct32({d.M, d.N});
  if (A.numel() != SizeProduct({batch, a_item}) || B.numel() != SizeProduct({batch, b_item}))
    return false;
  if (!ReshapeOutput(0, C, MakeShape({batch, d.M, d.N}), A.dtype)) return false;
  if (batch < 1) return true;

  const float* a = A.ptr<float>();
  const float* b = B.ptr<float>();
  float* c = C.ptr<float>();
  if (!transpose_a && !transpose_b) {
    // Without a tier the packed multiply writes nothing.
    const CPU_ISA* isa = get_cpu_isa();
    if (!isa->avx2 && !isa->sse) return false;
    const ScratchList list = Scratch();
    ScratchTaker take(opt, list);
    Tensor pack_a, pack_b;
    if (!take.ok() ||
        !take.TensorAt(0, MakeShape({static_cast<int32_t>(GetPackASize(d.M, d.N, d.K))}),
                       kDataTypeFloat32, pack_a) ||
        !take.TensorAt(1, MakeShape({static_cast<int32_t>(GetPackBSize(d.M, d.N, d.K))}),
                       kDataTypeFloat32, pack_b))
      return false;
    for (int64_t i = 0; i < batch; ++i) {
      const float* bi = b + i * b_item;
      PrepackB<float>(d.M, d.K, d.N, bi, d.N, pack_b.ptr<float>());
      prepack_sgemm(d.M, d.N, d.K, 1.0f, a + i * a_item, pack_a.ptr<float>(), d.K, bi,
                    pack_b.ptr<float>(), d.N, 0.0f, c + i * c_item, d.N);
    }
  } else {
    const CBLAS_TRANSPOSE ta = transpose_a ? CblasTrans : CblasNoTrans;
    const CBLAS_TRANSPOSE tb = transpose_b ? CblasTrans : CblasNoTrans;
    for (int64_t i = 0; i < batch; ++i)
      cblas_sgemm(CblasRowMajor, ta, tb, d.M, d.N, d.K, 1.0f, a + i * a_item,
                  transpose_a ? d.M : d.K, b + i * b_item, transpose_b ? d.K : d.N, 0.0f,
                  c + i * c_item, d.N);
  }
  ApplyFusedActivation(act_fn, &act_param, c, batch, c_item);
  return true;
}

}  // namespace kivo
