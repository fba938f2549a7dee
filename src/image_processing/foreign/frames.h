// What the frame readers (GIF, animated WebP) share: each whole frame, drawn
// on the canvas as a viewer shows it, becomes an image of the wand the read
// gives, after the caller's frame step, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image_processing/foreign/reduce.h"
#include "image_processing/wand.h"

namespace velto::image::foreign {

// How long a frame shows: `delay` ticks of `ticks_per_second`.
struct FrameTime {
  std::size_t delay = 0;
  std::size_t ticks_per_second = 100;
};

// The limit a read of `header`'s frames is over, counting what the read
// holds: one canvas where frames pass a frame step or only the first is
// read, else every frame.
std::optional<std::string> frames_limit_cause(PingInfo header, const ReadOptions& options,
                                              const std::string& path);

class FrameCollector {
 public:
  // `format` is ImageMagick's name of the source's format ("GIF", "WEBP").
  FrameCollector(const ReadOptions& options, std::string format, Extent canvas);

  // The metadata every frame carries.
  void set_loops(std::size_t loops) { loops_ = loops; }
  void set_profile(std::string name, std::string bytes);
  // The comment of the next frame alone.
  void set_comment(std::string text) { comment_ = std::move(text); }

  // Adds the canvas as it shows now: 8-bit RGBA rows of the canvas's width.
  // A failure is the step's or ImageMagick's text.
  Step add(const std::uint8_t* rgba, FrameTime time);

  // True once the reader need make no more frames (only the first was asked).
  bool done() const { return options_.first_frame_only && frames_ > 0; }
  std::size_t frames() const { return frames_; }
  // Asks the read's progress check before frame `index`; false: stop.
  bool may_continue(std::size_t index, std::size_t of) const;

  // The frames, the wand on the first, as every step expects it.
  Wand take() {
    MagickSetIteratorIndex(result_.get(), 0);
    return std::move(result_);
  }

 private:
  const ReadOptions& options_;
  std::string format_;
  Extent canvas_;
  std::size_t loops_ = 0;
  std::vector<std::pair<std::string, std::string>> profiles_;
  std::string comment_;
  std::size_t frames_ = 0;
  std::optional<Reducer> reducer_;  // every frame is the canvas: one set of weights
  Wand result_ = new_wand();
};

// The text of a read that the progress check stopped.
inline constexpr const char* kReadStopped = "the read was stopped";

}  // namespace velto::image::foreign
