// The registry: one table of type names and their creators, filled once.
#include "runtime/layer_factory.h"

#include "layers/activation_layer.h"
#include "layers/argmax_layer.h"
#include "layers/binary_layer.h"
#include "layers/concat_layer.h"
#include "layers/const_layer.h"
#include "layers/conv3d_layer.h"
#include "layers/conv_layer.h"
#include "layers/conv_transpose_layer.h"
#include "layers/dropout_layer.h"
#include "layers/embedding_lookup_layer.h"
#include "layers/fc_layer.h"
#include "layers/fill_layer.h"
#include "layers/gather_layer.h"
#include "layers/gather_nd_layer.h"
#include "layers/gru_layer.h"
#include "layers/input_layer.h"
#include "layers/layernorm_layer.h"
#include "layers/lstm_layer.h"
#include "layers/matmul_layer.h"
#include "layers/multinomial_layer.h"
#include "layers/one_hot_layer.h"
#include "layers/pad_layer.h"
#include "layers/pooling_layer.h"
#include "layers/prelu_layer.h"
#include "layers/random_layer.h"
#include "layers/reduce_layer.h"
#include "layers/reshape_layer.h"
#include "layers/sample_layer.h"
#include "layers/scale_layer.h"
#include "layers/scatter_nd_layer.h"
#include "layers/sort_layer.h"
#include "layers/split_layer.h"
#include "layers/strided_slice_layer.h"
#include "layers/tensor_scatter_update_layer.h"
#include "layers/tile_layer.h"
#include "layers/transpose_layer.h"
#include "layers/unary_layer.h"
#include "layers/where_layer.h"

namespace kivo {

// The registry, in registration order: one row per type name, as
// (type name, creator, class). A new layer type is one row here (and its
// header above); the holder classes and the table are expanded from it.
#define KIVO_LAYER_TYPES(X)                                                          \
  X(data, CreateInputLayer, InputLayer)                                              \
  X(argmax, CreateArgmaxLayer, ArgmaxLayer)                                          \
  X(binary_op, CreateBinaryLayer, BinaryLayer)                                       \
  X(concat, CreateConcatLayer, ConcatLayer)                                          \
  X(const, CreateConstLayer, ConstLayer)                                             \
  X(conv, CreateConvLayer, ConvLayer)                                                \
  X(conv_transpose, CreateConvTransposeLayer, ConvTransposeLayer)                    \
  X(conv3d, CreateConv3DLayer, Conv3DLayer)                                          \
  X(dropout, CreateDropoutLayer, DropoutLayer)                                       \
  X(embedding_lookup, CreateEmbeddingLookupLayer, EmbeddingLookupLayer)              \
  X(fc, CreateFCLayer, FCLayer)                                                      \
  X(fc_share, CreateFCLayer, FCLayer)                                                \
  X(fill, CreateFillLayer, FillLayer)                                                \
  X(gather_nd, CreateGatherNDLayer, GatherNDLayer)                                   \
  X(gather, CreateGatherLayer, GatherLayer)                                          \
  X(gru, CreateGRULayer, GRULayer)                                                   \
  X(gru_share, CreateGRULayer, GRULayer)                                             \
  X(layernorm, CreateLayerNormLayer, LayerNormLayer)                                 \
  X(lstm, CreateLSTMLayer, LSTMLayer)                                                \
  X(lstm_share, CreateLSTMLayer, LSTMLayer)                                          \
  X(matmul, CreateMatmulLayer, MatmulLayer)                                          \
  X(multinomial, CreateMultinomialLayer, MultinomialLayer)                           \
  X(one_hot, CreateOneHotLayer, OneHotLayer)                                         \
  X(pad, CreatePadLayer, PadLayer)                                                   \
  X(pooling, CreatePoolingLayer, PoolingLayer)                                       \
  X(random, CreateRandomLayer, RandomLayer)                                          \
  X(reduce, CreateReduceLayer, ReduceLayer)                                          \
  X(reshape, CreateReshapeLayer, ReshapeLayer)                                       \
  X(sample, CreateSampleLayer, SampleLayer)                                          \
  X(scale, CreateScaleLayer, ScaleLayer)                                             \
  X(scatter_nd, CreateScatterNDLayer, ScatterNDLayer)                                \
  X(split, CreateSplitLayer, SplitLayer)                                             \
  X(strided_slice, CreateStridedSliceLayer, StridedSliceLayer)                       \
  X(tensor_scatter_update, CreateTensorScatterUpdateLayer, TensorScatterUpdateLayer) \
  X(tile, CreateTileLayer, TileLayer)                                                \
  X(transpose, CreateTransposeLayer, TransposeLayer)                                 \
  X(unary_op, CreateUnaryLayer, UnaryLayer)                                          \
  X(where, CreateWhereLayer, WhereLayer)                                             \
  X(sort, CreateSortLayer, SortLayer)                                                \
  X(argsort, CreateSortLayer, SortLayer)                                             \
  X(clip_value, CreateActivationLayer, ActivationLayer)                              \
  X(elu, CreateActivationLayer, ActivationLayer)                                     \
  X(leaky_relu, CreateActivationLayer, ActivationLayer)                              \
  X(relu, CreateActivationLayer, ActivationLayer)                                    \
  X(sigmoid, CreateActivationLayer, ActivationLayer)                                 \
  X(softmax, CreateActivationLayer, ActivationLayer)                                 \
  X(log_softmax, CreateActivationLayer, ActivationLayer)                             \
  X(tanh, CreateActivationLayer, ActivationLayer)                                    \
  X(sparsemax, CreateActivationLayer, ActivationLayer)                               \
  X(prelu, CreatePreluLayer, PreluLayer)

// One holder class per type name, with its creator.
#define KIVO_LAYER_HOLDER(type, creator, cls)     \
  struct Layer_##type {                           \
    static Layer* creator() { return new cls(); } \
  };
// Turns the list of type names into creators that can be looked up by string. The list is expanded
// twice: here into one holder struct per name, then into the rows of kLayerTable. GetLayerCreator
// copies those rows into a map on its first call, and CreateLayer searches that map. The separate
// structs let several names share a creator: fc and fc_share both define CreateFCLayer, which
// would clash as two functions in one scope but not inside Layer_fc and Layer_fc_share.
KIVO_LAYER_TYPES(KIVO_LAYER_HOLDER)
#undef KIVO_LAYER_HOLDER

namespace {

// Owns nothing: type points to a string literal and create to a static function. The creator takes
// no arguments, so relu and tanh yield the same class, and the object learns which one it is from
// the record that ParseParams reads.
struct Row {
  const char* type;
  LayerCreator create;
};

// The relu row becomes {"relu", &Layer_relu::CreateActivationLayer}, and the trailing comma
// separates it from the next row.
#define KIVO_LAYER_ROW(type, creator, cls) {#type, &Layer_##type::creator},
// Holds only addresses of literals and functions, so it is ready before any start-up code runs.
// Code that calls GetLayerCreator during its own initialisation therefore still finds every row.
const Row kLayerTable[] = {KIVO_LAYER_TYPES(KIVO_LAYER_ROW)};
#undef KIVO_LAYER_ROW

}  // namespace

// Returns the live map, not a copy. An entry added through the reference is found by CreateLayer
// but does not appear in LayerTypeNames, which reads the table.
std::map<std::string, LayerCreator>& GetLayerCreator() {
  // A local static is built on the first call, whichever file makes it, and the language
  // guarantees that concurrent first calls build it once. A global map could be used before its
  // constructor had run.
  static std::map<std::string, LayerCreator> layer_creator = [] {
    std::map<std::string, LayerCreator> m;
    // Assignment would let a later row replace an earlier one of the same name, but a repeated
    // name cannot get this far: it would define its Layer_ struct twice and fail to compile.
    for (const Row& row : kLayerTable) m[row.type] = row.create;
    return m;
  }();
  return layer_creator;
}

// The caller owns the returned layer and must delete it; the virtual destructor makes deleting
// through Layer* correct. Names match exactly, including case, so "relu" is found and "ReLU" gives
// null. The object is only constructed here, and its parameters are still to be parsed.
Layer* LayerFactory::CreateLayer(const std::string& type) {
  // The const reference rules out operator[], which would add a null creator for each unknown
  // name.
  const auto& registry = GetLayerCreator();
  auto it = registry.find(type);
  return it == registry.end() ? nullptr : it->second();
}

namespace internal {
// Walks the table because the map would sort the names. The result starts data, argmax, binary_op,
// whereas the map starts argmax, argsort, binary_op.
std::vector<std::string> LayerTypeNames() {
  std::vector<std::string> names;
  for (const Row& row : kLayerTable) names.push_back(row.type);
  return names;
}
}  // namespace internal

// Filled at load, before any other call.
namespace {
// The comma operator drops the reference and yields true. The value itself does not matter:
// initialising it forces the map to be built at load, so later lookups only read it.
const bool registry_filled = (GetLayerCreator(), true);
}  // namespace

}  // namespace kivo
