// A worker that misbehaves, for the tests of what the program accepts from
// its workers: started as the program starts a worker, it answers its first
// request with what VELTO_TEST_FAKE_WORKER names, then waits for its end.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "image_processing/workers/worker_channel.h"

namespace velto::testing {

inline constexpr const char* kFakeWorkerVariable = "VELTO_TEST_FAKE_WORKER";

namespace fake_worker {

inline void put_count(std::string& out, std::uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
inline void put_length(std::string& out, std::uint64_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
inline void put_part(std::string& out, std::string_view part) {
  put_length(out, part.size());
  out.append(part);
}

// What each fake sends: the start of an "ok" answer whose value claims
// 2^40 bytes, or 1.8 GiB (more than a background worker can hold), or
// 100 MiB (more than a JPEG of 64 x 64 pixels can take), or 1000 bytes of
// which 10 come; bytes that are no message; an "ok" answer without its value.
inline std::optional<std::string> bytes_for(std::string_view fake) {
  std::string out;
  if (fake == "huge-length" || fake == "large-length" || fake == "mid-length" ||
      fake == "unfinished") {
    put_count(out, 2);
    put_part(out, "ok");
    const std::uint64_t length = fake == "huge-length"    ? 1ull << 40
                                 : fake == "large-length" ? 1800ull << 20
                                 : fake == "mid-length"   ? 100ull << 20
                                                          : 1000;
    put_length(out, length);
    out.append(10, 'x');
  } else if (fake == "garbage") {
    std::mt19937 random(37);
    for (int i = 0; i < 65536; ++i) out.push_back(static_cast<char>(random()));
  } else if (fake == "wrong-form") {
    put_count(out, 1);
    put_part(out, "ok");
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace fake_worker

// The fake's exit code, when this process was started as a worker while a
// test asked for a fake.
inline std::optional<int> serve_as_fake_worker() {
  const char* fake = std::getenv(kFakeWorkerVariable);
  if (fake == nullptr || std::getenv(image::workers::kKindVariable) == nullptr) return std::nullopt;
  const auto bytes = fake_worker::bytes_for(fake);
  if (!bytes) return 3;
  const int fd = image::workers::kChannelFd;
  for (std::size_t at = 0; at < bytes->size();) {
    const ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
    if (n <= 0) return 0;
    at += static_cast<std::size_t>(n);
  }
  pollfd p{fd, POLLRDHUP, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  return 0;
}

}  // namespace velto::testing
