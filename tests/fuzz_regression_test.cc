// Inputs found by the fuzz targets (fuzz/), each reduced to its smallest
// form: a description or weights source that must give a clean false (or
// run) instead of the fault it once caused.
#include <gtest/gtest.h>

#include <string>

#include "runtime/cnnforward.h"

namespace {

// A declared shape whose element count is 0 but whose strides pass int32:
// planning made the batch placeholder with overflowing strides.
TEST(FuzzRegression, DataShapeWithZeroDimAndHugeStrides) {
  kivo::CNNForward model(1, 3);
  EXPECT_FALSE(model.LoadKIVOInfo("0 x in(x) out(x) data input(8 0 2147483647 2)\n", nullptr,
                                  nullptr));
}

}  // namespace
