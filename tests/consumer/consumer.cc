// A host program built against the installed library.
#include <runtime/cnnforward.h>

#include <string>
#include <vector>

int main() {
  kivo::CNNForward model(1, 4);
  if (!model.LoadModelStructureBuf("0 x in(x) out(end) data input(3)")) return 1;
  if (!model.SetModelWeights(nullptr, nullptr)) return 2;
  std::vector<std::vector<float>> in{{1, 2, 3}}, out;
  std::string err;
  if (!model.Predict(in, {"x"}, {"x"}, out, 1, &err)) return 3;
  return out.size() == 1 && out[0].size() == 3 && out[0][2] == 3.0f ? 0 : 4;
}
