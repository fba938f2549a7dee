// A phone-like HEIC for the benchmarks (4032 x 3024, as a 12 MP phone
// camera writes it, with or without its 320 x 240 thumbnail item), and the
// time and peak memory of one run of a program on two cores, its image
// workers included.
#pragma once

#include <libheif/heif.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_processing/wand.h"

namespace velto::bench {

inline constexpr int kPhoneWidth = 4032, kPhoneHeight = 3024;

// Smooth shapes with fine grain, encoded by libheif's HEVC encoder at the
// quality phones use; `thumbnail` adds the 320 x 240 thumbnail item.
inline std::string make_phone_heic(const std::filesystem::path& path, bool thumbnail) {
  image::Wand photo = image::new_wand();
  image::Pixel grey(NewPixelWand());
  PixelSetColor(grey.get(), "#808080");
  MagickNewImage(photo.get(), 56, 42, grey.get());
  MagickSetImageArtifact(photo.get(), "attenuate", "8");
  MagickAddNoiseImage(photo.get(), UniformNoise);
  MagickResizeImage(photo.get(), 1008, 756, CubicFilter, 1.0);
  MagickResizeImage(photo.get(), kPhoneWidth, kPhoneHeight, TriangleFilter, 1.0);
  MagickSetImageArtifact(photo.get(), "attenuate", "0.25");
  MagickAddNoiseImage(photo.get(), GaussianNoise);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 60);
  heif_image* image = nullptr;
  heif_image_create(kPhoneWidth, kPhoneHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                    &image);
  heif_image_add_plane(image, heif_channel_interleaved, kPhoneWidth, kPhoneHeight, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < kPhoneHeight; ++y)
    MagickExportImagePixels(photo.get(), 0, y, kPhoneWidth, 1, "RGB", CharPixel,
                            plane + static_cast<std::ptrdiff_t>(y) * stride);
  heif_image_handle* handle = nullptr;
  heif_context_encode_image(context, image, encoder, nullptr, &handle);
  if (thumbnail)
    heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, 320, nullptr);
  heif_context_write_to_file(context, path.c_str());
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return path.string();
}

struct TreeRun {
  double seconds = 0;
  long peak_kib = 0;  // the largest memory of the process and its descendants together
};

// The memory of `pid` and of every process below it, in KiB: their
// proportional set sizes, in which a page that several processes share
// (the libraries a program and its image worker both load) counts once in
// all. Each thread has its own list of children: an image worker is started
// by the thread whose command needs it.
inline long tree_pss_kib(pid_t pid) {
  const std::string root = "/proc/" + std::to_string(pid);
  long kib = 0;
  std::ifstream rollup(root + "/smaps_rollup");
  for (std::string key; rollup >> key;) {
    if (key == "Pss:") {
      rollup >> kib;
      break;
    }
    rollup.ignore(1 << 10, '\n');
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(root + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) kib += tree_pss_kib(child);
  }
  return kib;
}

// `argv` run on CPUs 0 and 1, its tree's memory sampled every 2 ms (a fork's
// own peak would count what the benchmark held when it forked).
inline TreeRun measure_on_two_cores(std::vector<std::string> argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  TreeRun run;
  int status = 0;
  // Sampled until the child has ended; waitid leaves it unreaped, so its
  // number cannot go to another process meanwhile.
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == child)
      break;
    run.peak_kib = std::max(run.peak_kib, tree_pss_kib(child));
    usleep(2000);
  }
  waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
  return run;
}

// Medians of `pairs` runs of ours and the peer's, taken in turns.
inline void compare_pairs(const char* what, const std::vector<std::string>& ours,
                          const std::vector<std::string>& peer, int pairs = 7) {
  std::vector<double> our_time, peer_time;
  std::vector<long> our_peak, peer_peak;
  for (int i = 0; i < pairs; ++i) {
    const TreeRun a = measure_on_two_cores(ours);
    const TreeRun b = measure_on_two_cores(peer);
    our_time.push_back(a.seconds), our_peak.push_back(a.peak_kib);
    peer_time.push_back(b.seconds), peer_peak.push_back(b.peak_kib);
  }
  const auto median = [](auto v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  const double t = median(our_time), pt = median(peer_time);
  const long m = median(our_peak), pm = median(peer_peak);
  std::printf("  %-40s %7.3f s %7.3f s %5.2f x %6ld MiB %6ld MiB %5.2f x\n", what, t, pt, t / pt,
              m / 1024, pm / 1024, static_cast<double>(m) / pm);
}

inline void print_pairs_header(const char* title) {
  std::printf("%s, on CPUs 0-1, medians of pairs\n", title);
  std::printf("  %-40s %9s %9s %7s %10s %10s %7s\n", "", "velto", "vips", "ratio", "velto", "vips",
              "ratio");
}

}  // namespace velto::bench
