#include "http_server/upload_records.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

namespace velto::http_server {

namespace {

constexpr const char* kDefaultExtension = "jpg";
// What is left of a name of NAME_MAX bytes beside "{id}." (a UUID's 36
// characters and the dot).
constexpr std::size_t kExtensionBytes = NAME_MAX - 37;

}  // namespace

std::string utc_timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = floor<seconds>(now);
  const long long nanos = duration_cast<nanoseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  if (nanos % 1'000'000 == 0 && nanos != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%03lld", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%06lld", nanos / 1'000);
  else if (nanos != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%09lld", nanos);
  return std::string(text, n) + "Z";
}

std::string stored_extension(std::string_view declared_name) {
  // A trailing separator names the component before it.
  while (!declared_name.empty() && (declared_name.back() == '/' || declared_name.back() == '\\'))
    declared_name.remove_suffix(1);
  const auto slash = declared_name.find_last_of("/\\");
  std::string_view last =
      slash == std::string_view::npos ? declared_name : declared_name.substr(slash + 1);
  if (last == "..") return kDefaultExtension;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefaultExtension;
  // Made valid the way the announced path is, so that both name one file;
  // a replaced byte grows to three.
  std::string extension = valid_utf8(std::string(last.substr(dot + 1)));
  // The system cuts a name at a NUL, and refuses a name over NAME_MAX bytes:
  // such an extension would name no file, or another one.
  if (extension.find('\0') != std::string::npos || extension.size() > kExtensionBytes)
    return kDefaultExtension;
  return extension;
}

std::string valid_utf8(const std::string& text) {
  return Json::parse(dump_json(Json(text))).get<std::string>();
}

std::string new_access_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::vector<UploadedFile> copy_records(UploadedFiles& files) {
  std::lock_guard lock(files.mutex);
  std::vector<UploadedFile> out;
  out.reserve(files.by_id.size());
  for (const auto& [id, record] : files.by_id) out.push_back(record);
  return out;
}

}  // namespace velto::http_server
