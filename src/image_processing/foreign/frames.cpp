#include "image_processing/foreign/frames.h"

#include <algorithm>

#include "image_processing/foreign/reduce.h"
#include "image_processing/magick_env.h"

namespace velto::image::foreign {

std::optional<std::string> frames_limit_cause(PingInfo header, const ReadOptions& options,
                                              const std::string& path) {
  const std::uint64_t canvas = std::uint64_t{header.width} * header.height;
  header.largest = {header.width, header.height};
  header.largest_area = canvas;
  // Every frame is the whole canvas once drawn.
  // A GIF's ping stops counting one frame past the limit.
  if (header.format == "gif" && header.frames > kFrameLimit)
    return "frame count exceeds limit (more than " + std::to_string(kFrameLimit) + " frames) `" +
           path + "'";
  // Every frame is the whole canvas once drawn; after a frame step, what the
  // step left is kept beside the canvas being drawn.
  const std::uint64_t frames = std::max<std::size_t>(header.frames, 1);
  Extent kept{header.width, header.height};
  if (options.frame_step && options.stepped_size) kept = options.stepped_size(kept);
  if (options.first_frame_only)
    header.pixels = canvas;
  else if (options.frame_step)
    header.pixels = canvas + frames * kept.width * kept.height;
  else
    header.pixels = canvas * frames;
  return header_limit_cause(header, path);
}

FrameCollector::FrameCollector(const ReadOptions& options, std::string format, Extent canvas)
    : options_(options), format_(std::move(format)), canvas_(canvas) {
  if (options_.progress != nullptr)
    MagickSetProgressMonitor(result_.get(), options_.progress, options_.progress_data);
}

void FrameCollector::set_profile(std::string name, std::string bytes) {
  if (bytes.empty()) return;
  for (auto& [held, value] : profiles_)
    if (held == name) {
      value = std::move(bytes);
      return;
    }
  profiles_.emplace_back(std::move(name), std::move(bytes));
}

bool FrameCollector::may_continue(std::size_t index, std::size_t of) const {
  if (options_.progress == nullptr) return true;
  return options_.progress("Load/Image", static_cast<MagickOffsetType>(index),
                           static_cast<MagickSizeType>(of), options_.progress_data) != MagickFalse;
}

namespace {

bool opaque(const std::uint8_t* rgba, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i)
    if (rgba[i * 4 + 3] != 255) return false;
  return true;
}

}  // namespace

Step FrameCollector::add(const std::uint8_t* rgba, FrameTime time) {
  Wand frame = new_wand();
  // An opaque frame carries no alpha channel, as ImageMagick's own readers
  // give it: a JPEG or a PNG of it stays opaque.
  const bool clear_parts = !opaque(rgba, canvas_.width * canvas_.height);
  const char* map = clear_parts ? "RGBA" : "RGBP";
  // What the resize makes of the frame is made here, from the canvas: only
  // the smaller frame goes into ImageMagick.
  const Extent target = options_.lanczos_size ? options_.lanczos_size(canvas_) : canvas_;
  std::vector<std::uint8_t> reduced;
  if (reduces(canvas_, target)) {
    if (!reducer_) reducer_.emplace(canvas_, target);
    const std::size_t stride = canvas_.width * 4;
    reduced =
        reducer_->run({4, clear_parts, false}, [&](std::size_t y) { return rgba + y * stride; });
    rgba = reduced.data();
  }
  const Extent made = reduced.empty() ? canvas_ : target;
  const std::size_t w = made.width, h = made.height;
  if (MagickConstituteImage(frame.get(), w, h, map, CharPixel, rgba) == MagickFalse)
    return std::unexpected("frame " + std::to_string(frames_ + 1) + ": " +
                           wand_error(frame.get(), "MagickConstituteImage"));
  // Each image asks the check itself, in every step and the encode: a frame
  // made from pixels has no read's settings to take it from.
  if (options_.progress != nullptr)
    MagickSetImageProgressMonitor(frame.get(), options_.progress, options_.progress_data);
  MagickSetImageFormat(frame.get(), format_.c_str());
  MagickSetImageTicksPerSecond(frame.get(), static_cast<ssize_t>(time.ticks_per_second));
  MagickSetImageDelay(frame.get(), time.delay);
  MagickSetImageIterations(frame.get(), loops_);
  // A whole picture: it clears what the one before showed.
  MagickSetImageDispose(frame.get(), BackgroundDispose);
  MagickSetImagePage(frame.get(), w, h, 0, 0);
  for (const auto& [name, bytes] : profiles_)
    MagickSetImageProfile(frame.get(), name.c_str(), bytes.data(), bytes.size());
  if (!comment_.empty()) MagickSetImageProperty(frame.get(), "comment", comment_.c_str());
  comment_.clear();
  if (options_.frame_step)
    if (auto done = options_.frame_step(frame); !done) return done;
  if (MagickAddImage(result_.get(), frame.get()) == MagickFalse)
    return std::unexpected("frame " + std::to_string(frames_ + 1) + ": " +
                           wand_error(result_.get(), "MagickAddImage"));
  ++frames_;
  return {};
}

}  // namespace velto::image::foreign
