// The tests' entry point. The image commands run in workers, which are this
// executable started again: such a start serves as a worker instead.
#include <gtest/gtest.h>

#include "image_processing/workers.h"

int main(int argc, char** argv) {
  if (auto code = velto::image::workers::serve_if_worker()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
