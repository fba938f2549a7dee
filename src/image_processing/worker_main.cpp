// The worker's side: a process of the program's executable that serves image
// requests under its bounds, and ends when the program does.
//
// The memory bound is RLIMIT_DATA. An allocation it refuses ends the worker
// at once with kMemoryBoundExit, so that the program can name the bound:
// left to the libraries, a refused allocation is as often an abort (Rust's
// and GLib's allocators), a wrong text or a blank picture as a clean error.
// The C library has no hook for a failed allocation, so malloc and its
// siblings are wrapped here, in front of the C library's own; the wrappers
// live in this file because every program's main calls serve_if_worker,
// which links them in.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "image_processing/magick_env.h"
#include "image_processing/worker_requests.h"
#include "image_processing/workers.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> memory_bounded{false};

void refused() {
  if (memory_bounded.load(std::memory_order_relaxed))
    ::_exit(velto::image::workers::kMemoryBoundExit);
}

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (p == nullptr) refused();
  return p;
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) refused();
  return p;
}

extern "C" void* realloc(void* old, std::size_t size) noexcept {
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0) refused();
  return p;
}

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) refused();
  return p;
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) {
    refused();
    return ENOMEM;
  }
  *out = p;
  return 0;
}

namespace velto::image::workers {

namespace {

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  (void)::setrlimit(resource, &limit);
}

// The next file may take kBackgroundSeconds of processor time more than the
// worker has spent so far; past that the kernel sends SIGXCPU, which ends it.
// Only the soft limit moves: a hard limit, once lowered, could not be raised
// again for the next file without a privilege.
void bound_time_for_next_file() {
  rusage usage{};
  rlimit limit{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  const double spent = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const auto soft = static_cast<rlim_t>(std::ceil(spent)) + kBackgroundSeconds;
  set_limit(RLIMIT_CPU, std::min(soft, limit.rlim_max), limit.rlim_max);
}

// The program's end closes the socket: the worker goes too, even in the
// middle of a decode that would not notice for minutes.
void end_with_the_program() {
  std::thread([] {
    pollfd p{kChannelFd, POLLRDHUP, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }).detach();
}

}  // namespace

std::optional<int> serve_if_worker() {
  const char* kind_text = std::getenv(kKindVariable);
  const char* parent_text = std::getenv(kParentVariable);
  if (kind_text == nullptr || parent_text == nullptr) return std::nullopt;
  const Kind kind = std::strcmp(kind_text, "processing") == 0 ? Kind::Processing : Kind::Background;
  const pid_t parent = static_cast<pid_t>(std::atol(parent_text));
  ::unsetenv(kKindVariable);
  ::unsetenv(kParentVariable);
  // Only the program's own start is served. (No parent-death signal: it
  // follows the thread that started the worker, not the program, and the
  // socket tells of the program's end anyway.)
  if (::getppid() != parent) return 0;
  set_limit(RLIMIT_CORE, 0, 0);
  const rlim_t bound = memory_bound(kind);
  set_limit(RLIMIT_DATA, bound, bound);
  memory_bounded.store(true);
  end_with_the_program();

  ensure_magick();
  const auto note = [](const Message& parts) {
    Message message{kNote};
    message.insert(message.end(), parts.begin(), parts.end());
    send_message(kChannelFd, message);
  };
  while (auto request = receive_message(kChannelFd)) {
    if (kind == Kind::Background) bound_time_for_next_file();
    if (!send_message(kChannelFd, serve_request(*request, note))) break;
  }
  return 0;
}

}  // namespace velto::image::workers
