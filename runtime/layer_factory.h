// The layer registry: type name -> creator, filled once from one table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

using LayerCreator = Layer* (*)();

std::map<std::string, LayerCreator>& GetLayerCreator();

class LayerFactory {
 public:
  LayerFactory() = default;
  // A new layer of the registered type, null for an unknown name. Never
  // inserts into the registry.
  static Layer* CreateLayer(const std::string& type);
};

namespace internal {
// The registered type names in registration order. Not exported.
__attribute__((visibility("hidden"))) std::vector<std::string> LayerTypeNames();
}  // namespace internal

}  // namespace kivo
