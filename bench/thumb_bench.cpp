// Thumbnails of camera-sized JPEGs: first 256 px and 64 px ones beside
// vipsthumbnail on two cores, time and peak memory (beside_vips.h); then
// 64 px ones against convert -thumbnail and vipsthumbnail on every file, in
// one run; and the details of a file (get_file_metadata) against a full
// decode.
//
// Each thumbnail is made by a new process for every tool alike, ours
// starting its image worker too; the second line of ours is the same command
// in a program that runs already, as the library screen calls it.
//
//   thumb_bench [count]     generate `count` (20) JPEGs of 6000 x 4000
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "beside_vips.h"
#include "image_processing/image_processing.h"
#include "image_processing/wand.h"
#include "image_processing/workers/workers.h"
#include "photos.h"

namespace fs = std::filesystem;
using namespace velto;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run(std::vector<std::string> argv) {
  const auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The thumbnail sizes the library asks for, of one 24 MP JPEG.
void jpeg_thumbs_beside_vips(const std::string& self, const std::string& input, const fs::path& out,
                             int rounds) {
  std::printf("a 6000 x 4000 JPEG on CPUs 0-1, velto beside vipsthumbnail, median of %d\n", rounds);
  for (const char* size : {"256", "64"}) {
    const std::string box = std::string(size) + "x" + size;
    bench::print_beside_vips(
        std::string(size) + " px thumbnail", rounds, {self, "--ours", input, size},
        {bench::kVipsThumbnail, input, "--size", box, "-o", (out / "vips.jpg").string()});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = image::workers::serve_if_worker()) return *code;
  CommandContext context;
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--ours") {
    const std::uint64_t size = argc == 4 ? std::stoull(argv[3]) : 64;
    const bool made = image::generate_thumbnail_base64(context, argv[2], size).has_value();
    // Reaped, so that the worker's time and memory count in this process's.
    image::workers::end_idle_workers();
    return made ? 0 : 1;
  }
  const int count = std::max(1, argc >= 2 ? std::atoi(argv[1]) : 20);
  image::ensure_magick();
  char pattern[] = "/tmp/velto-thumb-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  fs::create_directories(dir / "out");
  const std::vector<std::string> inputs = bench::make_photos(dir, count);
  const std::string self = fs::canonical("/proc/self/exe").string();
  jpeg_thumbs_beside_vips(self, inputs[0], dir / "out", std::min(count, 7));
  std::vector<double> ours, running, convert, vips, metadata, full_read;
  for (const auto& input : inputs) {
    const std::string out = (dir / "out" / fs::path(input).filename()).string();
    ours.push_back(run({self, "--ours", input}));
    // As the library screen asks: in a program whose image workers run already.
    auto made = Clock::now();
    (void)image::generate_thumbnail_base64(context, input, 64);
    running.push_back(seconds_since(made));
    convert.push_back(run({"/usr/bin/convert-im6.q16", input, "-thumbnail", "64x64", out}));
    vips.push_back(run({"/usr/bin/vipsthumbnail", input, "--size", "64x64", "-o", out}));
    auto start = Clock::now();
    (void)image::get_file_metadata(context, input);
    metadata.push_back(seconds_since(start));
    start = Clock::now();
    image::Wand wand = image::new_wand();
    MagickReadImage(wand.get(), input.c_str());
    full_read.push_back(seconds_since(start));
  }
  std::printf("%d JPEGs of 6000 x 4000, 64 px thumbnails, median per image\n", count);
  std::printf("  %-34s %9.4f s\n", "velto generate_thumbnail_base64", median(ours));
  std::printf("  %-34s %9.4f s\n", "  ... in a running program", median(running));
  std::printf("  %-34s %9.4f s\n", "convert -thumbnail 64x64", median(convert));
  std::printf("  %-34s %9.4f s\n", "vipsthumbnail --size 64x64", median(vips));
  std::printf("details of one file, median\n");
  std::printf("  %-34s %9.4f s\n", "velto get_file_metadata", median(metadata));
  std::printf("  %-34s %9.4f s\n", "full decode (MagickReadImage)", median(full_read));
  fs::remove_all(dir);
  return 0;
}
