// A host program built against the installed library.
#include <runtime/cnnforward.h>

#include <cmath>
#include <string>
#include <vector>

int main() {
  kivo::CNNForward model(1, 4);
  if (!model.LoadModelStructureBuf("0 x in(x) out(x) data input(3)\n"
                                   "1 p in(x:0:2) out(end) softmax\n"))
    return 1;
  if (!model.SetModelWeights(nullptr, nullptr)) return 2;
  std::vector<std::vector<float>> in{{1, 2, 3}}, out;
  std::string err;
  if (!model.Predict(in, {"x"}, {"p"}, out, 1, &err)) return 3;
  if (out.size() != 1 || out[0].size() != 3) return 4;
  // softmax(1, 2, 3) = (0.0900, 0.2447, 0.6652)
  const float want[3] = {0.0900306f, 0.2447285f, 0.6652410f};
  for (int i = 0; i < 3; ++i)
    if (std::fabs(out[0][i] - want[i]) > 1e-6f) return 5;
  return 0;
}
