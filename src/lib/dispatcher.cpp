#include "lib/dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace velto {

namespace {

// Task commands may block their thread for a long time (a picker stays open
// until the user closes it), so the pool is never smaller than four.
asio::thread_pool& task_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

std::mutex in_flight_mutex;
std::condition_variable in_flight_done;
std::size_t in_flight = 0;

// Commands report failures as values; an exception that still escapes one
// (running out of memory, say) must answer the call rather than end the
// process from a worker thread.
Outcome run_handler(const CommandEntry& entry, Call& call) {
  CommandContext context{call.app, call.state, call.unreadable};
  try {
    return entry.handler(call.body, call.name, context);
  } catch (const std::exception& e) {
    return std::unexpected("Command " + call.name + " failed: " + e.what());
  } catch (...) {
    return std::unexpected("Command " + call.name + " failed");
  }
}

void run_entry(const CommandEntry& entry, Call& call) {
  Outcome outcome = run_handler(entry, call);
  if (call.reply) call.reply(std::move(outcome));
}

}  // namespace

bool invoke_handler(Call call) { return invoke_in(command_table(), std::move(call)); }

bool invoke_in(const std::vector<CommandEntry>& table, Call call) {
  auto entry = std::find_if(table.begin(), table.end(),
                            [&](const CommandEntry& e) { return e.name == call.name; });
  if (entry == table.end() || !entry->handler) return false;
  if (entry->mode == Mode::Inline) {
    run_entry(*entry, call);
    return true;
  }
  {
    std::lock_guard lock(in_flight_mutex);
    ++in_flight;
  }
  asio::post(task_pool(), [&entry = *entry, call = std::move(call)]() mutable {
    run_entry(entry, call);
    std::lock_guard lock(in_flight_mutex);
    if (--in_flight == 0) in_flight_done.notify_all();
  });
  return true;
}

void dispatch(Call call) {
  const std::string name = call.name;
  Reply reply = call.reply;
  if (!invoke_handler(std::move(call)) && reply)
    reply(std::unexpected("Command " + name + " not found"));
}

void wait_for_tasks() {
  std::unique_lock lock(in_flight_mutex);
  in_flight_done.wait(lock, [] { return in_flight == 0; });
}

}  // namespace velto
