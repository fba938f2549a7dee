// One case of ours beside vipsthumbnail: each run a child process on CPUs 0
// and 1 (as `taskset -c 0,1`), ours and the peer taking turns, so that both
// meet the same load. Time is wall time; peak memory is the largest sum of
// the proportional set sizes of the child's process tree (our image workers
// included), sampled while it runs.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::bench {

inline constexpr const char* kVipsThumbnail = "/usr/bin/vipsthumbnail";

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
