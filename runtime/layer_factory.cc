// The registry: one table of type names and their creators, filled once.
#include "runtime/layer_factory.h"

#include "layers/activation_layer.h"
#include "layers/const_layer.h"
#include "layers/conv3d_layer.h"
#include "layers/conv_layer.h"
#include "layers/conv_transpose_layer.h"
#include "layers/fc_layer.h"
#include "layers/fill_layer.h"
#include "layers/gru_layer.h"
#include "layers/input_layer.h"
#include "layers/lstm_layer.h"

namespace kivo {

// One holder class per type name, with its creator.
#define KIVO_LAYER_CREATOR(type, creator, cls)    \
  struct Layer_##type {                           \
    static Layer* creator() { return new cls(); } \
  };

KIVO_LAYER_CREATOR(data, CreateInputLayer, InputLayer)
KIVO_LAYER_CREATOR(const, CreateConstLayer, ConstLayer)
KIVO_LAYER_CREATOR(conv, CreateConvLayer, ConvLayer)
KIVO_LAYER_CREATOR(conv_transpose, CreateConvTransposeLayer, ConvTransposeLayer)
KIVO_LAYER_CREATOR(conv3d, CreateConv3DLayer, Conv3DLayer)
KIVO_LAYER_CREATOR(fc, CreateFCLayer, FCLayer)
KIVO_LAYER_CREATOR(fc_share, CreateFCLayer, FCLayer)
KIVO_LAYER_CREATOR(fill, CreateFillLayer, FillLayer)
KIVO_LAYER_CREATOR(gru, CreateGRULayer, GRULayer)
KIVO_LAYER_CREATOR(gru_share, CreateGRULayer, GRULayer)
KIVO_LAYER_CREATOR(lstm, CreateLSTMLayer, LSTMLayer)
KIVO_LAYER_CREATOR(lstm_share, CreateLSTMLayer, LSTMLayer)
KIVO_LAYER_CREATOR(clip_value, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(elu, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(leaky_relu, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(relu, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(sigmoid, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(softmax, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(log_softmax, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(tanh, CreateActivationLayer, ActivationLayer)
KIVO_LAYER_CREATOR(sparsemax, CreateActivationLayer, ActivationLayer)

#undef KIVO_LAYER_CREATOR

namespace {

struct Row {
  const char* type;
  LayerCreator create;
};

// In registration order.
const Row kLayerTable[] = {
    {"data", &Layer_data::CreateInputLayer},
    {"const", &Layer_const::CreateConstLayer},
    {"conv", &Layer_conv::CreateConvLayer},
    {"conv_transpose", &Layer_conv_transpose::CreateConvTransposeLayer},
    {"conv3d", &Layer_conv3d::CreateConv3DLayer},
    {"fc", &Layer_fc::CreateFCLayer},
    {"fc_share", &Layer_fc_share::CreateFCLayer},
    {"fill", &Layer_fill::CreateFillLayer},
    {"gru", &Layer_gru::CreateGRULayer},
    {"gru_share", &Layer_gru_share::CreateGRULayer},
    {"lstm", &Layer_lstm::CreateLSTMLayer},
    {"lstm_share", &Layer_lstm_share::CreateLSTMLayer},
    {"clip_value", &Layer_clip_value::CreateActivationLayer},
    {"elu", &Layer_elu::CreateActivationLayer},
    {"leaky_relu", &Layer_leaky_relu::CreateActivationLayer},
    {"relu", &Layer_relu::CreateActivationLayer},
    {"sigmoid", &Layer_sigmoid::CreateActivationLayer},
    {"softmax", &Layer_softmax::CreateActivationLayer},
    {"log_softmax", &Layer_log_softmax::CreateActivationLayer},
    {"tanh", &Layer_tanh::CreateActivationLayer},
    {"sparsemax", &Layer_sparsemax::CreateActivationLayer},
};

}  // namespace

std::map<std::string, LayerCreator>& GetLayerCreator() {
  static std::map<std::string, LayerCreator> layer_creator = [] {
    std::map<std::string, LayerCreator> m;
    for (const Row& row : kLayerTable) m[row.type] = row.create;
    return m;
  }();
  return layer_creator;
}

Layer* LayerFactory::CreateLayer(const std::string& type) {
  const auto& registry = GetLayerCreator();
  auto it = registry.find(type);
  return it == registry.end() ? nullptr : it->second();
}

// Filled at load, before any other call.
namespace {
const bool registry_filled = (GetLayerCreator(), true);
}  // namespace

}  // namespace kivo
