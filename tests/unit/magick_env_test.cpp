/*
 * Checks how the program prepares ImageMagick. A table of executable and library locations is fed
 * to plan_magick_environment, each row paired with the missing flag and environment variables it
 * should yield. Another test checks the fixed error that get_system_fonts gives while
 * IMAGEMAGICK_MISSING is set. The last test checks that repeated font queries give back every
 * block ImageMagick allocates: it swaps ImageMagick's allocator for three counting functions that
 * share one atomic counter. The font list is loaded before counting starts, and the standard
 * functions are restored once the count is read.
 */
#include <gtest/gtest.h>

#include <wand/MagickWand.h>

#include <atomic>
#include <cstdlib>

#include "image_processing/magick_env.h"
#include "image_processing/wand.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using Vars = std::vector<std::pair<std::string, std::string>>;

// A missing plan is expected with no executable, or with "/" or a bare name as the executable. A
// full executable path with no library found is not missing and sets nothing. Only a library
// directly beside the executable, or in its lib/ folder, gets the four bundled variables; a system
// library or a deeper lib/x/ folder gets none.
TEST(MagickEnvironment, DecisionTable) {
  const Vars bundled = {{"MAGICK_CONFIGURE_PATH", "/opt/velto/ImageMagick-7"},
                        {"MAGICK_CODER_MODULE_PATH", "/opt/velto"},
                        {"MAGICK_FILTER_MODULE_PATH", "/opt/velto"},
                        {"MAGICK_HOME", "/opt/velto"}};
  struct Case {
    std::optional<fs::path> exe, library;
    bool missing;
    Vars variables;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/usr/lib/libMagickWand-6.Q16.so.6", true, {}},
      {fs::path("/"), std::nullopt, true, {}},
      {fs::path("velto"), std::nullopt, true, {}},
      // The system's installation keeps its own configuration.
      {fs::path("/opt/velto/velto"), fs::path("/usr/lib/x86_64-linux-gnu/libMagickWand-6.Q16.so.6"), false, {}},
      {fs::path("/opt/velto/velto"), std::nullopt, false, {}},
      // A library shipped beside the program, or in its lib/ folder.
      {fs::path("/opt/velto/velto"), fs::path("/opt/velto/libMagickWand-6.Q16.so.6"), false, bundled},
      {fs::path("/opt/velto/velto"), fs::path("/opt/velto/lib/libMagickWand-6.Q16.so.6"), false, bundled},
      {fs::path("/opt/velto/velto"), fs::path("/opt/velto/lib/x/libMagickWand.so"), false, {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_magick_environment(c.exe, c.library);
    EXPECT_EQ(plan.missing, c.missing) << c.exe.value_or("(none)");
    EXPECT_EQ(plan.variables, c.variables) << c.exe.value_or("(none)");
  }
}

TEST(MagickEnvironment, FontsWithTheLibraryMissingAnswerTheFixedText) {
  ensure_magick();
  IMAGEMAGICK_MISSING = true;
  // Two rounds show the fixed text comes back on repeated calls, not only on the first.
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = testing::call("get_system_fonts");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kMagickMissingText);
    // The size check pins the exact length of kMagickMissingText, 133 bytes, so any edit to the
    // text shows here too.
    EXPECT_EQ(outcome.error().size(), 133u);
  }
  // Clearing the flag must bring back the real font list, answered as a JSON array.
  IMAGEMAGICK_MISSING = false;
  Outcome fonts = testing::call("get_system_fonts");
  ASSERT_TRUE(fonts) << fonts.error();
  EXPECT_TRUE(fonts->is_array());
}

// ImageMagick's allocations and releases, counted while a test runs.
std::atomic<long> magick_blocks{0};
// A fresh allocation counts one block. counted_resize counts only when given nullptr, because
// realloc of nullptr allocates, and counted_destroy uncounts only non-null frees. Resizing an
// existing block therefore leaves the count unchanged.
void* counted_acquire(size_t size) {
  ++magick_blocks;
  return std::malloc(size);
}
void* counted_resize(void* block, size_t size) {
  if (block == nullptr) ++magick_blocks;
  return std::realloc(block, size);
}
void counted_destroy(void* block) {
  if (block != nullptr) --magick_blocks;
  std::free(block);
}

TEST(MagickEnvironment, FontQueriesReleaseEveryName) {
  ensure_magick();
  ASSERT_TRUE(testing::call("get_system_fonts"));  // loads the font list once
  // The counting methods go in after the first call, so the cached font list allocated earlier is
  // not taken for a leak; the counter is zeroed after installing them.
  SetMagickMemoryMethods(counted_acquire, counted_resize, counted_destroy);
  magick_blocks = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testing::call("get_system_fonts"));
    (void)is_known_font("No Such Font");
  }
  const long left = magick_blocks.load();
  // The count is read first, then the standard functions go back, so later tests run on the
  // ordinary allocator.
  SetMagickMemoryMethods(std::malloc, std::realloc, std::free);
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace velto::image
