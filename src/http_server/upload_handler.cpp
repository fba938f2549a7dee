#include "http_server/upload_handler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http_server/upload_records.h"
#include "lib/uuid.h"

namespace velto::http_server {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoBoundaryText = "Invalid `boundary` for `multipart/form-data` request";

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True when the content type is multipart/form-data with a non-empty
// boundary parameter.
bool has_form_boundary(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  if (!same_ignoring_case(trim(content_type.substr(0, semicolon)), "multipart/form-data"))
    return false;
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, semicolon));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !same_ignoring_case(trim(param.substr(0, eq)), "boundary"))
      continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return !value.empty();
  }
  return false;
}

void emit(const AppState& state, std::string_view event, const OJson& payload) {
  if (!state.app_handle) return;
  try {
    state.app_handle->emit(event, payload);
  } catch (...) {
    // The page may be gone; the upload goes on without it.
  }
}

OJson sorted_record(const UploadedFile& file) {
  return OJson{{"file_path", file.file_path},
               {"filename", file.filename},
               {"id", file.id},
               {"upload_time", file.upload_time}};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// One request's walk over the parts of its body. Each part named "file" is
// written to a hidden temporary file as it arrives and renamed to its stored
// name once complete, so memory stays small whatever the upload.
class UploadSession {
 public:
  enum class Verdict { None, TooLarge, Failed, Stopped };

  explicit UploadSession(ServeContext& context) : context_(context) {}

  bool on_part_header(const httplib::MultipartFormData& header) {
    if (!close_part()) return false;
    if (context_.stopping()) return stop();
    if (header.name != "file") return true;
    begin_file_part(header.filename);
    if (!context_.while_serving([&] { announce_start(); })) return stop();
    return true;
  }

  bool on_part_data(const char* data, std::size_t size) {
    body_bytes_ += size;
    if (body_bytes_ > kBodyLimit) return false;  // the body is cut: the part fails
    if (context_.stopping()) return stop();
    if (!part_) return true;
    part_->size += size;
    if (part_->size > kPartLimit) {
      // Too large to keep; go on counting to learn whether the part ends
      // before the body limit does.
      if (part_->out.is_open()) {
        part_->out.close();
        remove_quietly(part_->temp_path);
      }
    } else if (part_->writable) {
      part_->out.write(data, static_cast<std::streamsize>(size));
      if (!part_->out) part_->writable = false;
    }
    return true;
  }

  // After the reader is done: `complete` when the body ended well-formed.
  void finish(bool complete) {
    if (complete && verdict_ == Verdict::None) close_part();
    discard_part();
  }

  void answer(httplib::Response& response) const {
    switch (verdict_) {
      case Verdict::TooLarge:
        response.status = 413;
        return;
      case Verdict::Failed:
        response.status = 500;
        return;
      case Verdict::Stopped:
        response.status = 503;
        return;
      case Verdict::None:
        break;
    }
    if (stored_.empty()) {
      response.status = 400;
      return;
    }
    OJson files = OJson::array();
    for (const auto& file : stored_) files.push_back(sorted_record(file));
    const OJson reply{
        {"file_count", static_cast<std::int32_t>(stored_.size())},
        {"files", std::move(files)},
        {"message", "Successfully uploaded " + std::to_string(stored_.size()) + " file(s)"},
        {"success", true}};
    response.status = 200;
    response.set_content(dump_json(reply), "application/json");
  }

 private:
  struct FilePart {
    std::string id;
    std::string filename;
    fs::path temp_path;
    fs::path stored_path;
    std::string file_path;  // stored_path as text
    std::ofstream out;
    bool writable = false;
    std::size_t size = 0;
  };

  bool stop() {
    verdict_ = Verdict::Stopped;
    return false;
  }

  void begin_file_part(const std::string& declared_name) {
    const fs::path& dir = context_.state().upload_dir;
    part_.emplace();
    part_->id = random_uuid();
    part_->filename = declared_name.empty() ? "unknown" : valid_utf8(declared_name);
    const std::string ext = stored_extension(declared_name.empty() ? "unknown" : declared_name);
    part_->stored_path = dir / (part_->id + "." + ext);
    part_->temp_path = dir / ("." + part_->id + ".part");
    part_->file_path = valid_utf8(part_->stored_path.string());
    std::error_code ec;
    fs::create_directories(dir, ec);
    part_->out.open(part_->temp_path, std::ios::binary | std::ios::trunc);
    part_->writable = part_->out.is_open();
  }

  void announce_start() const {
    emit(context_.state(), "file-upload-started",
         OJson{{"file_id", part_->id},
               {"file_path", part_->file_path},
               {"filename", part_->filename},
               {"start_time", utc_timestamp_now()}});
  }

  // Stores the part that has just ended. False when the request ends here.
  bool close_part() {
    if (!part_) return true;
    FilePart part = std::move(*part_);
    part_.reset();
    if (part.out.is_open()) {
      part.out.close();
      if (part.out.fail()) part.writable = false;
    }
    if (part.size == 0) {
      remove_quietly(part.temp_path);
      return true;
    }
    if (part.size > kPartLimit) {
      remove_quietly(part.temp_path);
      verdict_ = Verdict::TooLarge;
      return false;
    }
    // A NUL would cut the name short where the system reads it.
    if (!part.writable || part.stored_path.native().find('\0') != std::string::npos) {
      remove_quietly(part.temp_path);
      verdict_ = Verdict::Failed;
      return false;
    }
    bool stored = false;
    const bool serving = context_.while_serving([&] { stored = store(part); });
    if (!serving) {
      remove_quietly(part.temp_path);
      verdict_ = Verdict::Stopped;
      return false;
    }
    if (!stored) verdict_ = Verdict::Failed;
    return stored;
  }

  bool store(const FilePart& part) {
    std::error_code ec;
    fs::rename(part.temp_path, part.stored_path, ec);
    if (ec) {
      remove_quietly(part.temp_path);
      return false;
    }
    UploadedFile record{part.id, part.filename, part.file_path, utc_timestamp_now()};
    {
      UploadedFiles& files = *context_.state().uploaded_files;
      std::lock_guard lock(files.mutex);
      files.by_id.emplace(record.id, record);
    }
    stored_.push_back(record);
    emit(context_.state(), "file-uploaded",
         OJson{{"file_id", record.id},
               {"file_path", record.file_path},
               {"filename", record.filename},
               {"upload_time", utc_timestamp_now()}});
    return true;
  }

  // A part whose data did not arrive whole leaves nothing behind.
  void discard_part() {
    if (!part_) return;
    if (part_->out.is_open()) part_->out.close();
    remove_quietly(part_->temp_path);
    part_.reset();
  }

  ServeContext& context_;
  std::optional<FilePart> part_;  // the "file" part being received
  std::vector<UploadedFile> stored_;
  std::size_t body_bytes_ = 0;
  Verdict verdict_ = Verdict::None;
};

}  // namespace

void handle_upload(ServeContext& context, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader& reader) {
  // The library's reader takes a form only in the lower-case spelling.
  if (!request.is_multipart_form_data() ||
      !has_form_boundary(request.get_header_value("Content-Type"))) {
    response.status = 400;
    response.set_content(kNoBoundaryText, "text/plain; charset=utf-8");
    response.set_header("Connection", "close");  // the body stays unread
    return;
  }
  UploadSession session(context);
  const bool complete = reader(
      [&](const httplib::MultipartFormData& header) { return session.on_part_header(header); },
      [&](const char* data, std::size_t size) { return session.on_part_data(data, size); });
  session.finish(complete);
  session.answer(response);
  if (!complete) response.set_header("Connection", "close");
}

}  // namespace velto::http_server
