// How long a cancel takes to stop an image in flight: a camera photo
// stretched far beyond its size (a step of a minute or more, with the pixel
// cache on disk) is cancelled while the stretch runs.
//
//   cancel_bench [delay-seconds]   cancel after `delay-seconds` (3): the
//                                  decode takes about one, the stretch the rest
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "image_processing/image_processing.h"
#include "photos.h"

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double delay = argc > 1 ? std::stod(argv[1]) : 3.0;
  image::ensure_magick();
  const fs::path dir =
      fs::temp_directory_path() / ("velto-cancel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "out");
  const auto photos = bench::make_photos(dir, 1, 1);
  image::ProcessingSettings s{};
  s.resize_enabled = true;
  s.resize_width = 7000;
  s.resize_height = 6000;
  s.resize_mode = "stretch";
  s.resize_filter = "Lanczos";
  s.output_format = "jpg";
  s.output_quality = 85;
  s.output_folder = (dir / "out").string();
  image::CANCEL_REQUESTED = false;
  auto answer =
      std::async(std::launch::async, [&] { return image::process_single_image(photos[0], s, 0); });
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  const auto cancelled_at = Clock::now();
  image::CANCEL_REQUESTED = true;
  const auto outcome = answer.get();
  const double latency = std::chrono::duration<double>(Clock::now() - cancelled_at).count();
  std::printf("6000 x 4000 JPEG stretched to 7000 x 6000, cancelled after %.1f s\n", delay);
  std::printf("  answer            %s\n", outcome ? "written" : outcome.error().c_str());
  std::printf("  cancel to answer  %.3f s\n", latency);
  fs::remove_all(dir);
  return outcome ? 1 : 0;
}
