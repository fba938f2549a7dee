// The per-image pipeline: read, prepare, strip, resize, watermark, name,
// check the folder, pick a free name, encode and write.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include "image_processing/animation_writer.h"
#include "image_processing/colour.h"
#include "image_processing/heif_writer.h"
#include "image_processing/image_processing.h"
#include "image_processing/metadata.h"
#include "image_processing/naming.h"
#include "image_processing/steps.h"
#include "image_processing/workers/in_process.h"
#include "image_processing/workers/worker_requests.h"
#include "image_processing/workers/workers.h"

namespace velto::image {

namespace fs = std::filesystem;

namespace {

bool cancelled() { return CANCEL_REQUESTED.load(std::memory_order_relaxed); }

// Whether the progress check below has stopped a call on the image. A
// stopped encoder hands back what it had written so far, a cut file that must
// not be saved.
struct CancelWatch {
  std::atomic<bool> stopped{false};
};

// ImageMagick asks this between rows of a read, resize or encode, on any of
// its threads: a cancel stops the running call, not only the next step.
MagickBooleanType unless_cancelled(const char*, MagickOffsetType, MagickSizeType, void* watch) {
  if (!cancelled()) return MagickTrue;
  static_cast<CancelWatch*>(watch)->stopped.store(true, std::memory_order_relaxed);
  return MagickFalse;
}

// A path containing NUL names nothing the system can reach.
bool exists_at(const std::string& path) {
  std::error_code ec;
  return !has_nul(path) && fs::exists(path, ec);
}

std::string output_folder_problem(const std::string& folder) {
  if (folder.empty()) return "Output folder is not set. Please configure it in Settings.";
  std::error_code ec;
  if (!exists_at(folder))
    return "Output folder does not exist. Please set a valid output folder in Settings.";
  if (!fs::is_directory(folder, ec))
    return "Output folder path is not a directory. Please set a valid folder path in Settings.";
  return {};
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "{stem}_{n}.{ext}" beside `path`, in the folder the path itself names.
std::string numbered(const std::string& path, std::uint64_t n) {
  const std::string stem = path_stem(path).value_or("");
  const std::string ext = path_extension(path).value_or("");
  return join(parent_of(path), stem + "_" + std::to_string(n) + "." + ext);
}

// TIFF's level: 0 stores the pixels as they are, whatever the source was
// compressed with; any other level compresses without loss, with Deflate
// at the zlib level that ImageMagick takes as the quality / 10 (at most 9).
// Levels 1 to 9 would give zlib's level 0, which stores without
// compressing: they take zlib's level 1.
MagickBooleanType set_tiff_compression(MagickWand* wand, unsigned level) {
  if (level == 0) return MagickSetCompression(wand, NoCompression);
  if (MagickSetCompression(wand, ZipCompression) == MagickFalse) return MagickFalse;
  return magick::set_compression_quality(wand, std::max(level, 10u));
}

// The compression ratio of a JPEG 2000 quality below 100: 48:1 at 0, halved
// every 25 steps (12:1 at 50, about 3:1 at 99), about the ratios that JPEG
// reaches at the same quality on a photo.
double jpeg2000_ratio(unsigned quality) {
  return 48.0 * std::exp2(-static_cast<double>(quality) / 25.0);
}

// JPEG 2000's quality 100 is lossless; below, the picture gets a share of
// the bytes by the ratio above. ImageMagick would take the quality for the
// picture's target PSNR in decibels, which at 30 or less leaves it blank, and
// only at 0 or 100 for no target, which a ratio needs.
MagickBooleanType set_jpeg2000_quality(MagickWand* wand, unsigned quality) {
  if (magick::set_compression_quality(wand, 100) == MagickFalse) return MagickFalse;
  if (quality >= 100) return MagickTrue;
  // In the C locale's form whatever the process's locale, as ImageMagick reads it.
  char ratio[32];
  const auto end = std::to_chars(ratio, ratio + sizeof ratio - 1, jpeg2000_ratio(quality),
                                 std::chars_format::fixed, 3)
                       .ptr;
  *end = '\0';
  return MagickSetOption(wand, "jp2:rate", ratio);
}

// How the output's encoder turns the quality setting into its own.
MagickBooleanType set_encoder_quality(MagickWand* wand, std::string_view magick_name,
                                      unsigned quality) {
  if (magick_name == "TIFF") return set_tiff_compression(wand, quality);
  if (magick_name == "JP2" || magick_name == "J2K" || magick_name == "J2C")
    return set_jpeg2000_quality(wand, quality);
  return magick::set_compression_quality(wand, quality);
}

Step set_output_options(MagickWand* wand, std::string_view magick_name,
                        const ProcessingSettings& s) {
  const std::string format(magick_name);
  if (MagickSetImageFormat(wand, format.c_str()) == MagickFalse)
    return std::unexpected("Failed to set output format: setting the image format to " + format +
                           " failed");
  if (is_quality_format(magick_name) &&
      set_encoder_quality(wand, magick_name, s.output_quality) == MagickFalse)
    return std::unexpected("Failed to set quality: setting the compression quality failed");
  const double dpi = output_resolution(magick_name, s.dpi);
  // Without pixels-per-inch units the resolution would carry no meaning.
  if (MagickSetImageUnits(wand, PixelsPerInchResolution) == MagickFalse ||
      MagickSetImageResolution(wand, dpi, dpi) == MagickFalse)
    return std::unexpected("Failed to set DPI: " + wand_error(wand, "MagickSetImageResolution"));
  return {};
}

// Every frame of a sequence is written with what the first was given: the
// format, compression, quality and resolution are set on the first alone.
// The frames are whole pictures (coalesced), so each clears its area once
// shown: one with transparency must not show the frame before through it.
void spread_output_options(MagickWand* wand) {
  MagickSetIteratorIndex(wand, 0);
  const std::string format = image_format_lower(wand);
  const CompressionType compression = MagickGetImageCompression(wand);
  const std::size_t quality = MagickGetImageCompressionQuality(wand);
  const ResolutionType units = MagickGetImageUnits(wand);
  double x = 0, y = 0;
  MagickGetImageResolution(wand, &x, &y);
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    MagickSetImageFormat(wand, format.c_str());
    MagickSetImageCompression(wand, compression);
    MagickSetImageCompressionQuality(wand, quality);
    MagickSetImageUnits(wand, units);
    MagickSetImageResolution(wand, x, y);
    MagickSetImageDispose(wand, BackgroundDispose);
    MagickSetImageFilename(wand, "");
  }
  MagickSetIteratorIndex(wand, 0);
}

// GIF keeps a pixel either clear or opaque. Deciding which before the
// palette is made keeps the dither from spreading the error of half-clear
// edges (a resize or a watermark makes them) into the clear areas, where it
// would show as specks; a frame without transparency is left alone.
Step clear_or_opaque(MagickWand* frame) {
  if (MagickGetImageAlphaChannel(frame) == MagickFalse) return {};
  if (MagickThresholdImageChannel(frame, AlphaChannel, QuantumRange / 2.0) == MagickFalse)
    return std::unexpected(wand_error(frame, "MagickThresholdImageChannel"));
  return {};
}

// An encoder of ImageMagick 6 that runs out of its pixel cache part-way can
// hand back bytes and report the error only on the wand.
std::optional<std::string> encode_error(MagickWand* wand, std::string_view call) {
  if (MagickGetExceptionType(wand) < ErrorException) return std::nullopt;
  return wand_error(wand, call);
}

std::expected<std::string, std::string> images_blob(MagickWand* wand) {
  spread_output_options(wand);
  // ImageMagick 6's GIF encoder reduces each frame to a palette on its own,
  // at a cost of over half a second a frame whatever its size; one palette
  // made for all frames at once costs that once.
  if (image_format_lower(wand) == "gif") {
    if (auto decided = for_each_frame(wand, clear_or_opaque); !decided)
      return std::unexpected(decided.error());
    if (MagickQuantizeImages(wand, 256, UndefinedColorspace, 0, MagickTrue, MagickFalse) ==
        MagickFalse)
      return std::unexpected(wand_error(wand, "MagickQuantizeImages"));
    if (auto error = encode_error(wand, "MagickQuantizeImages")) return std::unexpected(*error);
  }
  size_t length = 0;
  unsigned char* blob = MagickGetImagesBlob(wand, &length);
  if (blob == nullptr) return std::unexpected(wand_error(wand, "MagickGetImagesBlob"));
  std::string bytes(reinterpret_cast<char*>(blob), length);
  MagickRelinquishMemory(blob);
  if (auto error = encode_error(wand, "MagickGetImagesBlob")) return std::unexpected(*error);
  return bytes;
}

// A failure before the encode that a step let pass would otherwise be taken
// for the encoder's.
std::expected<std::string, std::string> magick_bytes(MagickWand* wand) {
  MagickClearException(wand);
  MagickSetImageFilename(wand, "");
  if (MagickGetNumberImages(wand) > 1) return images_blob(wand);
  auto bytes = image_blob(wand);
  if (!bytes) return bytes;
  if (auto error = encode_error(wand, "MagickGetImageBlob")) return std::unexpected(*error);
  return bytes;
}

// ImageMagick 6's animated WebP encoder writes nothing for frames that carry
// a colour profile, a still for an animation that plays once, gives each
// frame the next one's duration and its canvas the first frame's size:
// libwebp's animation encoder writes the frames instead.
std::expected<std::string, std::string> encoded_bytes(MagickWand* wand,
                                                      std::string_view magick_name,
                                                      std::size_t quality, const KeptMetadata& kept,
                                                      const Timing& timing,
                                                      WebpAnimationStream* early) {
  if (magick_name == "HEIC" || magick_name == "AVIF")
    return encode_heif(wand, magick_name == "AVIF", quality, kept);
  if (magick_name == "WEBP" && MagickGetNumberImages(wand) > 1)
    return encode_webp_animation(wand, quality, timing, early);
  return magick_bytes(wand);
}

// The encoded bytes: every frame, where prepare_for_format kept several for
// a format that holds them, with the metadata the image still holds (after
// a strip, only the colour profile), made to describe the output. The
// image's own file name is cleared first: the encoder would otherwise take
// its format from the input's extension instead of the one set. What an
// animation's encoder wrote is read back: it must show every frame given.
std::expected<std::string, std::string> encode(MagickWand* wand, std::string_view magick_name,
                                               std::size_t quality, WebpAnimationStream* early) {
  describe_output(wand);
  const KeptMetadata kept = kept_metadata(wand);
  const Timing timing = timing_of(wand);
  const std::size_t frames = MagickGetNumberImages(wand);
  auto bytes = encoded_bytes(wand, magick_name, quality, kept, timing, early);
  // SVG without its tracing helper "succeeds" with nothing.
  if (bytes && bytes->empty()) return std::unexpected("the encoder produced no data");
  if (!bytes || magick_name == "HEIC" || magick_name == "AVIF") return bytes;
  auto written = with_metadata(std::move(*bytes), magick_name, kept);
  if (!written || frames < 2) return written;
  if (auto shown = check_written_frames(*written, magick_name, frames, timing); !shown)
    return std::unexpected(shown.error());
  return written;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// A temporary file is named after the program that moves it into place (the
// worker that writes it works for that program), by the program's pid and
// start time: ".velto-{pid}-{start}-{tag}.tmp". A program killed between the
// write and the move leaves it behind; a later run into the folder removes
// it once no running process has that pid and start time.
struct TempOwner {
  pid_t pid = 0;
  unsigned long long start = 0;
};

// The start time of process `pid` in clock ticks after boot, field 22 of its
// stat line; none once it has ended, a zombie included.
std::optional<unsigned long long> start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  rest >> state;
  if (state == 'Z' || state == 'X') return std::nullopt;
  std::string field;
  for (int i = 4; i < 22; ++i) rest >> field;
  unsigned long long start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

const std::string& temp_prefix() {
  static const std::string prefix = [] {
    const pid_t program = workers::program_pid();
    return ".velto-" + std::to_string(program) + "-" +
           std::to_string(start_time_of(program).value_or(0)) + "-";
  }();
  return prefix;
}

// The owner that a temporary file's name gives, or none for another name.
std::optional<TempOwner> temp_owner(std::string_view name) {
  constexpr std::string_view kStart = ".velto-", kEnd = ".tmp";
  if (!name.starts_with(kStart) || !name.ends_with(kEnd)) return std::nullopt;
  const char* at = name.data() + kStart.size();
  const char* const end = name.data() + name.size() - kEnd.size();
  // A number, then `separator` (or the end of the numbers when it is '\0').
  const auto number = [&](auto& value, char separator) {
    const auto [past, ec] = std::from_chars(at, end, value);
    if (ec != std::errc() || past == at) return false;
    at = past;
    if (separator == '\0') return at == end;
    if (at == end || *at != separator) return false;
    ++at;
    return true;
  };
  TempOwner owner;
  unsigned long long tag = 0;
  if (!number(owner.pid, '-') || !number(owner.start, '-') || !number(tag, '\0') || owner.pid <= 0)
    return std::nullopt;
  return owner;
}

struct CloseDirectory {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

// Removes the temporary files in `folder` whose program has ended.
void remove_stale_temporaries(const std::string& folder) {
  // Without the process table no owner can be told to have ended.
  if (!start_time_of(::getpid())) return;
  Directory dir(::opendir(folder.c_str()));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto owner = temp_owner(entry->d_name);
    if (!owner || start_time_of(owner->pid) == owner->start) continue;
    struct stat file {};
    if (::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode))
      ::unlinkat(fd, entry->d_name, 0);
  }
}

// How often one folder is looked through: a run writes many files into it.
constexpr auto kTempSweepEvery = std::chrono::seconds(10);

void sweep_folder_of(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point> swept;
  const std::string folder = parent_of(path);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    auto [at, fresh] = swept.try_emplace(folder, now);
    if (!fresh && now - at->second < kTempSweepEvery) return;
    at->second = now;
  }
  remove_stale_temporaries(folder);
}

class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A new file beside `final_path`, so that moving it into place is a rename.
  // `announce` hears each name before the file is made, so that a process
  // ended in the middle still leaves its temporary file known.
  std::expected<void, std::string> create(const std::string& final_path,
                                          const TempAnnouncer& announce) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
      std::string candidate =
          join(parent_of(final_path), temp_prefix() + std::to_string(tag) + ".tmp");
      if (announce) announce(candidate);
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        path_ = candidate;
        return {};
      }
      if (errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    return std::unexpected(errno_text(EEXIST));
  }
  std::expected<void, std::string> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  // Takes over a file that the image work wrote, to move or remove it.
  void adopt(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies the file at `from` to a new file at `target` created exclusively,
// for a file system that has neither a no-replace rename nor hard links. A
// failed copy removes the new file again. 0 or the errno.
int create_exclusively(const std::string& target, const std::string& from) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    while (!bytes.empty() && error == 0) {
      const ssize_t n = ::write(out, bytes.data(), bytes.size());
      if (n < 0 && errno != EINTR) error = errno;
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (error != 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(target.c_str());
  return error;
}

// Puts the temporary file at `target` unless something is there: 0, EEXIST or
// another errno. NFS and some FUSE mounts refuse RENAME_NOREPLACE with EINVAL;
// a hard link refuses an existing name as well, and an exclusive create is
// the last resort where links are not supported either.
int place_without_replacing(TempFile& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temp.release();
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temp.path().c_str(), target.c_str()) == 0) return 0;  // the temporary goes with `temp`
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  return create_exclusively(target, temp.path());
}

// Moves the written file to `target`: replacing an existing file when asked,
// else never, trying the next "_{n}" beside `base` (the unnumbered output
// path) when another file took the name first.
std::expected<std::string, std::string> move_into_place(TempFile& temp, const std::string& base,
                                                        std::string target, bool overwrite,
                                                        std::uint64_t next_n) {
  if (overwrite) {
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
      return std::unexpected(errno_text(errno));
    temp.release();
    return target;
  }
  for (;;) {
    const int error = place_without_replacing(temp, target);
    if (error == 0) return target;
    if (error != EEXIST) return std::unexpected(errno_text(error));
    target = numbered(base, next_n++);
  }
}

Destination free_destination(const std::string& base, bool overwrite) {
  if (overwrite || !exists_at(base)) return {base, base, 1};
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = numbered(base, n);
    if (!exists_at(candidate)) return {base, candidate, n + 1};
  }
}

std::string save_failure(const std::string& e) { return "Failed to save image: " + e; }

// Encodes the image into a temporary file beside its destination.
std::expected<std::string, std::string> write_temporary(
    MagickWand* wand, std::string_view magick_name, std::size_t quality, const Destination& to,
    const CancelWatch& watch, const TempAnnouncer& announce, WebpAnimationStream* early) {
  if (has_nul(to.path)) return std::unexpected(save_failure("name string contains null byte"));
  auto bytes = encode(wand, magick_name, quality, early);
  // An encode the cancel stopped, whatever it answered, made only a part.
  if (watch.stopped.load()) return std::unexpected(kCancelled);
  if (!bytes) return std::unexpected(save_failure(bytes.error()));
  TempFile temp;
  if (auto made = temp.create(to.path, announce); !made)
    return std::unexpected(save_failure(made.error()));
  if (auto written = temp.write_all(*bytes); !written)
    return std::unexpected(save_failure(written.error()));
  std::string path = temp.path();
  temp.release();
  return path;
}

std::expected<void, std::string> transform_steps(MagickWand* wand, const ProcessingSettings& s,
                                                 const ResizedRead& plan) {
  if (cancelled()) return std::unexpected(kCancelled);
  if (s.remove_exif)
    if (auto done = strip_metadata(wand); !done) return done;
  if (cancelled()) return std::unexpected(kCancelled);
  if (s.resize_enabled && s.resize_width != 0 && s.resize_height != 0)
    if (auto done = apply_resize(wand, s, plan.full_size); !done)
      return std::unexpected("Failed to resize image: " + done.error());
  // After the resize, which gives the same on either side of a conversion
  // and leaves fewer pixels to convert; before the watermark, whose colours
  // are then made for the pixels written.
  if (auto done = colour_for_format(wand, output_format_for(s.output_format).magick_name); !done)
    return done;
  if (cancelled()) return std::unexpected(kCancelled);
  if (s.watermark_enabled)
    if (auto done = apply_watermark(wand, s); !done)
      return std::unexpected("Failed to add watermark: " + done.error());
  if (cancelled()) return std::unexpected(kCancelled);
  return {};
}

// Every step before the encode. A step stopped by the progress check fails;
// the run was cancelled.
std::expected<void, std::string> prepare_and_transform(Wand& wand, const ProcessingSettings& s,
                                                       const ResizedRead& plan) {
  if (auto ready = prepare_for_format(wand, s.output_format); !ready)
    return std::unexpected(ready.error());
  auto done = transform_steps(wand.get(), s, plan);
  if (!done && cancelled()) return std::unexpected(kCancelled);
  return done;
}

// The image with every step before the encode done. The frame readers run
// the steps on each frame as they make it, so that only the frames as they
// are written are held: a long or large animation fits where its decoded
// frames would not. Other files are read whole and then stepped.
std::expected<Wand, std::string> read_transformed(const std::string& path,
                                                  const ProcessingSettings& s, ResizedRead& plan,
                                                  CancelWatch& watch, WebpAnimationStream* early) {
  plan = plan_resized_read(path, s);
  plan.hint.progress = unless_cancelled;
  plan.hint.progress_data = &watch;
  plan.hint.first_frame_only = !holds_frames(s.output_format);
  if (s.resize_enabled && s.resize_width != 0 && s.resize_height != 0)
    plan.hint.stepped_size = [&s](Extent canvas) {
      const Size made = resized_size(
          {static_cast<std::uint32_t>(canvas.width), static_cast<std::uint32_t>(canvas.height)}, s);
      return Extent{made.width, made.height};
    };
  bool stepped = false;
  std::optional<std::string> step_failure;
  plan.hint.frame_step = [&](Wand& frame) -> Step {
    stepped = true;
    auto done = prepare_and_transform(frame, s, plan);
    if (!done) step_failure = done.error();
    if (done && early != nullptr) early->add(frame.get());
    return done;
  };
  auto wand = read_image(path, plan.hint);
  plan.hint.frame_step = nullptr;  // it refers to this call's locals
  if (!wand && step_failure) return std::unexpected(*step_failure);
  if (!wand && cancelled()) return std::unexpected(kCancelled);
  if (!wand)
    return std::unexpected("Failed to open image: " + wand.error() + " (Path: " + path + ")");
  if (!stepped)
    if (auto done = prepare_and_transform(*wand, s, plan); !done)
      return std::unexpected(done.error());
  return wand;
}

}  // namespace

std::expected<RenderedImage, std::string> here::render_image(const std::string& input_path,
                                                             const ProcessingSettings& s,
                                                             std::uint64_t index,
                                                             const TempAnnouncer& announce) {
  ensure_magick();
  if (IMAGEMAGICK_MISSING.load()) return std::unexpected(kMagickMissingText);
  ResizedRead plan;
  CancelWatch watch;  // outlives the wand, whose monitor points at it
  // An animation read frame by frame into WebP is encoded as it is read.
  std::optional<WebpAnimationStream> early;
  if (output_format_for(s.output_format).magick_name == "WEBP" && holds_frames(s.output_format))
    early.emplace(s.output_quality);
  auto wand = read_transformed(input_path, s, plan, watch, early ? &*early : nullptr);
  if (!wand) return std::unexpected(wand.error());
  const OutputName name = output_name(input_path, s, index, naming_now());
  if (auto problem = output_folder_problem(s.output_folder); !problem.empty())
    return std::unexpected(problem);
  const Destination to =
      free_destination(join(s.output_folder, name.file_name), s.overwrite_existing);
  if (auto done = lay_out_frames(wand->get(), name.magick_name); !done)
    return std::unexpected(save_failure(done.error()));
  if (auto done = set_output_options(wand->get(), name.magick_name, s); !done)
    return std::unexpected(done.error());
  if (cancelled()) return std::unexpected(kCancelled);
  auto temp = write_temporary(wand->get(), name.magick_name, s.output_quality, to, watch, announce,
                              early ? &*early : nullptr);
  if (!temp && cancelled()) return std::unexpected(kCancelled);
  if (!temp) return std::unexpected(temp.error());
  return RenderedImage{*temp, to, s.overwrite_existing};
}

std::expected<std::string, std::string> here::place_image(const RenderedImage& image) {
  TempFile temp;  // removed unless it is moved into place
  temp.adopt(image.temp);
  if (cancelled()) return std::unexpected(kCancelled);
  sweep_folder_of(image.to.path);
  auto placed =
      move_into_place(temp, image.to.base, image.to.path, image.overwrite, image.to.next_n);
  if (!placed) return std::unexpected(save_failure(placed.error()));
  return placed;
}

std::expected<std::string, std::string> process_single_image(const std::string& input_path,
                                                             const ProcessingSettings& s,
                                                             std::uint64_t index) {
  auto rendered = here::render_image(input_path, s, index, {});
  if (!rendered) return std::unexpected(rendered.error());
  auto placed = here::place_image(*rendered);
  if (!placed && cancelled()) return std::unexpected(kCancelled);
  return placed;
}

namespace {

ProcessingResult result_of(const std::string& input_path,
                           const std::expected<std::string, std::string>& outcome) {
  if (outcome) return {true, input_path, *outcome, std::nullopt};
  return {false, input_path, "", outcome.error()};
}

}  // namespace

Outcome process_image(CommandContext&, std::string input_path, ProcessingSettings settings,
                      std::optional<std::uint64_t> batch_index) {
  const std::uint64_t index = batch_index ? *batch_index : BATCH_COUNTER.fetch_add(1);
  return write_record(result_of(input_path, process_in_worker(input_path, settings, index)));
}

Outcome process_images_batch(CommandContext& context, std::vector<std::string> input_paths,
                             ProcessingSettings settings) {
  OJson results = OJson::array();
  const std::uint64_t total = input_paths.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const std::string& path = input_paths[i];
    if (context.app) {
      auto name = path_file_name(path);
      BatchProgress progress{i + 1, total, name ? *name : ""};
      context.app->emit("batch-progress", write_record(progress));
    }
    results.push_back(write_record(result_of(path, process_in_worker(path, settings, i))));
  }
  return results;
}

}  // namespace velto::image
