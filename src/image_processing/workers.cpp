// The program's side of the image workers: starting them, handing out idle
// ones, ending them when idle, killed or crashed, and telling why one ended.
#include "image_processing/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "image_processing/magick_env.h"
#include "image_processing/wand.h"

extern char** environ;

namespace velto::image::workers {

namespace {

using Clock = std::chrono::steady_clock;

// An idle worker ends after this long without a request.
constexpr auto kIdleEnd = std::chrono::seconds(30);

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  Kind kind = Kind::Background;
  Clock::time_point idle_since{};
};

// A request being served, which a cancel can end.
struct Job {
  Worker worker;
  bool cancelled = false;  // under the pool's mutex
};

std::string errno_text(int error) { return std::strerror(error); }

std::string bound_text(std::uint64_t bytes) {
  if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return mib_text(static_cast<double>(bytes));
}

std::string cause_of(int status, Kind kind) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == kMemoryBoundExit)
    return "needs more memory than one image may use (" + bound_text(memory_bound(kind)) + ")";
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

// Waits for a worker that was told to end (its socket closed) or killed;
// one that does not end within a second is killed.
int reap(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < 100; ++waited) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The folders of temporary pixel files that ended workers left behind.
void remove_left_pixel_caches() {
  if (auto root = pixel_cache_root()) remove_abandoned_pixel_caches(*root);
}

int end_worker(Worker& worker) {
  ::close(worker.fd);
  const int status = reap(worker.pid);
  remove_left_pixel_caches();
  return status;
}

std::vector<std::string> worker_environment(Kind kind) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(std::string(kKindVariable) + "=") ||
        text.starts_with(std::string(kParentVariable) + "="))
      continue;
    env.emplace_back(text);
  }
  // OpenMP's idle threads (LibRaw's) would spin, spending the time bound
  // on nothing; a policy the user set is kept.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) env.emplace_back("OMP_WAIT_POLICY=PASSIVE");
  env.push_back(std::string(kKindVariable) + "=" +
                (kind == Kind::Processing ? "processing" : "background"));
  env.push_back(std::string(kParentVariable) + "=" + std::to_string(::getpid()));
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

// The program's own executable, as a worker: the socket as kChannelFd, its
// standard streams on /dev/null (a decoder's messages never reach the
// program's output), every signal at its default and none blocked.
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
  return Worker{pid, sockets[0], kind, {}};
}

// A worker that ended while idle has hung up its socket.
bool hung_up(const Worker& worker) {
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
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(worker);
      if (!reaper_.joinable()) reaper_ = std::thread([this] { end_idle_workers(); });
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
    // A job stays in flight until its thread has finished with the worker,
    // which is only then reaped: the pid cannot have been reused yet.
    for (Job* job : in_flight_) {
      job->cancelled = true;
      ::kill(job->worker.pid, SIGKILL);
    }
  }

 private:
  void end_idle_workers() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, kIdleEnd / 4);
      const auto now = Clock::now();
      std::vector<Worker> expired;
      std::erase_if(idle_, [&](const Worker& w) {
        if (now - w.idle_since < kIdleEnd) return false;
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
  std::thread reaper_;
};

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

std::expected<Message, Ended> run(Kind kind, const Message& request, const NoteHandler& on_note) {
  auto& pool = Pool::instance();
  auto worker = pool.take(kind);
  if (!worker) return std::unexpected(Ended{false, "could not start an image worker: " + worker.error()});
  Job job{*worker};
  pool.begin(job);
  Message sent = request;
  // Whether a cancel was asked, read once a cancel can end the job.
  if (kind == Kind::Processing) sent.push_back(CANCEL_REQUESTED.load() ? "1" : "0");
  if (send_message(worker->fd, sent)) {
    while (auto message = receive_message(worker->fd)) {
      if (!message->empty() && (*message)[0] == kNote) {
        if (on_note) on_note(Message(message->begin() + 1, message->end()));
        continue;
      }
      if (pool.finish(job))
        end_worker(job.worker);
      else
        pool.give_back(job.worker);
      return std::move(*message);
    }
  }
  const bool cancelled = pool.finish(job);
  const int status = end_worker(job.worker);
  return std::unexpected(Ended{cancelled, cause_of(status, kind)});
}

void cancel_processing_in_flight() { Pool::instance().cancel_in_flight(); }

void end_idle_workers() { Pool::instance().end_idle(); }

}  // namespace velto::image::workers
