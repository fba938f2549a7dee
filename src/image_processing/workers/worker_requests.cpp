#include "image_processing/workers/worker_requests.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "image_processing/image_processing.h"
#include "image_processing/naming.h"
#include "image_processing/workers/workers.h"

namespace velto::image {

namespace {

using workers::Answers;
using workers::Form;
using workers::Kind;
using workers::Message;

// The most each part of a message can hold. A path the worker made or
// opened is one the kernel took; an error text holds a few of those and the
// library's own words; an encoded image is what a background worker can hold.
constexpr std::uint64_t kPathBytes = PATH_MAX;
constexpr std::uint64_t kTextBytes = 1 << 20;
constexpr std::uint64_t kNumberBytes = 20;    // 2^64 in decimal digits
constexpr std::uint64_t kFormatBytes = 4096;  // ImageMagick's field for a format's name
constexpr std::uint64_t kFlagBytes = 1;
// What the program sends: a path or settings as the page gave them.
constexpr std::uint64_t kRequestBytes = 256ull << 20;

std::string number_text(std::uint64_t value) { return std::to_string(value); }

std::optional<std::uint64_t> number_of(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string settings_text(const ProcessingSettings& settings) {
  return dump_json(write_record(settings));
}

std::optional<ProcessingSettings> settings_of(const std::string& text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto settings = read_record<ProcessingSettings>(value);
  if (!settings) return std::nullopt;
  return *settings;
}

Message info_parts(const ImageInfo& info) {
  return {"ok",
          info.filename,
          info.filepath,
          number_text(info.width),
          number_text(info.height),
          number_text(info.size),
          info.format};
}

std::optional<ImageInfo> info_of(const Message& answer) {
  if (answer.size() != 7) return std::nullopt;
  const auto width = number_of(answer[3]), height = number_of(answer[4]),
             size = number_of(answer[5]);
  if (!width || !height || !size || *width > UINT32_MAX || *height > UINT32_MAX)
    return std::nullopt;
  return ImageInfo{
      answer[1], answer[2], static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height),
      *size,     answer[6]};
}

// A worker's answer: "ok" with the values, or "error" with the text.
template <typename T>
Message answer_of(const std::expected<T, std::string>& outcome, Message ok) {
  if (!outcome) return {"error", outcome.error()};
  return ok;
}

Message error_answer(std::string text) { return {"error", std::move(text)}; }

// A request the worker does not serve: only a fault of the program's own.
const std::string kBadRequest = "the image worker was asked something it does not serve";

const Form kErrorForm{"error", {kTextBytes}};

// An "ok" answer of `parts`, or an error text.
Answers answers_of(std::vector<std::uint64_t> parts) {
  return {{{"ok", std::move(parts)}, kErrorForm}};
}

bool is_error(const Message& answer) { return answer[0] == "error"; }

// The answer's values after "ok", or its error text; an end of the worker
// becomes `prefix` and its cause.
std::expected<Message, std::string> ask(Kind kind, const Message& request, const Answers& answers,
                                        const std::string& prefix,
                                        const workers::NoteHandler& on_note = {}) {
  auto answer = workers::run(kind, request, answers, on_note);
  if (!answer) {
    if (answer.error().cancelled) return std::unexpected(kCancelled);
    return std::unexpected(prefix + answer.error().cause);
  }
  if (is_error(*answer)) return std::unexpected((*answer)[1]);
  return std::move(*answer);
}

// The most a baseline JPEG of `width` x `height` pixels can take, with
// `allowance` bytes for its markers and metadata, within what a background
// worker can hold. Each 8 x 8 block (the image padded to whole 16 x 16
// units) of each of up to four components (CMYK, none subsampled) is at most
// its DC coefficient in 27 bits and 63 AC coefficients in 26 bits each, the
// longest Huffman code and its extra bits, and every byte of that may be
// followed by a stuffed zero: 2 x 1665 / 8 bytes per 64 pixels, under 27
// bytes per pixel.
std::uint64_t jpeg_bound(std::uint64_t width, std::uint64_t height, std::uint64_t allowance) {
  constexpr double kBytesPerPixel = 27;
  const auto padded = [](std::uint64_t side) {
    return 16.0 * std::ceil(static_cast<double>(std::max<std::uint64_t>(side, 1)) / 16);
  };
  const double bytes = padded(width) * padded(height) * kBytesPerPixel + allowance;
  const std::uint64_t most = workers::memory_bound(Kind::Background);
  return bytes < static_cast<double>(most) ? static_cast<std::uint64_t>(bytes) : most;
}

// Room for a JPEG's markers and tables, beside the pixels: a thumbnail keeps
// no metadata. A preview keeps the image's (an ICC profile, EXIF, XMP), which
// can run to megabytes.
constexpr std::uint64_t kJpegMarkerBytes = 64 << 10;
constexpr std::uint64_t kJpegMetadataBytes = 64ull << 20;

// The encoded image a thumbnail or a preview answers, of at most `bound` bytes.
std::expected<std::string, std::string> image_bytes(Kind kind, const Message& request,
                                                    std::uint64_t bound,
                                                    const std::string& prefix) {
  auto answer = ask(kind, request, answers_of({bound}), prefix);
  if (!answer) return std::unexpected(answer.error());
  return std::move((*answer)[1]);
}

// The library's environment is the program's: without it no worker is asked.
bool magick_missing() { return magick_environment_missing(); }

// The worker's side of "process": the notes carry the temporary file's name.
Message serve_process(const Message& r, const std::function<void(const Message&)>& note) {
  if (r.size() != 5) return error_answer(kBadRequest);
  const auto settings = settings_of(r[2]);
  const auto index = number_of(r[3]);
  if (!settings || !index) return error_answer(kBadRequest);
  // A cancel asked before the request came is seen at the first check; one
  // asked later ends this process.
  CANCEL_REQUESTED.store(r[4] == "1");
  auto rendered = here::render_image(r[1], *settings, *index, [&](const std::string& temp) {
    note({"temp", temp});
  });
  if (!rendered) return error_answer(rendered.error());
  return {"ok",
          rendered->temp,
          rendered->to.base,
          rendered->to.path,
          number_text(rendered->to.next_n),
          rendered->overwrite ? "1" : "0"};
}

}  // namespace

std::expected<ImageInfo, std::string> image_info_in_worker(const std::string& path, bool metadata) {
  if (magick_missing()) return std::unexpected(kMagickMissingText);
  const std::string prefix = "Failed to read image '" + display_name(path) + "': ";
  // The name and path are those of the request.
  const std::uint64_t path_bytes = std::max<std::uint64_t>(path.size(), 16);
  Answers answers =
      answers_of({path_bytes, path_bytes, kNumberBytes, kNumberBytes, kNumberBytes, kFormatBytes});
  answers.accept = [](const Message& answer) {
    return is_error(answer) || info_of(answer).has_value();
  };
  auto answer = ask(Kind::Background, {metadata ? "metadata" : "info", path}, answers, prefix);
  if (!answer) return std::unexpected(answer.error());
  return *info_of(*answer);
}

std::expected<std::string, std::string> thumbnail_in_worker(const std::string& path,
                                                            std::uint64_t max) {
  if (magick_missing()) return std::unexpected(kMagickMissingText);
  // The longer side becomes `max`.
  return image_bytes(Kind::Background, {"thumbnail", path, number_text(max)},
                     jpeg_bound(max, max, kJpegMarkerBytes), "Failed to generate thumbnail: ");
}

std::expected<std::string, std::string> preview_in_worker(const std::string& path,
                                                          const ProcessingSettings& settings) {
  if (magick_missing()) return std::unexpected(kMagickMissingText);
  // A resize gives at most the box; without one the picture keeps its own
  // size, which only the worker reads.
  const bool resized =
      settings.resize_enabled && settings.resize_width != 0 && settings.resize_height != 0;
  const std::uint64_t bound =
      resized ? jpeg_bound(settings.resize_width, settings.resize_height, kJpegMetadataBytes)
              : workers::memory_bound(Kind::Background);
  return image_bytes(Kind::Background, {"preview", path, settings_text(settings)}, bound,
                     "Failed to generate preview: ");
}

std::expected<std::string, std::string> process_in_worker(const std::string& path,
                                                          const ProcessingSettings& settings,
                                                          std::uint64_t index) {
  if (magick_missing()) return std::unexpected(kMagickMissingText);
  // Whatever the worker announced and did not hand over is removed here: a
  // worker ended in the middle of its write cannot remove it itself.
  std::vector<std::string> temps;
  const auto forget_temps = [&] {
    for (const auto& temp : temps) ::unlink(temp.c_str());
  };
  Answers answers = answers_of({kPathBytes, kPathBytes, kPathBytes, kNumberBytes, kFlagBytes});
  answers.forms.push_back({workers::kNote, {4, kPathBytes}});
  // The file handed over is one announced before it was made.
  answers.accept = [&](const Message& answer) {
    if (answer[0] == workers::kNote) return answer[1] == "temp";
    return is_error(answer) || (std::ranges::find(temps, answer[1]) != temps.end() &&
                                number_of(answer[4]) && (answer[5] == "0" || answer[5] == "1"));
  };
  auto answer =
      ask(Kind::Processing, {"process", path, settings_text(settings), number_text(index)}, answers,
          "Failed to process image: ", [&](const Message& note) { temps.push_back(note[1]); });
  if (!answer) {
    forget_temps();
    return std::unexpected(answer.error());
  }
  RenderedImage rendered{
      (*answer)[1], {(*answer)[2], (*answer)[3], *number_of((*answer)[4])}, (*answer)[5] == "1"};
  std::erase(temps, rendered.temp);
  forget_temps();
  return here::place_image(rendered);
}

const workers::Forms& workers::request_forms() {
  static const Forms forms = {
      {"info", {kRequestBytes}},
      {"metadata", {kRequestBytes}},
      {"thumbnail", {kRequestBytes, kNumberBytes}},
      {"preview", {kRequestBytes, kRequestBytes}},
      {"process", {kRequestBytes, kRequestBytes, kNumberBytes, kFlagBytes}},
  };
  return forms;
}

Message workers::serve_request(const Message& r, const std::function<void(const Message&)>& note) {
  if (r.empty()) return error_answer(kBadRequest);
  const std::string& verb = r[0];
  if ((verb == "info" || verb == "metadata") && r.size() == 2) {
    auto info = verb == "info" ? here::file_info(r[1]) : here::file_metadata(r[1]);
    if (!info) return error_answer(info.error());
    // The record's own fields, so that a path that is not UTF-8 stays whole.
    return info_parts(*info);
  }
  if (verb == "thumbnail" && r.size() == 3) {
    const auto max = number_of(r[2]);
    if (!max) return error_answer(kBadRequest);
    auto bytes = here::thumbnail_jpeg(r[1], *max);
    return answer_of(bytes, {"ok", bytes ? *bytes : ""});
  }
  if (verb == "preview" && r.size() == 3) {
    const auto settings = settings_of(r[2]);
    if (!settings) return error_answer(kBadRequest);
    auto bytes = here::preview_jpeg(r[1], *settings);
    return answer_of(bytes, {"ok", bytes ? *bytes : ""});
  }
  if (verb == "process") return serve_process(r, note);
  return error_answer(kBadRequest);
}

}  // namespace velto::image
