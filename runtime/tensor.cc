// Tensor blocks, shapes and the data-type registry.
#include "runtime/tensor.h"

#include <cstring>
#include <limits>
#include <sstream>

#include "kernels/fp16.h"
#include "runtime/common.h"
#include "runtime/mempool.h"

namespace kivo {

std::vector<const DLDataTypeInfo*>& GetDtype2Info() {
  // A function-local static is built on first use, so a registration that runs while globals are
  // still being constructed finds the table ready, whichever source file it sits in.
  static std::vector<const DLDataTypeInfo*> dtype2info(kDataTypeSlots, nullptr);
  return dtype2info;
}

std::map<std::string, const DLDataTypeInfo*>& GetName2DtypeInfo() {
  static std::map<std::string, const DLDataTypeInfo*> str2dtype_info;
  return str2dtype_info;
}

RegisterDLDataType::RegisterDLDataType(const std::string& type_name, DataType type, uint8_t c,
                                       uint8_t b, uint16_t l) {
  code = c;
  bits = b;
  lanes = l;
  dtype = type;
  name = type_name;
  // The unsigned cast makes a negative value large, so it fails the bound as well. A type outside
  // the slots is then reachable by name alone. Both tables store this pointer, so the object must
  // outlive later lookups, and registering the same type or name again replaces the earlier entry.
  if (static_cast<uint32_t>(type) < kDataTypeSlots) GetDtype2Info()[type] = this;
  GetName2DtypeInfo()[type_name] = this;
}

namespace {
// Constructed at load in this order; destroyed in reverse.
const RegisterDLDataType DLDTYPE_UNKNOWN("unknown", kDataTypeUnknown, 0, 0, 0);
// The numbers are code, bits and lanes. ElementSize derives the byte size from bits, so 64 gives 8
// and 16 gives 2.
const RegisterDLDataType DLDTYPE_FLOAT64("float64", kDataTypeFloat64, 2, 64, 1);
const RegisterDLDataType DLDTYPE_FLOAT32("float32", kDataTypeFloat32, 2, 32, 1);
const RegisterDLDataType DLDTYPE_FLOAT16("float16", kDataTypeFloat16, 2, 16, 1);
const RegisterDLDataType DLDTYPE_BFLOAT16("bfloat16", kDataTypeBFloat16, 4, 16, 1);
const RegisterDLDataType DLDTYPE_INT8("int8", kDataTypeInt8, 0, 8, 1);
const RegisterDLDataType DLDTYPE_UINT8("uint8", kDataTypeUInt8, 1, 8, 1);
const RegisterDLDataType DLDTYPE_INT16("int16", kDataTypeInt16, 0, 16, 1);
const RegisterDLDataType DLDTYPE_UINT16("uint16", kDataTypeUInt16, 1, 16, 1);
const RegisterDLDataType DLDTYPE_INT32("int32", kDataTypeInt32, 0, 32, 1);
const RegisterDLDataType DLDTYPE_UINT32("uint32", kDataTypeUInt32, 1, 32, 1);

// Forgets the block without touching its count, so the caller must have given up its reference
// first. With strides.ndim at 0, numel() gives 0 and empty() gives true.
void ClearTensor(Tensor& t) {
  t.data = nullptr;
  t.ref_count = nullptr;
  t.allocator = nullptr;
  t.device = DLDevice();
  t.dtype = kDataTypeUnknown;
  t.shape.ndim = 0;
  t.strides.ndim = 0;
}

// The count of a 1- or 2-byte element block sits at an address that may not
// be a multiple of 4, so it is read and written bytewise.
int32_t AddRef(int32_t* count, int32_t delta) {
  // This read, add and write is not atomic, so tensors that share a block must not be copied or
  // released on several threads at once.
  int32_t v;
  std::memcpy(&v, count, sizeof(v));
  v += delta;
  std::memcpy(count, &v, sizeof(v));
  return v;
}

void CopyShape(const ShapeType& from, ShapeType& to) {
  // The limit is seven entries rather than six because strides pass through here too, and a rank-6
  // tensor has seven of them.
  const uint64_t n = from.ndim <= kMaxRank + 1 ? from.ndim : kMaxRank + 1;
  for (uint64_t i = 0; i < n; ++i) to.dims[i] = from.dims[i];
  to.ndim = n;
}

}  // namespace

const DLDataTypeInfo* DLDataTypeInfo::From(DataType type) {
  // One unsigned compare covers both ends of the range, since a negative value becomes a large
  // one.
  const uint32_t v = static_cast<uint32_t>(type);
  if (v >= kDataTypeSlots) return nullptr;
  return GetDtype2Info()[v];
}

const DLDataTypeInfo* DLDataTypeInfo::From(const std::string& type_name) {
  // Uses find because operator[] would add a null entry for an unknown name.
  const auto& m = GetName2DtypeInfo();
  auto it = m.find(type_name);
  return it == m.end() ? nullptr : it->second;
}

uint64_t DataTypeSize(DataType type) {
  const DLDataTypeInfo* info = DLDataTypeInfo::From(type);
  return info ? info->ElementSize() : 0;
}

int64_t ShapeCount(const ShapeType& s) {
  // The rank is checked before the product, which would otherwise read past dims.
  if (s.ndim > kMaxRank) return -1;
  return SizeProduct32(s.dims, s.ndim);
}

namespace {

// The first kMaxRank of the n dims at `dims`. Read in place, so that a
// shape made inside Forward allocates nothing.
ShapeType ShapeOf(const int32_t* dims, size_t n) {
  ShapeType s;
  s.ndim = n <= kMaxRank ? n : kMaxRank;
  for (uint64_t i = 0; i < s.ndim; ++i) s.dims[i] = dims[i];
  return s;
}

}  // namespace

ShapeType MakeShape(std::initializer_list<int32_t> dims) {
  return ShapeOf(dims.begin(), dims.size());
}

ShapeType MakeShape(const std::vector<int32_t>& dims) {
  return ShapeOf(dims.data(), dims.size());
}

bool ShapeEqual(const ShapeType& a, const ShapeType& b) {
  if (a.ndim != b.ndim) return false;
  // Slots from ndim on may never have been set, so they must stay out of the comparison.
  for (uint64_t i = 0; i < a.ndim; ++i)
    if (a.dims[i] != b.dims[i]) return false;
  return true;
}

// A copy shares the block instead of duplicating the elements, so a write through one tensor shows
// in the other. Wrapped caller memory has no count, and its owner must keep it alive for the
// copies as well.
Tensor::Tensor(const Tensor& o)
    : data(o.data),
      ref_count(o.ref_count),
      allocator(o.allocator),
      device(o.device),
      dtype(o.dtype) {
  CopyShape(o.shape, shape);
  CopyShape(o.strides, strides);
  if (ref_count) AddRef(ref_count, 1);
}

Tensor& Tensor::operator=(const Tensor& o) {
  // Without this check, Release would clear the very fields that are copied next: the tensor would
  // end up empty and the reference added above it would never be dropped.
  if (this == &o) return *this;
  // Taking the reference first keeps a shared block alive when o shares it.
  if (o.ref_count) AddRef(o.ref_count, 1);
  Release();
  data = o.data;
  ref_count = o.ref_count;
  allocator = o.allocator;
  device = o.device;
  dtype = o.dtype;
  CopyShape(o.shape, shape);
  CopyShape(o.strides, strides);
  return *this;
}

void Tensor::Release() {
  // With no data there is nothing to give back. A placeholder made with a null pointer keeps its
  // shape and strides here.
  if (!data) return;
  // The last holder frees the block through the same route that AllocBlock took. The count lives
  // inside the block, so it must not be read after the free. Wrapped memory has a null ref_count
  // and is merely forgotten.
  if (ref_count && AddRef(ref_count, -1) == 0) {
    if (allocator)
      allocator->Free(data);
    else
      mm_free(data);
  }
  ClearTensor(*this);
}

void Tensor::InitStrides() {
  // Each stride is the number of elements spanned by its dim and those after it. Shape [2, 3, 4]
  // gives strides [24, 12, 4, 1], and numel() reads the 24. Rank 0 gives [1], which is one
  // element.
  const uint64_t n = shape.ndim <= kMaxRank ? shape.ndim : kMaxRank;
  strides.ndim = n + 1;
  strides.dims[n] = 1;
  for (uint64_t i = n; i-- > 0;) strides.dims[i] = shape.dims[i] * strides.dims[i + 1];
}

bool Tensor::AllocBlock(uint64_t bytes, Allocator* alloc) {
  // The 4 extra bytes hold the count, so even a tensor of zero elements gets a block of its own.
  void* block = alloc ? alloc->Alloc(bytes + 4) : mm_malloc(bytes + 4, 64);
  if (!block) return false;
  data = block;
  // The count sits right after the last element, possibly unaligned.
  ref_count = reinterpret_cast<int32_t*>(static_cast<char*>(block) + bytes);
  // The new tensor is the first holder. For three int8 elements the count starts at byte 3, hence
  // memcpy instead of a plain store.
  const int32_t one = 1;
  std::memcpy(ref_count, &one, sizeof(one));
  allocator = alloc;
  return true;
}

bool Tensor::Create(const ShapeType& s, DataType type, Allocator* alloc, DLDevice dev) {
  // The old block is given up before the arguments are checked, so a failed call does not bring it
  // back. Because Release resets the shape, s must not refer to this tensor's own shape.
  Release();
  const DLDataTypeInfo* info = DLDataTypeInfo::From(type);
  const int64_t count = ShapeCount(s);
  if (!info || count < 0) return false;
  // The count fits int32 and registered elements take at most 8 bytes here, so the 64-bit product
  // cannot overflow.
  if (!AllocBlock(static_cast<uint64_t>(count) * info->ElementSize(), alloc)) return false;
  dtype = type;
  device = dev;
  CopyShape(s, shape);
  InitStrides();
  return true;
}

bool Tensor::Create(void* p, const ShapeType& s, DataType type, DLDevice dev) {
  Release();
  // An unregistered type has element size 0, which would let any shape
  // pass a byte-count check.
  if (!DLDataTypeInfo::From(type) || ShapeCount(s) < 0) return false;
  // ref_count stays null, which is how Release knows that the memory belongs to the caller.
  data = p;
  dtype = type;
  device = dev;
  CopyShape(s, shape);
  InitStrides();
  return true;
}

bool Tensor::Create(const ShapeType& s, const std::vector<int>& pads, DataType type,
                    Allocator* alloc, DLDevice dev) {
  Release();
  const DLDataTypeInfo* info = DLDataTypeInfo::From(type);
  if (!info || ShapeCount(s) < 0) return false;
  // Works from the last dim outwards, adding each dim's padding after multiplying. Shape [2, 3]
  // with pads [1, 2] gives 1 * 3 + 2 = 5, then 5 * 2 + 1 = 11 elements. The range check at each
  // step keeps the int32 arithmetic in SetPadding from overflowing.
  int64_t c = 1;
  for (uint64_t i = s.ndim; i-- > 0;) {
    const int64_t pad = i < pads.size() ? pads[i] : 0;
    if (pad < 0 || (c = SizeProduct32({c, s.dims[i]})) < 0 || (c = SizeProduct32({c + pad})) < 0)
      return false;
  }
  if (!AllocBlock(static_cast<uint64_t>(c) * info->ElementSize(), alloc)) return false;
  dtype = type;
  device = dev;
  CopyShape(s, shape);
  SetPadding(pads);
  return true;
}

void Tensor::SetPadding(const std::vector<int>& pads) {
  // Pads of another length than the rank leave no strides, and numel() then reports 0.
  if (pads.size() != shape.ndim) {
    strides.ndim = 0;
    return;
  }
  // Repeats the sum made in Create: shape [2, 3] with pads [1, 2] gives strides [11, 5]. There is
  // no trailing 1, and numel() counts the padding too.
  int32_t c = 1;
  for (uint64_t i = shape.ndim; i-- > 0;) {
    c = c * shape.dims[i] + pads[i];
    strides.dims[i] = c;
  }
  strides.ndim = shape.ndim;
}

int Tensor::SetShape(const ShapeType& s) {
  // The error returns come before the first write, so a refused shape leaves the tensor as it was.
  if (s.ndim > kMaxRank) return -2;
  if (s.ndim == 0) {
    shape.ndim = 0;
    strides.ndim = 1;
    strides.dims[0] = 1;
    return 0;
  }
  int64_t product = 1;
  int infer = -1;
  for (uint64_t i = s.ndim; i-- > 0;) {
    // A negative dim marks the one to infer and is left out of the product.
    if (s.dims[i] < 0) {
      if (infer >= 0) return -1;
      infer = static_cast<int>(i);
    } else if ((product = SizeProduct32({product, s.dims[i]})) < 0) {
      return -2;
    }
  }
  // A tensor without strides skips the count check. Otherwise the product has to divide the count,
  // not equal it: 24 elements accept [2, 3], after which numel() is 6 and later calls measure
  // against that.
  const int64_t n = numel();
  // A zero product fits only an empty tensor.
  if (strides.ndim != 0 && (product == 0 ? n != 0 : n % product != 0)) return -2;
  CopyShape(s, shape);
  // With 24 elements, [-1, 2, 3] has product 6 and the open dim becomes 4. It becomes 0 if there
  // are no strides or the product is 0.
  if (infer >= 0)
    shape.dims[infer] = strides.ndim != 0 && product != 0 ? static_cast<int32_t>(n / product) : 0;
  InitStrides();
  return 0;
}

int Tensor::SetBatchShape(const ShapeType& s) {
  if (s.ndim == 0 || s.ndim > kMaxRank) return -2;
  const int64_t n = numel();
  // The first dim of s is ignored, whatever its value. Twelve elements with [-1, 2, 3] or [8, 2,
  // 3] both end as [2, 2, 3].
  const int64_t per_item = SizeProduct32(s.dims + 1, s.ndim - 1);
  if (per_item < 0) return -2;
  int64_t batch;
  // Handled apart to avoid dividing by zero; a zero-sized item fits an empty tensor only, with
  // batch 0.
  if (per_item == 0) {
    if (n != 0) return -2;
    batch = 0;
  } else {
    if (n % per_item != 0) return -2;
    batch = n / per_item;
  }
  CopyShape(s, shape);
  shape.dims[0] = static_cast<int32_t>(batch);
  InitStrides();
  return 0;
}

namespace {

void PrintElement(std::ostringstream& os, const Tensor& t, int64_t i) {
  // Values are copied out with memcpy, which needs no alignment of the address.
  const char* p = static_cast<const char*>(t.data);
  switch (t.dtype) {
    case kDataTypeFloat32: {
      float v;
      std::memcpy(&v, p + i * 4, 4);
      os << v;
      break;
    }
    case kDataTypeFloat64: {
      double v;
      std::memcpy(&v, p + i * 8, 8);
      os << v;
      break;
    }
    case kDataTypeFloat16: {
      uint16_t h;
      std::memcpy(&h, p + i * 2, 2);
      os << float16_to_float32(h);
      break;
    }
    case kDataTypeBFloat16: {
      uint16_t h;
      std::memcpy(&h, p + i * 2, 2);
      os << BFloat16ToFloat(h);
      break;
    }
    case kDataTypeInt8:
      // Without the cast to int the stream would print a character instead of a number.
      os << static_cast<int>(reinterpret_cast<const int8_t*>(p)[i]);
      break;
    case kDataTypeUInt8:
      os << static_cast<int>(reinterpret_cast<const uint8_t*>(p)[i]);
      break;
    case kDataTypeInt32: {
      int32_t v;
      std::memcpy(&v, p + i * 4, 4);
      os << v;
      break;
    }
    case kDataTypeUInt32: {
      uint32_t v;
      std::memcpy(&v, p + i * 4, 4);
      os << v;
      break;
    }
    default:
      os << "unknown";
  }
}

}  // namespace

std::string Tensor::ToString() const {
  if (empty() || !data) return "";
  std::ostringstream os;
  if (shape.ndim == 0) {
    PrintElement(os, *this, 0);
    return os.str();
  }
  const int64_t n = numel();
  const uint64_t nd = shape.ndim;
  for (int64_t i = 0; i < n; ++i) {
    // A bracket opens for each dim whose span starts at element i. Shape [2, 3] has strides [6, 3,
    // 1], so element 0 opens two and element 3 opens one.
    for (uint64_t k = 0; k < nd; ++k)
      if (i % strides.dims[k] == 0) os << "[";
    PrintElement(os, *this, i);
    uint64_t c = 0;
    for (uint64_t k = 0; k < nd; ++k)
      if ((i + 1) % strides.dims[k] == 0) {
        os << "]";
        ++c;
      }
    // c is the number of brackets just closed. The next line is indented by the brackets still
    // open, so [2, 3] prints as "[[1, 2, 3], ", then " [4, 5, 6]]" and a newline.
    if (i + 1 < n) {
      os << ", ";
      if (c > 0) os << "\n" << std::string(nd - c, ' ');
    } else if (c > 0) {
      os << "\n";
    }
  }
  return os.str();
}

template <>
std::string to_string<ShapeType>(const ShapeType& s) {
  std::ostringstream os;
  os << "[";
  // The bound of seven entries lets strides be printed as well as shapes.
  for (uint64_t i = 0; i < s.ndim && i < kMaxRank + 1; ++i) os << (i ? ", " : "") << s.dims[i];
  os << "]";
  return os.str();
}

}  // namespace kivo
