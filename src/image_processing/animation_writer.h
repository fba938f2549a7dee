// Sequences written as animations (GIF, WebP, MNG): the frames put on one
// canvas, animated WebP written through libwebp, and what an encoder wrote
// checked against the frames it was given.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image_processing/metadata.h"
#include "image_processing/wand.h"

namespace velto::image {

// How long a page of a document shows in an animation when it has no delay
// of its own, in ImageMagick's ticks of 1/100 s.
inline constexpr std::size_t kPageDelayTicks = 100;

// True for the outputs that show their frames one after another on one
// screen.
bool is_animation_output(std::string_view magick_name);

// For an animation output of several frames: every frame on a clear canvas
// as wide as the widest and as tall as the tallest, at its top-left corner,
// so that each is shown whole and alone. When the source is a document of
// pages rather than an animation, a page without a delay gets
// kPageDelayTicks. Other outputs and single frames are left as they are.
Step lay_out_frames(MagickWand* wand, std::string_view magick_name);

// An animated WebP encoded while its frames are still being made: each
// frame, as the steps leave it, goes to libwebp's animation encoder on a
// thread of its own, so that reading and encoding share the cores. At most
// a few frames wait for the encoder; the reader waits beyond that.
class WebpAnimationStream {
 public:
  explicit WebpAnimationStream(std::size_t quality);
  ~WebpAnimationStream();
  WebpAnimationStream(const WebpAnimationStream&) = delete;
  WebpAnimationStream& operator=(const WebpAnimationStream&) = delete;

  // The wand's current frame, as the encode takes it. A frame of another
  // size than the first, or one the encoder could not take, ends the
  // stream: the encode then starts from the wand.
  void add(MagickWand* frame);

  // The animation of the frames given, when `wand` holds as many on the
  // same canvas, to play as `timing` says; none when the encode must start
  // from the wand.
  std::optional<std::expected<std::string, std::string>> finish(MagickWand* wand,
                                                                const Timing& timing);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every frame of `wand` as one animated WebP through libwebp's animation
// encoder, at `quality` (100: lossless), with the loop count and frame
// durations of `timing`. The bytes hold no metadata yet. What `early`
// encoded of the same frames while they were read is taken where it holds.
std::expected<std::string, std::string> encode_webp_animation(MagickWand* wand, std::size_t quality,
                                                              const Timing& timing,
                                                              WebpAnimationStream* early = nullptr);

// Whether `bytes`, as `magick_name` wrote them, show the `frames` given for
// the durations of `timing`: a GIF holds each frame; a WebP animation shows
// the same timeline, where libwebp may have folded a frame that looks like
// the one before into it. Other formats are not checked.
Step check_written_frames(std::string_view bytes, std::string_view magick_name, std::size_t frames,
                          const Timing& timing);

}  // namespace velto::image
