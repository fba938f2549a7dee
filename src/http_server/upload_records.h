// Records, names and times of received files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http_server/app_state.h"
#include "lib/record.h"

namespace velto {

template <>
struct RecordSpec<http_server::UploadedFile> {
  static constexpr std::string_view name = "UploadedFile";
  static constexpr auto fields =
      std::tuple{field("id", &http_server::UploadedFile::id),
                 field("filename", &http_server::UploadedFile::filename),
                 field("file_path", &http_server::UploadedFile::file_path),
                 field("upload_time", &http_server::UploadedFile::upload_time)};
};

}  // namespace velto

namespace velto::http_server {

// Now as RFC 3339 UTC text with a Z, its fraction in 3, 6 or 9 digits and
// left out when it is zero.
std::string utc_timestamp_now();

// The extension a stored upload keeps: the text after the last '.' of the
// declared name's last component ('/' and '\' both separate), unchanged but
// for invalid UTF-8, which is replaced; "jpg" when there is none, the name is
// a single leading dot, or the extension could not be part of a file name
// (it holds a NUL, or is too long beside the stored name's id).
std::string stored_extension(std::string_view declared_name);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& text);

// 128 random bits from the operating system, as 32 hexadecimal digits.
std::string new_access_token();

// Compares without an early exit, so the time taken does not tell how much
// of a guess was right.
bool same_token(std::string_view given, std::string_view expected);

// A copy of every record of the map, in the map's order.
std::vector<UploadedFile> copy_records(UploadedFiles& files);

}  // namespace velto::http_server
