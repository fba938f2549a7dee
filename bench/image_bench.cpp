// Resizing camera-sized photos: first a JPEG and a 16-bit TIFF of 6000 x
// 4000 fitted to 1920 x 1080 beside vipsthumbnail on two cores, time and
// peak memory (beside_vips.h); then our pipeline against ImageMagick's
// convert and mogrify doing the same work on the same JPEGs, in one run. The
// ImageMagick peers get the same "jpeg:size" hint our reader sets, so both
// decode at one scale.
//
//   image_bench [count]            `count` (20) JPEGs of 6000 x 4000: time and
//                                  peak memory per image, and of a whole run
//                                  as a batch and as one process_image call
//                                  per file through the dispatcher (as the
//                                  page runs it)
//   image_bench --animation [frames] [width] [height] [box width] [box height]
//                                  a GIF of 100 frames of 640 x 480 (every
//                                  frame different) into WebP fitted to
//                                  320 x 240: time and peak memory beside
//                                  libvips's `vips thumbnail` of all frames
//   image_bench [count] --threads  wall time per image of the per-call run at
//                                  ImageMagick thread limits 1, 2, 4 and all
//                                  cores, idle and on two cores beside a
//                                  CPU-bound process
//
// Every measured run is a child process, ours included, so start-up, CPU time
// and peak resident memory are counted the same way for every tool.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "beside_vips.h"
#include "image_processing/image_processing.h"
#include "image_processing/steps.h"
#include "image_processing/workers/workers.h"
#include "photos.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

constexpr const char* kConvert = "/usr/bin/convert-im6.q16";
constexpr const char* kMogrify = "/usr/bin/mogrify-im6.q16";
constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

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

// The hint our reader sets for these photos: the size "fit" gives them.
std::string jpeg_size_hint(const image::ProcessingSettings& s) {
  const image::Size target = image::resized_size({kWidth, kHeight}, s);
  return std::to_string(target.width) + "x" + std::to_string(target.height);
}

Outcome call(const std::string& name, const Json& args) {
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{name, args, [&](Outcome o) { answer.set_value(std::move(o)); }, nullptr,
                http_server::make_app_state_slot()});
  return future.get();
}

bool succeeded(const OJson& result) {
  if (result["success"].get<bool>()) return true;
  std::fprintf(stderr, "%s\n", dump_json(result).c_str());
  return false;
}

// "batch" as one process_images_batch; otherwise ("single", one image, and
// "calls") one awaited process_image per file through the dispatcher.
int run_commands(const std::string& mode, const Json& settings,
                 const std::vector<std::string>& inputs) {
  if (mode == "batch") {
    Outcome results =
        call("process_images_batch", {{"inputPaths", inputs}, {"settings", settings}});
    if (!results) return 1;
    return std::ranges::all_of(*results, succeeded) ? 0 : 1;
  }
  for (const auto& input : inputs) {
    Outcome result = call("process_image", {{"inputPath", input}, {"settings", settings}});
    if (!result || !succeeded(*result)) return 1;
  }
  return 0;
}

// One run of ours in this (child) process, its image workers included.
int run_ours(const std::string& mode, const fs::path& out, const std::vector<std::string>& inputs) {
  image::ensure_magick();
  const auto s = default_profile(out);
  const Json settings = Json::parse(dump_json(write_record(s)));
  const int status = run_commands(mode, settings, inputs);
  // The image workers' time and memory count in this process's.
  image::workers::end_idle_workers();
  return status;
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_kib = 0;
};

struct Placement {
  std::string thread_limit;  // MAGICK_THREAD_LIMIT, or "" for ImageMagick's own choice
  bool two_cores = false;    // pinned to CPUs 0 and 1
};

void pin_to_two_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  sched_setaffinity(0, sizeof set, &set);
}

Run measure(std::vector<std::string> argv, const Placement& where = {}) {
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    if (!where.thread_limit.empty()) setenv("MAGICK_THREAD_LIMIT", where.thread_limit.c_str(), 1);
    if (where.two_cores) pin_to_two_cores();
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
  const auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {took.count(), secs(usage.ru_utime) + secs(usage.ru_stime), usage.ru_maxrss};
}

// A CPU-bound process on CPUs 0 and 1, as a busy build beside us.
class Hog {
 public:
  Hog() {
    pid_ = fork();
    if (pid_ == 0) {
      pin_to_two_cores();
      for (std::uint64_t spin = 0;; ++spin) asm volatile("" : "+r"(spin));
    }
  }
  ~Hog() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

template <typename T>
T median(std::vector<T> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Folders {
  fs::path root, in, ours, convert, mogrify;
};

Folders make_folders() {
  char pattern[] = "/tmp/velto-bench-XXXXXX";
  Folders f;
  f.root = mkdtemp(pattern);
  f.in = f.root / "in", f.ours = f.root / "ours", f.convert = f.root / "convert",
  f.mogrify = f.root / "mogrify";
  for (const auto& d : {f.in, f.ours, f.convert, f.mogrify}) fs::create_directories(d);
  return f;
}

void print_run(const char* name, const Run& run, std::size_t count) {
  std::printf("  %-34s %8.2f s %8.3f s %8.2f s %8.3f s %7ld MiB\n", name, run.seconds,
              run.seconds / count, run.cpu_seconds, run.cpu_seconds / count, run.peak_kib / 1024);
}

int compare_with_peers(const std::string& self, const Folders& f,
                       const std::vector<std::string>& inputs) {
  const std::string hint = jpeg_size_hint(default_profile(f.ours));
  std::vector<double> our_time, their_time;
  std::vector<long> our_peak, their_peak;
  for (const auto& input : inputs) {
    Run a = measure({self, "--run", "single", f.ours.string(), input});
    Run b =
        measure({kConvert, "-define", "jpeg:size=" + hint, input, "-filter", "Lanczos", "-resize",
                 "1920x1080", "-quality", "85", (f.convert / fs::path(input).filename()).string()});
    our_time.push_back(a.seconds), our_peak.push_back(a.peak_kib);
    their_time.push_back(b.seconds), their_peak.push_back(b.peak_kib);
  }
  const Run batch = measure(with({self, "--run", "batch", f.ours.string()}, inputs));
  const Run calls = measure(with({self, "--run", "calls", f.ours.string()}, inputs));
  const Run mogrify =
      measure(with({kMogrify, "-define", "jpeg:size=" + hint, "-path", f.mogrify.string(),
                    "-filter", "Lanczos", "-resize", "1920x1080", "-quality", "85"},
                   inputs));

  std::printf("%zu JPEGs of %u x %u, fit 1920 x 1080, JPEG quality 85, jpeg:size=%s for all\n",
              inputs.size(), kWidth, kHeight, hint.c_str());
  std::printf("one process per image, median  %14s %14s\n", "velto", "convert");
  std::printf("  %-28s %12.3f s %12.3f s\n", "time per image", median(our_time),
              median(their_time));
  std::printf("  %-28s %10ld MiB %10ld MiB\n", "peak memory", median(our_peak) / 1024,
              median(their_peak) / 1024);
  std::printf("whole run %27s %10s %10s %10s %11s\n", "wall", "per image", "CPU", "per image",
              "peak");
  print_run("velto process_images_batch", batch, inputs.size());
  print_run("velto process_image per file", calls, inputs.size());
  print_run("mogrify", mogrify, inputs.size());
  std::printf("  per file / batch: peak %.2f x, CPU %.2f x\n",
              static_cast<double>(calls.peak_kib) / batch.peak_kib,
              calls.cpu_seconds / batch.cpu_seconds);
  return 0;
}

// The main road and a 16-bit TIFF, each fitted as the Default profile fits
// it, into a JPEG of quality 85.
void fits_beside_vips(const std::string& self, const Folders& f, const std::string& jpeg,
                      int rounds) {
  const std::string tiff = bench::make_tiff16(f.in);
  const std::string vips_out = (f.convert / "%s.jpg[Q=85]").string();
  std::printf("fit 1920 x 1080 on CPUs 0-1, velto beside vipsthumbnail, median of %d\n", rounds);
  for (const auto& [name, input] :
       {std::pair{"a 6000 x 4000 JPEG", jpeg}, std::pair{"a 6000 x 4000 16-bit TIFF", tiff}})
    bench::print_beside_vips(name, rounds, {self, "--run", "single", f.ours.string(), input},
                             {bench::kVipsThumbnail, input, "--size", "1920x1080", "-o", vips_out});
}

int thread_table(const std::string& self, const Folders& f,
                 const std::vector<std::string>& inputs) {
  const unsigned cores = std::thread::hardware_concurrency();
  std::vector<std::string> limits = {"1", "2", "4", std::to_string(cores), ""};
  const auto argv = with({self, "--run", "calls", f.ours.string()}, inputs);
  std::printf("%zu JPEGs, process_image per file: wall time per image (CPU per image)\n",
              inputs.size());
  std::printf("  %-22s %22s %30s\n", "MAGICK_THREAD_LIMIT", "all cores, idle",
              "CPUs 0-1 beside a CPU hog");
  for (const auto& limit : limits) {
    const Run idle = measure(argv, {limit, false});
    Run busy;
    {
      Hog hog;
      busy = measure(argv, {limit, true});
    }
    const double n = static_cast<double>(inputs.size());
    std::printf("  %-22s %10.3f s (%6.3f s) %16.3f s (%6.3f s)\n",
                limit.empty() ? "unset (our rule)" : limit.c_str(), idle.seconds / n,
                idle.cpu_seconds / n, busy.seconds / n, busy.cpu_seconds / n);
  }
  return 0;
}

// `frames` frames of `width` x `height`: a grainy ground of 256 colours and
// two bars that move across it, one palette for all (one quantization, not
// one per frame).
fs::path make_animation(const fs::path& path, std::size_t frames, std::size_t width,
                        std::size_t height) {
  image::Wand ground = image::new_wand();
  image::Pixel grey(NewPixelWand());
  PixelSetColor(grey.get(), "#808080");
  MagickNewImage(ground.get(), width / 16, height / 16, grey.get());
  MagickSetImageArtifact(ground.get(), "attenuate", "8");
  MagickAddNoiseImage(ground.get(), UniformNoise);
  MagickResizeImage(ground.get(), width, height, CubicFilter, 1.0);
  image::Wand all = image::new_wand();
  image::Pixel red(NewPixelWand()), blue(NewPixelWand());
  PixelSetColor(red.get(), "red");
  PixelSetColor(blue.get(), "blue");
  const std::size_t bar = std::max<std::size_t>(width / 12, 1);
  for (std::size_t i = 0; i < frames; ++i) {
    image::Wand frame(CloneMagickWand(ground.get()));
    image::Wand across = image::new_wand(), down = image::new_wand();
    MagickNewImage(across.get(), bar, height, red.get());
    MagickNewImage(down.get(), width, bar, blue.get());
    MagickCompositeImage(frame.get(), across.get(), OverCompositeOp,
                         static_cast<ssize_t>(i * (width - bar) / frames), 0);
    MagickCompositeImage(frame.get(), down.get(), OverCompositeOp, 0,
                         static_cast<ssize_t>(i * (height - bar) / frames));
    MagickSetImageDelay(frame.get(), 4);
    MagickAddImage(all.get(), frame.get());
  }
  MagickQuantizeImages(all.get(), 256, sRGBColorspace, 0, MagickFalse, MagickFalse);
  MagickSetFirstIterator(all.get());
  MagickSetImageFormat(all.get(), "GIF");
  const std::string target = "GIF:" + path.string();
  MagickWriteImages(all.get(), target.c_str(), MagickTrue);
  return path;
}

// One animation into WebP through the dispatcher, in this (child) process.
int run_animation(const fs::path& out, const std::string& input, std::uint32_t width,
                  std::uint32_t height) {
  image::ensure_magick();
  auto s = default_profile(out);
  s.resize_width = width, s.resize_height = height;
  s.output_format = "webp";
  s.output_quality = 75;
  const Json settings = Json::parse(dump_json(write_record(s)));
  const int status = run_commands("single", settings, {input});
  image::workers::end_idle_workers();
  return status;
}

int compare_animation(const std::string& self, const Folders& f, const std::vector<int>& figures) {
  const auto figure = [&](std::size_t i, int fallback) {
    return i < figures.size() && figures[i] > 0 ? figures[i] : fallback;
  };
  const std::size_t frames = figure(0, 100), width = figure(1, 640), height = figure(2, 480);
  const std::string box_w = std::to_string(figure(3, 320)), box_h = std::to_string(figure(4, 240));
  const fs::path gif = make_animation(f.in / "animation.gif", frames, width, height);
  const Run ours = measure({self, "--run-animation", f.ours.string(), gif.string(), box_w, box_h});
  const Run vips =
      measure({"/usr/bin/vips", "thumbnail", gif.string() + "[n=-1]",
               (f.convert / "animation.webp[Q=75]").string(), box_w, "--height", box_h});
  std::printf("a GIF of %zu frames of %zu x %zu into WebP (quality 75), fit %s x %s\n", frames,
              width, height, box_w.c_str(), box_h.c_str());
  std::printf("  %-28s %12s %12s %12s\n", "", "wall", "CPU", "peak");
  for (const auto& [name, run] : {std::pair{"velto process_image", ours}, {"vips thumbnail", vips}})
    std::printf("  %-28s %10.3f s %10.3f s %8ld MiB\n", name, run.seconds, run.cpu_seconds,
                run.peak_kib / 1024);
  std::printf("  velto / vips: time %.2f x, peak memory %.2f x\n", ours.seconds / vips.seconds,
              static_cast<double>(ours.peak_kib) / vips.peak_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = image::workers::serve_if_worker()) return *code;
  if (argc >= 4 && std::string(argv[1]) == "--run")
    return run_ours(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  if (argc == 6 && std::string(argv[1]) == "--run-animation")
    return run_animation(argv[2], argv[3], static_cast<std::uint32_t>(std::atoi(argv[4])),
                         static_cast<std::uint32_t>(std::atoi(argv[5])));
  if (argc >= 2 && std::string(argv[1]) == "--animation") {
    image::ensure_magick();
    const Folders folders = make_folders();
    std::vector<int> figures;
    for (int i = 2; i < argc; ++i) figures.push_back(std::atoi(argv[i]));
    const int status =
        compare_animation(fs::canonical("/proc/self/exe").string(), folders, figures);
    fs::remove_all(folders.root);
    return status;
  }
  const int count = std::max(1, argc >= 2 ? std::atoi(argv[1]) : 20);
  const bool threads = argc >= 3 && std::string(argv[2]) == "--threads";
  image::ensure_magick();
  const Folders folders = make_folders();
  const std::vector<std::string> inputs = bench::make_photos(folders.in, count);
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (!threads) fits_beside_vips(self, folders, inputs[0], std::min(count, 7));
  const int status =
      threads ? thread_table(self, folders, inputs) : compare_with_peers(self, folders, inputs);
  fs::remove_all(folders.root);
  return status;
}
