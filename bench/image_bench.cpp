// Resizing camera-sized JPEGs: our pipeline against ImageMagick's convert and
// mogrify doing the same work on the same files, in one run.
//
//   image_bench [count]          generate `count` (20) JPEGs of 6000 x 4000,
//                                print median time and peak memory per image
//
// Every measured run is a child process, ours included, so start-up and peak
// resident memory are counted the same way for both tools.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image_processing/image_processing.h"
#include "image_processing/wand.h"
#include "photos.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

constexpr const char* kConvert = "/usr/bin/convert-im6.q16";
constexpr const char* kMogrify = "/usr/bin/mogrify-im6.q16";

image::ProcessingSettings default_profile(const fs::path& out) {
  image::ProcessingSettings s;
  s.resize_enabled = true;
  s.resize_width = 1920;
  s.resize_height = 1080;
  s.resize_mode = "fit";
  s.resize_filter = "Lanczos";
  s.dpi = 72;
  s.output_format = "jpg";
  s.output_quality = 85;
  s.output_folder = out.string();
  s.overwrite_existing = true;
  return s;
}

int run_ours(const std::vector<std::string>& inputs, const fs::path& out) {
  const auto s = default_profile(out);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto done = image::process_single_image(inputs[i], s, i);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
  }
  return 0;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

Run measure(std::vector<std::string> argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
  return {took.count(), usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}
long median(std::vector<long> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--ours") {
    image::ensure_magick();
    return run_ours(std::vector<std::string>(argv + 3, argv + argc), argv[2]);
  }
  const int count = std::max(1, argc >= 2 ? std::atoi(argv[1]) : 20);
  image::ensure_magick();
  char pattern[] = "/tmp/velto-bench-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path in = dir / "in", ours = dir / "ours", theirs = dir / "convert",
                 mog = dir / "mogrify";
  for (const auto& d : {in, ours, theirs, mog}) fs::create_directories(d);
  const std::vector<std::string> inputs = bench::make_photos(in, count);
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<double> our_time, their_time;
  std::vector<long> our_peak, their_peak;
  for (const auto& input : inputs) {
    Run a = measure({self, "--ours", ours.string(), input});
    Run b = measure({kConvert, input, "-filter", "Lanczos", "-resize", "1920x1080", "-quality",
                     "85", (theirs / fs::path(input).filename()).string()});
    our_time.push_back(a.seconds), our_peak.push_back(a.peak_kib);
    their_time.push_back(b.seconds), their_peak.push_back(b.peak_kib);
  }
  std::vector<std::string> batch = {self, "--ours", ours.string()};
  batch.insert(batch.end(), inputs.begin(), inputs.end());
  Run our_batch = measure(batch);
  std::vector<std::string> mogrify = {kMogrify,  "-path",     mog.string(), "-filter", "Lanczos",
                                      "-resize", "1920x1080", "-quality",   "85"};
  mogrify.insert(mogrify.end(), inputs.begin(), inputs.end());
  Run their_batch = measure(mogrify);

  std::printf("%d JPEGs of 6000 x 4000, fit 1920 x 1080, JPEG quality 85\n", count);
  std::printf("%-28s %14s %14s\n", "", "velto", "convert");
  std::printf("%-28s %12.3f s %12.3f s\n", "median time per image", median(our_time),
              median(their_time));
  std::printf("%-28s %11ld MiB %11ld MiB\n", "median peak memory", median(our_peak) / 1024,
              median(their_peak) / 1024);
  std::printf("%-28s %14s %14s\n", "", "velto", "mogrify");
  std::printf("%-28s %12.3f s %12.3f s\n", "whole batch", our_batch.seconds, their_batch.seconds);
  std::printf("%-28s %11ld MiB %11ld MiB\n", "batch peak memory", our_batch.peak_kib / 1024,
              their_batch.peak_kib / 1024);
  fs::remove_all(dir);
  return 0;
}
