// Tensors, shapes, devices and the data-type registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo {

class Allocator;

constexpr int kMaxRank = 6;

// A shape of up to six dims, or a tensor's strides (suffix products with a
// trailing 1, so rank + 1 entries: the seventh slot serves rank-6 strides).
struct ShapeType {
  int32_t dims[kMaxRank + 1];
  uint64_t ndim = 0;
};

struct DLDevice {
  int32_t device_type = 1;
  int32_t device_id = 0;
};

enum DataType : int32_t {
  kDataTypeUnknown = 0,
  kDataTypeFloat32 = 1,
  kDataTypeFloat64 = 2,
  kDataTypeFloat16 = 8,
  kDataTypeBFloat16 = 9,
  kDataTypeInt8 = 16,
  kDataTypeUInt8 = 17,
  kDataTypeInt16 = 18,
  kDataTypeUInt16 = 19,
  kDataTypeInt32 = 20,
  kDataTypeUInt32 = 21,
};
constexpr int kDataTypeSlots = 32;

struct DLDataTypeInfo {
  uint8_t code = 0;
  uint8_t bits = 0;
  uint16_t lanes = 0;
  DataType dtype = kDataTypeUnknown;
  std::string name;

  uint64_t ElementSize() const { return (bits + 7u) / 8u; }
  // The entry of a type value; null for an unregistered value or one >= 32.
  static const DLDataTypeInfo* From(DataType dtype);
  // The entry of a type name; null for an unknown name. Never inserts.
  static const DLDataTypeInfo* From(const std::string& name);
};

class RegisterDLDataType : public DLDataTypeInfo {
 public:
  RegisterDLDataType(const std::string& name, DataType dtype, uint8_t code, uint8_t bits,
                     uint16_t lanes);
};

std::vector<const DLDataTypeInfo*>& GetDtype2Info();
std::map<std::string, const DLDataTypeInfo*>& GetName2DtypeInfo();

// Element size of a registered type, 0 for an unregistered one.
uint64_t DataTypeSize(DataType dtype);

class Tensor {
 public:
  void* data = nullptr;
  int32_t* ref_count = nullptr;
  Allocator* allocator = nullptr;
  DLDevice device;
  DataType dtype = kDataTypeUnknown;
  ShapeType shape;
  ShapeType strides;

  Tensor() = default;
  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  ~Tensor() { Release(); }

  // Owns a new block: the elements followed by the 32-bit reference count.
  // False (and the tensor left empty) on a failed allocation, a negative
  // dim, an element count beyond int32 or an unregistered type.
  bool Create(const ShapeType& shape, DataType dtype, Allocator* allocator,
              DLDevice device = DLDevice());
  // Wraps caller memory (or null, for a placeholder with a shape only).
  bool Create(void* data, const ShapeType& shape, DataType dtype, DLDevice device = DLDevice());
  // Padded form: the block holds the nested count of the padded dims.
  bool Create(const ShapeType& shape, const std::vector<int>& pads, DataType dtype,
              Allocator* allocator, DLDevice device = DLDevice());

  void Release();
  // 0, -1 (two inferred dims) or -2 (count does not divide / overflow).
  int SetShape(const ShapeType& shape);
  // Applies a declared per-item shape and infers the batch; 0 or -2.
  int SetBatchShape(const ShapeType& shape);
  void InitStrides();
  void SetPadding(const std::vector<int>& pads);
  std::string ToString() const;

  int64_t numel() const { return strides.ndim ? strides.dims[0] : 0; }
  bool empty() const { return strides.ndim == 0 || strides.dims[0] == 0; }
  uint64_t element_size() const { return DataTypeSize(dtype); }
  template <typename T>
  T* ptr() const {
    return static_cast<T*>(data);
  }

 private:
  bool AllocBlock(uint64_t bytes, Allocator* allocator);
};

// Shape helpers.
ShapeType MakeShape(std::initializer_list<int32_t> dims);
ShapeType MakeShape(const std::vector<int32_t>& dims);
bool ShapeEqual(const ShapeType& a, const ShapeType& b);
// Element count of a shape as a checked 64-bit product; -1 for a negative
// dim or a count beyond int32.
int64_t ShapeCount(const ShapeType& s);

template <typename T>
std::string to_string(const T& value);
template <>
std::string to_string<ShapeType>(const ShapeType& s);

}  // namespace kivo
