// The tests' entry point. The image commands run in workers, which are this
// executable started again: such a start serves as a worker instead, or as a
// fake one when a test asks for it.
#include <gtest/gtest.h>

#include "fake_worker.h"
#include "image_processing/workers/workers.h"

int main(int argc, char** argv) {
  if (auto code = velto::testing::serve_as_fake_worker()) return *code;
  if (auto code = velto::image::workers::serve_if_worker()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
