// The sort and argsort layers. A line is gathered into a work array, sorted
// there and scattered back; a contiguous line is sorted where it lies.
#include "layers/sort_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kivo {

bool SortLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  sort_fn = layer_type == "argsort" ? DoArgSort : DoSort;
  single_io = true;
  input_shapes.resize(1);
  output_shapes.resize(1);
  // "input" is the whole shape, batch included: no -1 in front.
  const std::vector<int> input = record.get_input();
  if (!input.empty()) {
    ShapeType s{};
    s.ndim = std::min<size_t>(input.size(), kMaxRank);
    for (uint64_t i = 0; i < s.ndim; ++i) s.dims[i] = input[i];
    input_shapes[0] = s;
    output_shapes[0] = s;
  }
  axis = record.get_axis();
  return true;
}

bool SortLayer::ReserveWork(int64_t line) {
  if (line <= line_capacity && value_buf && index_buf) return true;
  // A longer line than planned before: the old arrays go back first.
  if (value_buf) private_pool.Free(&value_buf);
  if (index_buf) {
    float* p = reinterpret_cast<float*>(index_buf);
    private_pool.Free(&p);
    index_buf = nullptr;
  }
  line_capacity = 0;
  const int64_t bytes = SizeProduct({line, 4});
  if (bytes < 0) return false;
  float* values = nullptr;
  float* indices = nullptr;
  if (!private_pool.Alloc(&values, static_cast<uint64_t>(bytes))) return false;
  if (!private_pool.Alloc(&indices, static_cast<uint64_t>(bytes))) {
    private_pool.Free(&values);
    return false;
  }
  value_buf = values;
  index_buf = reinterpret_cast<uint32_t*>(indices);
  line_capacity = line;
  return true;
}

bool SortLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (!sort_fn || !AxisFits(input)) return false;
  if (!CreateOutput(0, output, input.shape, kDataTypeFloat32, opt)) return false;
  return ReserveWork(input.shape.dims[axis]);
}

bool SortLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  // The output's type is float32 even when the input is refused.
  output.dtype = kDataTypeFloat32;
  if (input.dtype != kDataTypeFloat32 || !sort_fn || !AxisFits(input)) return false;
  // The work arrays hold a line as long as at planning, no longer.
  if (input.shape.dims[axis] > line_capacity) return false;
  if (!ReshapeOutput(0, output, input.shape, kDataTypeFloat32)) return false;
  sort_fn(input, output, value_buf, index_buf, axis);
  return true;
}

namespace {

// The lines of a tensor along an axis: line (o, j) holds the elements
// o * block + j + k * inner, k = 0 .. length - 1.
struct Lines {
  int64_t length = 0, block = 0, inner = 1, outer = 0;

  // False when there is nothing to sort.
  bool Of(const Tensor& t, int axis) {
    if (t.strides.ndim == 0 || axis < 0 || static_cast<uint64_t>(axis) >= t.shape.ndim ||
        t.shape.ndim > static_cast<uint64_t>(kMaxRank))
      return false;
    const int64_t numel = t.numel();
    length = t.shape.dims[axis];
    block = t.strides.dims[axis];
    inner = static_cast<uint64_t>(axis) + 1 < t.strides.ndim ? t.strides.dims[axis + 1] : 1;
    if (numel <= 0 || length <= 0 || block <= 0 || block > numel) return false;
    outer = numel / block;
    return true;
  }
  // The line that starts at `first` into a contiguous array.
  void Gather(const float* first, float* to) const {
    for (int64_t k = 0; k < length; ++k) to[k] = first[k * inner];
  }
};

// Calls line(lines, first input element, first output element) for every
// line of in along axis; nothing when there is no line.
template <typename Fn>
void ForEachLine(const Tensor& in, Tensor& out, int axis, Fn line) {
  Lines lines;
  if (!lines.Of(in, axis)) return;
  const float* src = in.ptr<float>();
  float* dst = out.ptr<float>();
  for (int64_t o = 0; o < lines.outer; ++o)
    for (int64_t j = 0; j < lines.inner; ++j) {
      const int64_t base = o * lines.block + j;
      line(lines, src + base, dst + base);
    }
}

// NaN is no strict weak order under <: the NaNs go to the end first, and
// the rest is sorted with a plain less-than (a NaN-free line is sorted
// exactly as it would be without this step).
void SortNaNLast(float* v, int64_t n) {
  float* const end = std::partition(v, v + n, [](float x) { return !std::isnan(x); });
  std::sort(v, end);
}

void ArgSortNaNLast(const float* values, uint32_t* idx, int64_t n) {
  for (int64_t k = 0; k < n; ++k) idx[k] = static_cast<uint32_t>(k);
  uint32_t* const end =
      std::partition(idx, idx + n, [values](uint32_t k) { return !std::isnan(values[k]); });
  std::sort(idx, end, [values](uint32_t a, uint32_t b) { return values[a] < values[b]; });
}

}  // namespace

void DoSort(const Tensor& in, Tensor& out, float* values, uint32_t*, int axis) {
  ForEachLine(in, out, axis, [values](const Lines& lines, const float* src, float* dst) {
    const int64_t L = lines.length;
    if (lines.inner == 1) {
      std::memcpy(dst, src, static_cast<size_t>(L) * sizeof(float));
      SortNaNLast(dst, L);
      return;
    }
    lines.Gather(src, values);
    SortNaNLast(values, L);
    for (int64_t k = 0; k < L; ++k) dst[k * lines.inner] = values[k];
  });
}

void DoArgSort(const Tensor& in, Tensor& out, float* values, uint32_t* indices, int axis) {
  ForEachLine(in, out, axis, [=](const Lines& lines, const float* src, float* dst) {
    // A contiguous line is read where it lies.
    const float* line = src;
    if (lines.inner != 1) {
      lines.Gather(src, values);
      line = values;
    }
    ArgSortNaNLast(line, indices, lines.length);
    // Positions fit uint32 and are exact as integers; only the output is
    // float32.
    for (int64_t k = 0; k < lines.length; ++k)
      dst[k * lines.inner] = static_cast<float>(indices[k]);
  });
}

}  // namespace kivo
