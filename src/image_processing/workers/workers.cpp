// The program's side of the image workers: starting them, handing out idle
// ones, ending them when idle, killed or crashed, reaping each as it ends,
// and telling why one ended.
#include "image_processing/workers/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "image_processing/magick_env.h"
#include "image_processing/wand.h"

extern char** environ;

namespace velto::image::workers {

namespace {

// An idle worker ends after this long without a request.
constexpr auto kIdleEnd = std::chrono::seconds(30);
// A message of a processing worker, once begun, comes whole within this: it
// is a few paths written at once.
constexpr auto kMessageWithin = std::chrono::seconds(10);
// The notes a request may send: the pipeline tries at most 100 temporary names.
constexpr std::size_t kMaxNotes = 128;

std::atomic<std::chrono::seconds::rep> background_wall_bound{kBackgroundWallBound.count()};

std::string errno_text(int error) { return std::strerror(error); }

std::string bound_text(std::uint64_t bytes) {
  if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return mib_text(static_cast<double>(bytes));
}

std::string cause_of(int status, Kind kind) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == kMemoryBoundExit)
    return "needs more memory than one image may use (" + bound_text(memory_bound(kind)) + ")";
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoThreadExit)
    return "the image worker could not start a thread";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
    return "took more than " + std::to_string(kBackgroundSeconds) + " s of processor time";
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(signal);
    return "the image worker ended on signal " + std::to_string(signal) + " (" +
           (name ? name : "unknown") + ")";
  }
  if (WIFEXITED(status))
    return "the image worker ended with exit code " + std::to_string(WEXITSTATUS(status));
  return "the image worker ended";
}

// A started worker's process, reaped by a thread of its own the moment it
// ends, whoever holds the worker then: the program's other children (the
// web engine's, the opener's) are never waited for here.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }

  // Until it is reaped, the pid is still this process's: a signal cannot
  // reach another that took the pid over.
  void kill() {
    std::lock_guard lock(mutex_);
    if (!status_) ::kill(pid_, SIGKILL);
  }

  bool ended() {
    std::lock_guard lock(mutex_);
    return status_.has_value();
  }

  std::optional<int> status_within(Clock::duration wait) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, wait, [&] { return status_.has_value(); });
    return status_;
  }

  int status() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }

  // The reaping thread: waits for the end without reaping, so that kill()
  // under the lock never meets a pid that is free again.
  void reap_when_ended() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    ended_.notify_all();
  }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
};

struct Worker {
  std::shared_ptr<Process> process;
  int fd = -1;
  Kind kind = Kind::Background;
  Clock::time_point idle_since{};
};

// A request being served, which a cancel can end.
struct Job {
  Worker worker;
  bool cancelled = false;  // under the pool's mutex
};

// The folders of temporary pixel files that ended workers left behind.
void remove_left_pixel_caches() {
  if (auto root = pixel_cache_root()) remove_abandoned_pixel_caches(*root);
}

// Ends a worker that was told to end (its socket closed) or killed; one that
// does not end within a second is killed.
int end_worker(Worker& worker) {
  ::close(worker.fd);
  auto status = worker.process->status_within(std::chrono::seconds(1));
  if (!status) {
    worker.process->kill();
    status = worker.process->status();
  }
  remove_left_pixel_caches();
  return *status;
}

void kill_worker(Worker& worker) {
  worker.process->kill();
  end_worker(worker);
}

std::vector<std::string> worker_environment(Kind kind) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(std::string(kKindVariable) + "=") ||
        text.starts_with(std::string(kParentVariable) + "="))
      continue;
    if constexpr (!kKernelMemoryBound)
      if (text.starts_with("ASAN_OPTIONS=")) continue;
    env.emplace_back(text);
  }
  // OpenMP's idle threads (LibRaw's) would spin, spending the time bound
  // on nothing; a policy the user set is kept.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) env.emplace_back("OMP_WAIT_POLICY=PASSIVE");
  // A decoder fills a new pixel cache of hundreds of megabytes at once: in
  // pages of 4 KiB each first touch is a fault of its own, which took half
  // the read of a 24 MP TIFF. glibc's allocator asks for huge pages for its
  // large blocks with this; the sizes it takes, and so the memory bound,
  // stay as they are. A setting of the user's is kept.
  if (std::getenv("GLIBC_TUNABLES") == nullptr)
    env.emplace_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
  if constexpr (!kKernelMemoryBound) {
    // The sanitizer reads its options before main: the bound as its largest
    // allocation, which fails as the kernel's bound would.
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                  ":max_allocation_size_mb=" + std::to_string(memory_bound(kind) >> 20) +
                  ":allocator_may_return_null=1");
  }
  const auto variable = [&](std::string_view name, std::string_view value) {
    std::string& entry = env.emplace_back(name);
    entry += '=';
    entry += value;
  };
  variable(kKindVariable, kind == Kind::Processing ? "processing" : "background");
  variable(kParentVariable, std::to_string(::getpid()));
  return env;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Watches a started worker's process until it ends.
std::expected<std::shared_ptr<Process>, std::string> watch(pid_t pid) {
  auto process = std::make_shared<Process>(pid);
  try {
    std::thread([process] { process->reap_when_ended(); }).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string("no thread to watch it: ") + e.what());
  }
  return process;
}

// The program's own executable, as a worker: the socket as kChannelFd, its
// standard streams on /dev/null (a decoder's messages never reach the
// program's output), no other descriptor (a file or pipe the program holds,
// its own or its launcher's, stays the program's), every signal at its
// default and none blocked.
std::expected<Worker, std::string> start_worker(Kind kind) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    return std::unexpected(errno_text(errno));
  int child_end = sockets[1];
  if (child_end == kChannelFd) {  // a dup2 onto itself would keep close-on-exec
    child_end = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
    ::close(sockets[1]);
  }
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, child_end, kChannelFd);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, kChannelFd + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXCPU, SIGSEGV, SIGABRT})
    sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = worker_environment(kind);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char name[] = "velto-image-worker";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, "/proc/self/exe", &setup.actions, &setup.attr, argv, envp.data());
  ::close(child_end);
  if (error != 0) {
    ::close(sockets[0]);
    return std::unexpected(errno_text(error));
  }
  auto process = watch(pid);
  if (!process) {
    ::close(sockets[0]);
    return std::unexpected(process.error());
  }
  return Worker{std::move(*process), sockets[0], kind, {}};
}

// A worker that ended while idle has hung up its socket.
bool hung_up(const Worker& worker) {
  if (worker.process->ended()) return true;
  pollfd p{worker.fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class Pool {
 public:
  // Never destroyed: the workers end with the process, as their sockets close.
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  std::expected<Worker, std::string> take(Kind kind) {
    for (;;) {
      std::optional<Worker> found;
      {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
          if (it->kind == kind) {
            found = *it;
            idle_.erase(it);
            break;
          }
      }
      if (!found) return start_worker(kind);
      if (!hung_up(*found)) return *found;
      end_worker(*found);
    }
  }

  void give_back(Worker worker) {
    worker.idle_since = Clock::now();
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      kept = idle_timer_runs();
      if (kept) idle_.push_back(worker);
    }
    if (!kept) {
      end_worker(worker);
      return;
    }
    wake_.notify_one();
  }

  void end_idle() {
    std::vector<Worker> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
    for (auto& worker : idle) end_worker(worker);
  }

  void begin(Job& job) {
    std::lock_guard lock(mutex_);
    if (job.worker.kind == Kind::Processing) in_flight_.push_back(&job);
  }

  // True when a cancel ended the job's worker.
  bool finish(Job& job) {
    std::lock_guard lock(mutex_);
    in_flight_.remove(&job);
    return job.cancelled;
  }

  void cancel_in_flight() {
    std::lock_guard lock(mutex_);
    for (Job* job : in_flight_) {
      job->cancelled = true;
      job->worker.process->kill();
    }
  }

 private:
  // Under the mutex. Without its timer an idle worker would never end: a
  // worker is kept only while the timer runs.
  bool idle_timer_runs() {
    if (idle_timer_.joinable()) return true;
    try {
      idle_timer_ = std::thread([this] { end_idle_workers(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void end_idle_workers() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, kIdleEnd / 4);
      const auto now = Clock::now();
      std::vector<Worker> expired;
      std::erase_if(idle_, [&](const Worker& w) {
        if (now - w.idle_since < kIdleEnd && !w.process->ended()) return false;
        expired.push_back(w);
        return true;
      });
      lock.unlock();
      for (auto& worker : expired) end_worker(worker);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Worker> idle_;
  std::list<Job*> in_flight_;
  std::thread idle_timer_;
};

// Why an exchange with a worker failed: what the channel saw.
std::string channel_cause(ChannelError error, std::chrono::seconds wall_bound) {
  if (error == ChannelError::TooLate) {
    // Only a background request has a bound that is reached; a processing
    // message that stops in the middle is not an answer.
    if (wall_bound.count() > 0) return "took more than " + std::to_string(wall_bound.count()) + " s";
  }
  return kNotAnAnswer;
}

// Sends `sent` to the worker and takes its answer, the notes before it going
// to `on_note`.
std::expected<Message, ChannelError> exchange(const Worker& worker, const Message& sent,
                                              const Answers& answers, const Deadline& deadline,
                                              const NoteHandler& on_note) {
  if (auto delivered = send_message(worker.fd, sent, deadline.by); !delivered)
    return std::unexpected(delivered.error());
  for (std::size_t notes = 0;; ++notes) {
    auto message = receive_message(worker.fd, answers.forms, deadline);
    if (!message) return message;
    const bool note = (*message)[0] == kNote;
    if (!answers.accept(*message) || (note && notes == kMaxNotes))
      return std::unexpected(ChannelError::NotAMessage);
    if (!note) return message;
    if (on_note) on_note(Message(message->begin() + 1, message->end()));
  }
}

}  // namespace

std::uint64_t memory_bound(Kind kind) {
  // A reduced read of any normal photo stays far inside 1 GiB. Processing
  // holds a whole frame of the largest image the pixel limits let through
  // (128 megapixels) in a decoder's own buffers, at up to 4 bytes a sample,
  // beside the pixel cache's memory: 4 GiB. A lower limit that the program
  // was started under holds for its workers too, and is the one named.
  const std::uint64_t bound = kind == Kind::Processing ? 4ull << 30 : 1ull << 30;
  rlimit inherited{};
  if (::getrlimit(RLIMIT_DATA, &inherited) == 0 && inherited.rlim_max != RLIM_INFINITY)
    return std::min<std::uint64_t>(bound, inherited.rlim_max);
  return bound;
}

std::expected<Message, Ended> run(Kind kind, const Message& request, const Answers& answers,
                                  const NoteHandler& on_note) {
  auto& pool = Pool::instance();
  Message sent = request;
  // Whether a cancel was asked, read once a cancel can end the job.
  if (kind == Kind::Processing) sent.push_back(CANCEL_REQUESTED.load() ? "1" : "0");
  // A background request has its whole time bounded; processing takes as
  // long as the image needs, its messages once begun do not.
  const std::chrono::seconds wall_bound(
      kind == Kind::Background ? background_wall_bound.load() : 0);
  Deadline deadline;
  if (kind == Kind::Background)
    deadline.by = Clock::now() + wall_bound;
  else
    deadline.once_begun = kMessageWithin;

  // An idle worker can end between the check that hands it out and the
  // request (killed, or at its idle end): it never saw the request, which
  // goes once more, to the next worker. One that ended after reading it
  // ended on the file.
  for (int attempt = 0;; ++attempt) {
    auto worker = pool.take(kind);
    if (!worker)
      return std::unexpected(Ended{false, "could not start an image worker: " + worker.error()});
    Job job{*worker};
    pool.begin(job);
    auto message = exchange(job.worker, sent, answers, deadline, on_note);
    const bool cancelled = pool.finish(job);
    if (message) {
      if (cancelled)
        end_worker(job.worker);
      else
        pool.give_back(job.worker);
      return std::move(*message);
    }
    if (message.error() == ChannelError::Closed || message.error() == ChannelError::Unread) {
      const int status = end_worker(job.worker);
      if (message.error() == ChannelError::Unread && !cancelled && attempt == 0) continue;
      return std::unexpected(Ended{cancelled, cause_of(status, kind)});
    }
    kill_worker(job.worker);
    return std::unexpected(Ended{cancelled, channel_cause(message.error(), wall_bound)});
  }
}

void cancel_processing_in_flight() { Pool::instance().cancel_in_flight(); }

void end_idle_workers() { Pool::instance().end_idle(); }

void testing::set_background_wall_bound(std::chrono::seconds bound) {
  background_wall_bound.store(bound.count());
}

}  // namespace velto::image::workers
