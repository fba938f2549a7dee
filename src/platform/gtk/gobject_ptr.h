// Owning holders for GLib objects and values.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velto::platform::gtk {

// Tolerating null lets a holder be reset or built from a failed call with nothing to release.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Frees the error only when one was set, so an empty holder is harmless.
struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Takes a GError out-parameter: `g_call(..., error.out())`.
class ErrorSlot {
 public:
  // The slot must still be null when passed, because GLib will not overwrite an existing error.
  GError** out() { return &error_; }
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }
  explicit operator bool() const { return error_ != nullptr; }
  // Falls back to a fixed text when no error was set or its message is null or empty.
  const char* message() const {
    return error_ && error_->message && *error_->message ? error_->message : "unknown error";
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace velto::platform::gtk
