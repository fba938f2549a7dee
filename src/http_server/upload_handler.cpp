#include "http_server/upload_handler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "http_server/fd.h"
#include "http_server/multipart.h"
#include "http_server/upload_records.h"
#include "lib/uuid.h"

namespace velto::http_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoBoundaryText = "Invalid `boundary` for `multipart/form-data` request";

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The part file is created locked: the lock, released when the writer closes
// the file or dies, tells a later start which part files are abandoned.
Fd create_part_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd && ::flock(fd.get(), LOCK_EX) != 0) fd.reset();
  return fd;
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

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// One request's walk over the parts of its body.
class UploadRequest::Session final : public MultipartSink {
 public:
  Session(ServeContext& context, const std::string& boundary)
      : context_(context), reader_(boundary, *this) {}
  ~Session() override { discard_part(); }

  bool take(std::string_view bytes) {
    const std::size_t start = body_bytes_;
    body_bytes_ += bytes.size();
    if (!reading_ended_) {
      const std::size_t room = kBodyLimit - std::min(start, kBodyLimit);
      const bool cut = bytes.size() > room;
      if (cut) bytes = bytes.substr(0, room);
      cut_ = cut_ || cut;
      if (!reader_.feed(bytes) || cut) end_reading();
      if (reading_ended_ || (part_ && part_->size > kPartLimit)) answer_known_at(start);
    }
    return !answer_known_at_ || body_bytes_ - *answer_known_at_ <= kOverrunMargin;
  }

  Reply finish() {
    cut_short_ = part_.has_value();
    end_reading();  // a part still open did not arrive whole
    return answer();
  }

  bool part_begin(const PartHead& head) override {
    if (context_.stopping()) return stop();
    if (head.name != "file") return true;
    saw_file_part_ = true;
    begin_file_part(head.filename.value_or(""));
    if (!context_.while_serving([&] { announce_start(); })) return stop();
    return true;
  }

  bool part_data(std::string_view data) override {
    if (context_.stopping()) return stop();
    if (!part_) return true;
    part_->size += data.size();
    if (part_->size > kPartLimit) {
      // Too large to keep; reading goes on to learn whether the part ends
      // before the body limit does.
      if (part_->out) {
        part_->out.reset();
        remove_quietly(part_->temp_path);
      }
    } else if (part_->writable && !write_all(part_->out.get(), data)) {
      part_->writable = false;
    }
    return true;
  }

  bool part_end() override { return close_part(); }

 private:
  enum class Verdict { None, TooLarge, Failed, Stopped };

  struct FilePart {
    std::string id;
    std::string filename;
    fs::path temp_path;
    fs::path stored_path;
    std::string file_path;  // stored_path as text
    Fd out;
    bool writable = false;
    std::size_t size = 0;
  };

  bool stop() {
    verdict_ = Verdict::Stopped;
    return false;
  }

  void end_reading() {
    reading_ended_ = true;
    discard_part();
  }

  // Counted from the start of the piece of body in which it became known.
  void answer_known_at(std::size_t offset) {
    if (!answer_known_at_) answer_known_at_ = offset;
  }

  void begin_file_part(const std::string& declared_name) {
    const fs::path& dir = context_.state().upload_dir;
    part_.emplace();
    part_->id = random_uuid();
    part_->filename = declared_name.empty() ? "unknown" : valid_utf8(declared_name);
    // Made valid the way the announced path is, so that both name one file.
    const std::string ext =
        valid_utf8(stored_extension(declared_name.empty() ? "unknown" : declared_name));
    part_->stored_path = dir / (part_->id + "." + ext);
    part_->temp_path = dir / ("." + part_->id + ".part");
    part_->file_path = valid_utf8(part_->stored_path.string());
    std::error_code ec;
    fs::create_directories(dir, ec);
    part_->out = create_part_file(part_->temp_path);
    part_->writable = static_cast<bool>(part_->out);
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

  // The part file is renamed while still open and locked, so that no start
  // elsewhere takes it for abandoned.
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

  void discard_part() {
    if (!part_) return;
    part_->out.reset();
    remove_quietly(part_->temp_path);
    part_.reset();
  }

  // Why nothing was stored, for the client.
  std::string nothing_stored_reason() const {
    if (!reader_.malformed().empty()) return "The form cannot be read: " + reader_.malformed();
    if (cut_) return "The request body is larger than 30 MiB (31457280 bytes)";
    if (cut_short_) return "The request body ended before the file in it was whole";
    if (saw_file_part_) return "The file sent is empty";
    return "The form holds no part named \"file\"";
  }

  Reply answer() const {
    switch (verdict_) {
      case Verdict::TooLarge:
        return client_error(413, "The file is larger than 20 MiB (20971520 bytes)");
      case Verdict::Failed:
        return Reply{.status = 500};
      case Verdict::Stopped:
        return Reply{.status = 503};
      case Verdict::None:
        break;
    }
    if (stored_.empty()) return client_error(400, nothing_stored_reason());
    OJson files = OJson::array();
    for (const auto& file : stored_) files.push_back(sorted_record(file));
    const OJson reply{
        {"file_count", static_cast<std::int32_t>(stored_.size())},
        {"files", std::move(files)},
        {"message", "Successfully uploaded " + std::to_string(stored_.size()) + " file(s)"},
        {"success", true}};
    return Reply{.status = 200, .body = dump_json(reply), .content_type = "application/json"};
  }

  ServeContext& context_;
  MultipartReader reader_;
  std::optional<FilePart> part_;  // the "file" part being received
  std::vector<UploadedFile> stored_;
  std::size_t body_bytes_ = 0;  // every byte taken, those dropped too
  std::optional<std::size_t> answer_known_at_;
  bool reading_ended_ = false;
  bool cut_ = false;        // the body passed kBodyLimit
  bool cut_short_ = false;  // the body ended in the middle of a part
  bool saw_file_part_ = false;
  Verdict verdict_ = Verdict::None;
};

std::expected<std::unique_ptr<UploadRequest>, Reply> UploadRequest::begin(
    ServeContext& context, std::string_view content_type) {
  const auto boundary = form_boundary(content_type);
  if (!boundary) return std::unexpected(client_error(400, kNoBoundaryText));
  return std::unique_ptr<UploadRequest>(
      new UploadRequest(std::make_unique<Session>(context, *boundary)));
}

UploadRequest::UploadRequest(std::unique_ptr<Session> session) : session_(std::move(session)) {}

UploadRequest::~UploadRequest() = default;

bool UploadRequest::take(std::string_view bytes) { return session_->take(bytes); }

Reply UploadRequest::finish() { return session_->finish(); }

bool is_part_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  if (name.size() != 1 + 36 + suffix.size() || name.front() != '.' || !name.ends_with(suffix))
    return false;
  const std::string_view id = name.substr(1, 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

void remove_abandoned_part_files(const fs::path& upload_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(upload_dir, ec)) {
    if (!is_part_file_name(entry.path().filename().native())) continue;
    std::error_code status_error;
    if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) continue;
    // A part file whose lock can be taken has no writer any more.
    Fd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) remove_quietly(entry.path());
  }
}

}  // namespace velto::http_server
