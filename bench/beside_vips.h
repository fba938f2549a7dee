// One case of ours beside vipsthumbnail: each run a child process on CPUs 0
// and 1 (as `taskset -c 0,1`), ours and the peer taking turns, so that both
// meet the same load. Time is wall time; peak memory is the largest resident
// size in the child's process tree (the child and the children it waited
// for, our image workers included), as wait4 reports it.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace velto::bench {

inline constexpr const char* kVipsThumbnail = "/usr/bin/vipsthumbnail";

struct TreeRun {
  double seconds = 0;
  long peak_kib = 0;
};

inline TreeRun run_on_two_cores(std::vector<std::string> argv) {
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
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "failed: %s %s\n", argv[0].c_str(), argv.back().c_str());
  return {took.count(), usage.ru_maxrss};
}

template <typename T>
T median_of(std::vector<T> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// `rounds` turns of ours and then the peer; prints the medians and ours as
// a multiple of the peer's.
inline void print_beside_vips(const std::string& name, int rounds,
                              const std::vector<std::string>& ours,
                              const std::vector<std::string>& vips) {
  std::vector<double> our_time, their_time;
  std::vector<long> our_peak, their_peak;
  for (int i = 0; i < rounds; ++i) {
    const TreeRun a = run_on_two_cores(ours), b = run_on_two_cores(vips);
    our_time.push_back(a.seconds), our_peak.push_back(a.peak_kib);
    their_time.push_back(b.seconds), their_peak.push_back(b.peak_kib);
  }
  const double t = median_of(our_time), vt = median_of(their_time);
  const long p = median_of(our_peak), vp = median_of(their_peak);
  std::printf(
      "  %-44s %8.3f s %6ld MiB | vipsthumbnail %8.3f s %6ld MiB | %5.2f x time %5.2f x "
      "memory\n",
      name.c_str(), t, p / 1024, vt, vp / 1024, t / vt, static_cast<double>(p) / vp);
}

}  // namespace velto::bench
