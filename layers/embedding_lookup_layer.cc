// The embedding lookup layer: one row copy per id, in the table's element
// type, straight from the weights array.
#include "layers/embedding_lookup_layer.h"

#include <immintrin.h>

#include <cstring>

#include "layers/typed_scalar.h"
#include "runtime/common.h"

namespace kivo {

namespace {

// Copies the rows of `count` ids from `table` (`rows` rows of `Bytes`, or of
// `bytes` when Bytes is 0) to `out`; false at the first id outside the table,
// with the earlier rows written. An id is truncated toward zero by the
// processor's conversion, which gives INT_MIN (refused) for a NaN or a value
// past the int32 range. With Prefetch, the row of the id kAhead places on
// is fetched early (only a valid id's): a table beyond the caches is read
// at random.
template <int64_t Bytes, bool Prefetch>
bool CopyRows(const float* ids, int64_t count, const char* table, int64_t rows, int64_t bytes,
              char* out) {
  constexpr int64_t kAhead = 16;
  const int64_t row = Bytes != 0 ? Bytes : bytes;
  for (int64_t i = 0; i < count; ++i) {
    if (Prefetch && i + kAhead < count) {
      const int64_t ahead = _mm_cvttss_si32(_mm_set_ss(ids[i + kAhead]));
      if (ahead >= 0 && ahead < rows) _mm_prefetch(table + ahead * row, _MM_HINT_T0);
    }
    const int64_t id = _mm_cvttss_si32(_mm_set_ss(ids[i]));
    if (id < 0 || id >= rows) return false;
    // memcpy: a row of a wider type in the weights array may be only
    // 4-byte aligned.
    std::memcpy(out + i * row, table + id * row, static_cast<size_t>(row));
  }
  return true;
}

// Tables past this many bytes are prefetched (beyond the core's L2).
constexpr int64_t kPrefetchTableBytes = 1 << 20;

template <int64_t Bytes>
bool CopyRows(const float* ids, int64_t count, const char* table, int64_t rows, int64_t bytes,
              char* out) {
  if (SizeProduct({rows, bytes}) > kPrefetchTableBytes)
    return CopyRows<Bytes, true>(ids, count, table, rows, bytes, out);
  return CopyRows<Bytes, false>(ids, count, table, rows, bytes, out);
}

}  // namespace

bool EmbeddingLookupLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  const std::vector<int> output = record.get_output();
  if (input.empty() || output.empty()) return false;
  const int32_t V = input[0], D = output[0];
  // A size below 1 would wrap GetWeightsSize and shift the binding of
  // every later layer.
  if (V < 1 || D < 1) return false;
  DataType dtype;
  if (!ParseDataTypeName(weight_dtype, &dtype) || DataTypeSize(dtype) == 0) return false;
  const int share = record.get_share_layer();
  id_count = share > 0 ? share : 1;
  // The output item [L, D] is a tensor with int32 strides. The table's
  // bytes are the weights to bind: past int64 GetWeightsSize would read 0.
  const int64_t esize = static_cast<int64_t>(DataTypeSize(dtype));
  if (SizeProduct32({id_count, D}) < 0 || SizeProduct({V, D, esize}) < 0) return false;

  input_shapes.assign(1, MakeShape({-1, static_cast<int32_t>(id_count)}));
  output_shapes.assign(1, MakeShape({-1, static_cast<int32_t>(id_count), D}));
  table.Release();
  table.shape = MakeShape({V, D});
  table.dtype = dtype;
  table.device = DLDevice{1, 0};
  return true;
}

uint64_t EmbeddingLookupLayer::GetWeightsSize() {
  if (table.shape.ndim != 2) return 0;
  const int64_t bytes =
      SizeProduct({table.shape.dims[0], table.shape.dims[1], int64_t(table.element_size())});
  return bytes < 0 ? 0 : (static_cast<uint64_t>(bytes) + 3) / 4;
}

bool EmbeddingLookupLayer::Init() {
  // Re-pointed at every binding; the table never owns the weights.
  table.data = weights;
  return true;
}

bool EmbeddingLookupLayer::InitMaxOutput(const Tensor& input, Tensor& output,
                                         const LayerOption& opt) {
  if (input.shape.ndim < 1 || output_shapes.empty()) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  return CreateOutput(0, output, shape, table.dtype, opt);
}

bool EmbeddingLookupLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 1 || output_shapes.empty() || table.shape.ndim != 2 || !table.data)
    return false;
  const int64_t count = SizeProduct({input.shape.dims[0], id_count});
  if (count < 0 || input.numel() != count) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  if (!ReshapeOutput(0, output, shape, table.dtype)) return false;
  if (count < 1) return true;

  const int64_t rows = table.shape.dims[0];
  const int64_t bytes =
      SizeProduct({table.shape.dims[1], static_cast<int64_t>(table.element_size())});
  const float* ids = input.ptr<float>();
  const char* src = static_cast<const char*>(table.data);
  char* dst = output.ptr<char>();
  // Short rows (1 to 64 bytes, a power of two) get a copy of fixed size (a
  // few moves, no call).
  using CopyFn = bool (*)(const float*, int64_t, const char*, int64_t, int64_t, char*);
  static constexpr CopyFn kFixed[] = {CopyRows<1>,  CopyRows<2>,  CopyRows<4>, CopyRows<8>,
                                      CopyRows<16>, CopyRows<32>, CopyRows<64>};
  CopyFn copy = CopyRows<0>;
  if (bytes > 0 && bytes <= 64 && (bytes & (bytes - 1)) == 0) copy = kFixed[__builtin_ctzll(bytes)];
  return copy(ids, count, src, rows, bytes, dst);
}

}  // namespace kivo
