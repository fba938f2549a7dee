// The image library's one-time set-up and the process-wide run-control values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::image {

// Set once when the executable's folder cannot be found.
extern std::atomic<bool> IMAGEMAGICK_MISSING;
// Set by cancel_processing, cleared by reset_cancel_flag, polled by the pipeline.
extern std::atomic<bool> CANCEL_REQUESTED;
// Numbers the process_image calls that bring no batch index.
extern std::atomic<std::uint64_t> BATCH_COUNTER;

inline constexpr const char* kMagickMissingText =
    "ImageMagick configuration files are missing in the application directory (ImageMagick-7). "
    "Please reinstall or repair the application.";

// What one image may cost, set as ImageMagick's resource limits when it
// starts; every command shares them. A file that would need more fails with
// ImageMagick's cause instead of filling memory and the disk. A system policy
// with lower figures still wins.
inline constexpr std::uint64_t kPixelMemoryLimit = 256ull << 20;  // pixel cache in memory
inline constexpr std::uint64_t kPixelMapLimit = 512ull << 20;     // ... mapped
inline constexpr std::uint64_t kPixelDiskLimit = 1ull << 30;      // ... on disk
// Width times height of one frame; a 100-megapixel camera stays inside.
inline constexpr std::uint64_t kImageAreaLimit = 128'000'000;
inline constexpr std::uint64_t kImageSideLimit = 65'535;
// Frames in one file: reading a list costs more than linear in its length.
inline constexpr std::uint64_t kFrameLimit = 5'000;

struct MagickEnvironmentPlan {
  bool missing = false;
  // Variables to set, in order.
  std::vector<std::pair<std::string, std::string>> variables;
};

// Decides the environment from the executable's path and the file the
// MagickWand library was loaded from. A library inside the executable's
// folder (or its lib/ subfolder) is a bundled one, which is pointed at the
// folder; the system's installation is left to its own configuration, since
// pointing it elsewhere makes every read fail.
MagickEnvironmentPlan plan_magick_environment(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& magickwand_library);

// Applies the plan for this process (start-up calls it before the shell
// exists); returns false when the executable's folder cannot be found.
bool configure_magick_environment();

// Runs configure_magick_environment and starts MagickWand, once per process;
// concurrent callers wait for the first. Callers then test IMAGEMAGICK_MISSING.
void ensure_magick();

}  // namespace velto::image
