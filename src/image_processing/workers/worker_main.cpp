// The worker's side: a process of the program's executable that serves image
// requests under its bounds, and ends when the program does.
//
// The memory bound is RLIMIT_DATA. An allocation it refuses ends the worker
// at once with kMemoryBoundExit, so that the program can name the bound:
// left to the libraries, a refused allocation is as often an abort (Rust's
// and GLib's allocators), a wrong text or a blank picture as a clean error.
// The C library has no hook for a failed allocation, so every allocation
// entry it exports is wrapped here, in front of the allocator the process
// runs with. A worker is the program's executable started again, so the
// wrappers are in every program that starts workers (every main calls
// serve_if_worker, which links them in); they check only once a worker has
// armed them. Under AddressSanitizer, whose allocator replaces the C
// library's, they step aside (see kKernelMemoryBound).
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_processing/magick_env.h"
#include "image_processing/workers/worker_requests.h"
#include "image_processing/workers/workers.h"

#if !defined(__SANITIZE_ADDRESS__)

// What the wrappers fall back on while the next allocator is being looked up.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> memory_bounded{false};

// A null answer with ENOMEM is a refusal; EINVAL (a bad alignment) is not.
void* checked(void* p) {
  if (p == nullptr && errno == ENOMEM && memory_bounded.load(std::memory_order_relaxed))
    ::_exit(velto::image::workers::kMemoryBoundExit);
  return p;
}

// Each call goes to the allocator that would have served it without the
// wrappers, the next definition after this executable: the C library's, or
// one the user preloaded (jemalloc, tcmalloc), whose free then releases what
// it gave. Only the four entries that every allocator defines are taken from
// it; the aligned ones are made of posix_memalign, since an allocator may
// leave out memalign or pvalloc, and the C library's would then hand out
// blocks that the other's free cannot release.
using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

struct NextAllocator {
  std::atomic<MallocFn> malloc{nullptr};
  std::atomic<CallocFn> calloc{nullptr};
  std::atomic<ReallocFn> realloc{nullptr};
  std::atomic<PosixMemalignFn> posix_memalign{nullptr};
};
constinit NextAllocator next_allocator;

// The look-up itself may allocate (the C library of this release does not,
// for a symbol that exists); such a call is served by the C library.
constinit thread_local bool looking_up = false;

template <class Fn>
Fn next_entry(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn != nullptr || looking_up) return fn;
  looking_up = true;
  fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  looking_up = false;
  if (fn != nullptr) slot.store(fn, std::memory_order_release);
  return fn;
}

void* next_malloc(std::size_t size) {
  const auto fn = next_entry(next_allocator.malloc, "malloc");
  return fn != nullptr ? fn(size) : __libc_malloc(size);
}

void* next_calloc(std::size_t count, std::size_t size) {
  const auto fn = next_entry(next_allocator.calloc, "calloc");
  return fn != nullptr ? fn(count, size) : __libc_calloc(count, size);
}

void* next_realloc(void* old, std::size_t size) {
  const auto fn = next_entry(next_allocator.realloc, "realloc");
  return fn != nullptr ? fn(old, size) : __libc_realloc(old, size);
}

// An error number as posix_memalign answers it.
int next_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  const auto fn = next_entry(next_allocator.posix_memalign, "posix_memalign");
  if (fn != nullptr) return fn(out, alignment, size);
  const int saved = errno;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return errno;
  errno = saved;
  *out = p;
  return 0;
}

// memalign and its kin as the C library has them: any alignment up to a
// pointer's size is a pointer's, another that is no power of two is taken up
// to the next one, and one that has none above it is refused with EINVAL.
void* aligned_block(std::size_t alignment, std::size_t size) {
  alignment = std::max(alignment, sizeof(void*));
  if (alignment > (SIZE_MAX >> 1) + 1) {
    errno = EINVAL;
    return nullptr;
  }
  alignment = std::bit_ceil(alignment);
  void* p = nullptr;
  if (const int error = next_posix_memalign(&p, alignment, size); error != 0) {
    errno = error;
    return checked(nullptr);
  }
  return p;
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

extern "C" void* malloc(std::size_t size) noexcept { return checked(next_malloc(size)); }

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  return checked(next_calloc(count, size));
}

// realloc(p, 0) frees p and may answer null: not a refusal.
extern "C" void* realloc(void* old, std::size_t size) noexcept {
  void* p = next_realloc(old, size);
  return size == 0 ? p : checked(p);
}

// The C library's own calls its realloc internally, past the wrapper.
extern "C" void* reallocarray(void* old, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return checked(nullptr);
  }
  return realloc(old, bytes);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return aligned_block(alignment, size);
}

// The C library of this release answers aligned_alloc as memalign.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return aligned_block(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  const int saved = errno;
  void* p = nullptr;
  if (const int error = next_posix_memalign(&p, alignment, size); error != 0) {
    errno = error;
    checked(nullptr);
    errno = saved;
    return error;
  }
  errno = saved;
  *out = p;
  return 0;
}

extern "C" void* valloc(std::size_t size) noexcept { return aligned_block(page_size(), size); }

// A whole number of pages, at least one.
extern "C" void* pvalloc(std::size_t size) noexcept {
  const std::size_t page = page_size();
  std::size_t rounded = 0;
  if (__builtin_add_overflow(size, page - 1, &rounded)) {
    errno = ENOMEM;
    return checked(nullptr);
  }
  rounded = std::max(rounded & ~(page - 1), page);
  return aligned_block(page, rounded);
}

#define VELTO_ARM_ALLOCATION_WRAPPERS() memory_bounded.store(true)
#else
#define VELTO_ARM_ALLOCATION_WRAPPERS() (void)0
#endif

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
// middle of a decode that would not notice for minutes. The watching thread
// has a stack of the usual 8 MiB whatever the stack limit: a large limit the
// program was started under would otherwise be reserved in full, against the
// memory bound.
bool end_with_the_program() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, 8 << 20);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = ::pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        pollfd p{kChannelFd, POLLRDHUP, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      },
      nullptr);
  ::pthread_attr_destroy(&attr);
  return error == 0;
}

std::optional<Kind> kind_of(std::string_view text) {
  if (text == "background") return Kind::Background;
  if (text == "processing") return Kind::Processing;
  return std::nullopt;
}

std::atomic<pid_t> program{0};  // set once a worker knows its program

// The program starts a worker with the socket on kChannelFd and its own pid
// in the variable; a process started any other way is not a worker.
bool started_by_the_program(std::string_view parent_text) {
  pid_t parent = 0;
  const auto [end, ec] =
      std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
  if (ec != std::errc() || end != parent_text.data() + parent_text.size()) return false;
  struct stat channel {};
  if (::fstat(kChannelFd, &channel) != 0 || !S_ISSOCK(channel.st_mode) || ::getppid() != parent)
    return false;
  program.store(parent);
  return true;
}

}  // namespace

pid_t program_pid() {
  const pid_t parent = program.load();
  return parent != 0 ? parent : ::getpid();
}

void hold_memory_bound(Kind kind) {
  if constexpr (!kKernelMemoryBound) return;
  const rlim_t bound = memory_bound(kind);
  set_limit(RLIMIT_DATA, bound, bound);
  VELTO_ARM_ALLOCATION_WRAPPERS();
}

std::optional<int> serve_if_worker() {
  const char* kind_text = std::getenv(kKindVariable);
  const char* parent_text = std::getenv(kParentVariable);
  if (kind_text == nullptr && parent_text == nullptr) return std::nullopt;
  const auto kind = kind_of(kind_text != nullptr ? kind_text : "");
  if (!kind || parent_text == nullptr || !started_by_the_program(parent_text)) {
    std::fprintf(stderr,
                 "%s: %s or %s is set, but this process was not started by the program as one "
                 "of its image workers; unset both to run it\n",
                 program_invocation_short_name, kKindVariable, kParentVariable);
    return 2;
  }
  ::unsetenv(kKindVariable);
  ::unsetenv(kParentVariable);
  // (No parent-death signal: it follows the thread that started the worker,
  // not the program, and the socket tells of the program's end anyway.)
  if (!end_with_the_program()) return kNoThreadExit;
  set_limit(RLIMIT_CORE, 0, 0);
  hold_memory_bound(*kind);

  ensure_magick();
  const auto note = [](const Message& parts) {
    Message message{kNote};
    message.insert(message.end(), parts.begin(), parts.end());
    (void)send_message(kChannelFd, message);
  };
  while (auto request = receive_message(kChannelFd, request_forms())) {
    if (*kind == Kind::Background) bound_time_for_next_file();
    if (!send_message(kChannelFd, serve_request(*request, note))) break;
  }
  return 0;
}

}  // namespace velto::image::workers
