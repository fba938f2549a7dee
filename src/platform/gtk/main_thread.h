// Every toolkit and web-view call happens on the main thread, the one that
// runs the event loop. Other threads hand work over through these two.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <type_traits>

namespace velto::platform::gtk {

// Runs `work` on the main thread later, in the order of posting.
inline void post_to_main(std::function<void()> work) {
  using Work = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `work` on the main thread and waits for its result; at once when
// already there.
template <class Fn>
auto run_on_main(Fn work) -> std::invoke_result_t<Fn> {
  using Result = std::invoke_result_t<Fn>;
  if (on_main_thread()) return work();
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  post_to_main([done, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<Result>) {
      work();
      done->set_value();
    } else {
      done->set_value(work());
    }
  });
  return result.get();
}

}  // namespace velto::platform::gtk
