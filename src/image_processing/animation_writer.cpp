/*
 * Turns a wand of frames into an animation and checks what was written. lay_out_frames pads every
 * frame of an animated output to one canvas at the top-left. WebP animations are encoded with
 * libwebp, either while frames still come in through WebpAnimationStream, whose worker thread
 * encodes from a small queue, or afterwards from the whole wand in encode_webp_animation. finish
 * uses the streamed result only when the stream saw exactly the final wand and timing; otherwise
 * the wand is encoded again. check_written_frames reads GIF and WebP bytes back to confirm their
 * frame count, durations and loops, and the CANCEL_REQUESTED flag is polled during both encodes.
 */
#include "image_processing/animation_writer.h"

#include <gif_lib.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "image_processing/colour.h"
#include "image_processing/magick_env.h"
#include "image_processing/steps.h"

namespace velto::image {

namespace {

using Failure = std::unexpected<std::string>;

// Formats whose frames are moments of one animation. A wand without a format
// is taken as one too, so that its delays stay as they are.
bool is_animation_source(std::string_view format) {
  // Names are matched exactly, so the caller passes the format lowercased.
  static constexpr std::string_view kAnimations[] = {"",    "gif", "gif87", "webp",
                                                     "mng", "jng", "apng"};
  return std::ranges::find(kAnimations, format) != std::end(kAnimations);
}

// Width and height are maximised separately: a 100x40 frame and a 60x80 frame give a 100x80
// canvas, larger than either frame.
Extent largest_frame(MagickWand* wand) {
  Extent canvas;
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse)
    canvas = {std::max(canvas.width, MagickGetImageWidth(wand)),
              std::max(canvas.height, MagickGetImageHeight(wand))};
  // The iterator is put back on the first frame, so later steps start from there.
  MagickSetIteratorIndex(wand, 0);
  return canvas;
}

// Deleters for unique_ptr, so each libwebp object is freed on every return path.
struct AnimEncoderRelease {
  void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};
struct DemuxRelease {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct PictureRelease {
  void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};

// libwebp asks this while it encodes a frame: a cancel stops the frame.
int unless_cancelled(int, const WebPPicture*) {
  // Returning 0 makes libwebp stop the picture, which add_frame then reports as a failed frame.
  return CANCEL_REQUESTED.load(std::memory_order_relaxed) ? 0 : 1;
}

std::string webp_problem(WebPAnimEncoder* encoder, std::string_view what) {
  const char* text = WebPAnimEncoderGetError(encoder);
  // libwebp's own text is appended when it has one; a null or empty text leaves just `what`.
  return std::string(what) + (text != nullptr && *text != '\0' ? std::string(": ") + text : "");
}

// The frame's pixels at the top-left of a clear canvas, as 8-bit RGBA.
Step canvas_pixels(MagickWand* frame, Extent canvas, std::vector<std::uint8_t>& rgba) {
  // The frame must first pass rgb_pixels; its error is passed on before the buffer is touched.
  if (auto rgb = rgb_pixels(frame); !rgb) return Failure(rgb.error());
  // Zero is transparent black, so canvas outside a smaller frame stays clear.
  std::ranges::fill(rgba, 0);
  // Clamped to the canvas, so a larger frame is cropped rather than written past the buffer.
  const std::size_t width = std::min(canvas.width, MagickGetImageWidth(frame));
  const std::size_t height = std::min(canvas.height, MagickGetImageHeight(frame));
  // Rows are exported one at a time because the canvas stride differs from the frame's: a 60-pixel
  // frame on a 100-pixel canvas fills 240 bytes of each 400-byte row.
  for (std::size_t y = 0; y < height; ++y)
    if (MagickExportImagePixels(frame, 0, static_cast<ssize_t>(y), width, 1, "RGBA", CharPixel,
                                rgba.data() + y * canvas.width * 4) == MagickFalse)
      return Failure(wand_error(frame, "MagickExportImagePixels"));
  return {};
}

// What ImageMagick's WebP encoder makes of the quality: lossless at 100.
std::expected<WebPConfig, std::string> frame_config(std::size_t quality) {
  WebPConfig config;
  if (WebPConfigInit(&config) == 0) return Failure("libwebp refused its own settings");
  // Quality above 100 is clamped: 120 encodes lossless at quality 100.
  config.quality = static_cast<float>(std::min<std::size_t>(quality, 100));
  config.lossless = quality >= 100 ? 1 : 0;
  if (WebPValidateConfig(&config) == 0) return Failure("libwebp refused the quality setting");
  return config;
}

Step add_frame(WebPAnimEncoder* encoder, const std::vector<std::uint8_t>& rgba, Extent canvas,
               int timestamp, const WebPConfig& config) {
  WebPPicture picture;
  if (WebPPictureInit(&picture) == 0) return Failure("libwebp refused a picture");
  // The picture lives on the stack; the owner only frees the buffers libwebp allocates for it, on
  // every return.
  std::unique_ptr<WebPPicture, PictureRelease> owner(&picture);
  picture.use_argb = 1;
  picture.width = static_cast<int>(canvas.width);
  picture.height = static_cast<int>(canvas.height);
  picture.progress_hook = unless_cancelled;
  // The stride is the canvas width times four, matching the layout canvas_pixels writes.
  if (WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(canvas.width * 4)) == 0)
    return Failure("could not hand a frame to libwebp (out of memory)");
  // The timestamp is the frame's start in ms; the encoder derives each duration from the next
  // timestamp.
  if (WebPAnimEncoderAdd(encoder, &picture, timestamp, &config) == 0)
    return Failure(webp_problem(encoder, "could not encode a frame"));
  return {};
}

// ANMF durations hold 24 bits; a timeline past what an int holds cannot be
// given to the encoder.
constexpr std::int64_t kLongestTimeline = 0x7fffffff;

// Read cursor for giflib's callback over bytes already in memory.
struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

int read_gif(GifFileType* gif, GifByteType* out, int wanted) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  // Copies at most what remains: a negative request copies nothing, and at the end 0 bytes come
  // back.
  const std::size_t n =
      std::min(static_cast<std::size_t>(std::max(wanted, 0)), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The image descriptors of a GIF, its image data skipped block by block
// without decoding; none when giflib cannot read it to its end.
std::optional<std::size_t> gif_frame_count(std::string_view bytes) {
  GifSource source{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, read_gif, &error));
  if (!gif) return std::nullopt;
  std::size_t frames = 0;
  GifByteType* block = nullptr;
  // Follows a sub-block chain until giflib hands back a null block, its end; any read error fails
  // the count.
  const auto skip_blocks = [&](auto next) {
    while (block != nullptr)
      if (next(gif.get(), &block) == GIF_ERROR) return false;
    return true;
  };
  for (GifRecordType type;;) {
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return frames;
    int code = 0;
    // Extension records, such as graphic controls, are skipped whole and count as no frame.
    if (type == EXTENSION_RECORD_TYPE && (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR ||
                                          !skip_blocks(DGifGetExtensionNext)))
      return std::nullopt;
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    // Counted before its data is skipped, but a truncated image data fails the whole count.
    ++frames;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR ||
        DGifGetCode(gif.get(), &code, &block) == GIF_ERROR || !skip_blocks(DGifGetCodeNext))
      return std::nullopt;
  }
}

std::string frames_text(std::size_t n) {
  // 1 gives "1 frame", 3 gives "3 frames".
  return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

Step gif_shows(std::string_view bytes, std::size_t frames) {
  const auto written = gif_frame_count(bytes);
  if (!written) return Failure("the GIF written cannot be read back");
  if (*written != frames)
    return Failure("the encoder wrote " + frames_text(*written) + " of " + frames_text(frames));
  return {};
}

// libwebp folds a frame that shows no change into the one before, which then
// lasts as long as both; a fold past the longest duration a frame can have
// becomes an extra frame of no change.
Step webp_shows(std::string_view bytes, std::size_t frames, const Timing& timing) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPDemuxer, DemuxRelease> demux(WebPDemux(&data));
  if (!demux) return Failure("the WebP written cannot be read back");
  // Without the animation flag the file holds a still picture, not the frames.
  if ((WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) == 0)
    return Failure("the encoder wrote a still picture for " + frames_text(frames));
  const std::int64_t given =
      std::accumulate(timing.durations_ms.begin(), timing.durations_ms.end(), std::int64_t{0});
  const std::size_t written = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
  std::int64_t shown = 0;
  WebPIterator frame;
  // Frame numbers start at 1; summing every written frame's duration lets folded frames still
  // match the total.
  if (WebPDemuxGetFrame(demux.get(), 1, &frame) != 0) {
    do shown += frame.duration;
    while (WebPDemuxNextFrame(&frame) != 0);
    WebPDemuxReleaseIterator(&frame);
  }
  // One extra frame is allowed per whole 0xffffff ms of the total: 10 frames lasting 40,000,000 ms
  // may be written as up to 12, and the shown total must equal the given one.
  if (written == 0 || written > frames + static_cast<std::size_t>(given / 0xffffff) ||
      shown != given)
    return Failure("the encoder wrote " + frames_text(written) + " lasting " +
                   std::to_string(shown) + " ms for " + frames_text(frames) + " lasting " +
                   std::to_string(given) + " ms");
  // Clamped as new_encoder clamps it, so a larger requested count still matches.
  const std::size_t loops = std::min<std::size_t>(timing.loops, 65535);
  if (WebPDemuxGetI(demux.get(), WEBP_FF_LOOP_COUNT) != loops)
    return Failure("the encoder wrote another loop count than " + std::to_string(loops));
  return {};
}

}  // namespace

bool is_animation_output(std::string_view magick_name) {
  // ImageMagick's uppercase format names.
  return magick_name == "GIF" || magick_name == "WEBP" || magick_name == "MNG";
}

Step lay_out_frames(MagickWand* wand, std::string_view magick_name) {
  // A single frame or a still output format is left as it is.
  if (!is_animation_output(magick_name) || MagickGetNumberImages(wand) < 2) return {};
  MagickSetIteratorIndex(wand, 0);
  // Frames of a non-animation source get, where their delay is zero, kPageDelayTicks hundredths of
  // a second each.
  const bool pages = !is_animation_source(image_format_lower(wand));
  const Extent canvas = largest_frame(wand);
  auto clear = make_color("transparent", "could not lay out the frames: ");
  if (!clear) return Failure(clear.error());
  return for_each_frame(wand, [&](MagickWand* frame) -> Step {
    // Smaller frames are extended at the top-left on a transparent ground, the same placement
    // canvas_pixels uses.
    if (MagickGetImageWidth(frame) != canvas.width ||
        MagickGetImageHeight(frame) != canvas.height) {
      if (MagickSetImageAlphaChannel(frame, ActivateAlphaChannel) == MagickFalse ||
          MagickSetImageBackgroundColor(frame, clear->get()) == MagickFalse ||
          MagickSetImageGravity(frame, NorthWestGravity) == MagickFalse ||
          MagickExtentImage(frame, canvas.width, canvas.height, 0, 0) == MagickFalse)
        return Failure("could not lay out the frames: " + wand_error(frame, "MagickExtentImage"));
    }
    // Every frame's page is reset to the canvas with no offset, so all frames sit at 0,0.
    MagickSetImagePage(frame, canvas.width, canvas.height, 0, 0);
    if (pages && MagickGetImageDelay(frame) == 0) {
      MagickSetImageTicksPerSecond(frame, 100);
      MagickSetImageDelay(frame, kPageDelayTicks);
    }
    return {};
  });
}

namespace {

using AnimEncoder = std::unique_ptr<WebPAnimEncoder, AnimEncoderRelease>;

// libwebp's animation encoder for frames of `canvas`, on a clear ground.
std::expected<AnimEncoder, std::string> new_encoder(Extent canvas, std::size_t loops) {
  WebPAnimEncoderOptions options;
  if (WebPAnimEncoderOptionsInit(&options) == 0)
    return Failure("libwebp refused its own animation settings");
  // In WebP a loop count of 0 repeats forever; larger counts clamp to 65535.
  options.anim_params.loop_count = static_cast<int>(std::min<std::size_t>(loops, 65535));
  options.anim_params.bgcolor = 0x00000000;  // clear, as the frames' canvas is
  AnimEncoder encoder(WebPAnimEncoderNew(static_cast<int>(canvas.width),
                                         static_cast<int>(canvas.height), &options));
  if (!encoder) return Failure("could not start libwebp's animation encoder");
  return encoder;
}

// The animation of the frames the encoder took, the last ending at `end`.
std::expected<std::string, std::string> assembled(WebPAnimEncoder* encoder, std::int64_t end) {
  // A null picture ends the animation; its timestamp sets the last frame's duration, so `end` is
  // the sum of all durations.
  if (WebPAnimEncoderAdd(encoder, nullptr, static_cast<int>(end), nullptr) == 0)
    return Failure(webp_problem(encoder, "could not end the animation"));
  WebPData data;
  WebPDataInit(&data);
  if (WebPAnimEncoderAssemble(encoder, &data) == 0)
    return Failure(webp_problem(encoder, "could not assemble the animation"));
  // Copied out before WebPDataClear frees libwebp's buffer.
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return bytes;
}

}  // namespace

// Shared by the thread calling add and one encoder thread: canvas, config and encoder are set
// before the thread starts and read by it until close; queue, closed and failure are guarded by
// the mutex; given_up is used only by the calling thread.
struct WebpAnimationStream::State {
  // A frame waiting for the encoder, and when it starts.
  struct Frame {
    std::vector<std::uint8_t> rgba;
    int timestamp = 0;
  };
  // push blocks while this many frames wait, bounding memory to a few canvas-sized buffers.
  static constexpr std::size_t kWaiting = 3;

  explicit State(std::size_t quality) : quality(quality) {}

  // Encodes what the reader hands over until it says there is no more.
  void encode_frames() {
    for (;;) {
      std::unique_lock lock(mutex);
      // Wakes for a frame or a close; a closed queue is drained before the loop ends.
      changed.wait(lock, [&] { return !queue.empty() || closed; });
      if (queue.empty()) return;
      Frame frame = std::move(queue.front());
      queue.pop_front();
      // Wakes a push waiting for room.
      changed.notify_all();
      // After a failure frames are still taken off, so push never blocks for good, but they are
      // not encoded.
      if (failure) continue;
      // Encoded without the lock, so push can queue frames meanwhile.
      lock.unlock();
      // Stays the answer if add_frame throws bad_alloc.
      Step done = Failure("could not encode a frame (out of memory)");
      try {
        done = add_frame(encoder.get(), frame.rgba, canvas, frame.timestamp, *config);
      } catch (const std::bad_alloc&) {
      }
      lock.lock();
      if (!done) failure = done.error();
    }
  }

  // The first frame sets the canvas, the loop count and the settings.
  bool begin(MagickWand* frame) {
    canvas = {MagickGetImageWidth(frame), MagickGetImageHeight(frame)};
    // Too large for WebP: the stream gives up, and the encode from the wand reports the size.
    if (canvas.width > WEBP_MAX_DIMENSION || canvas.height > WEBP_MAX_DIMENSION) return false;
    config = frame_config(quality);
    // The first frame's loop count; finish compares it with the timing's.
    loops = MagickGetImageIterations(frame);
    return config.has_value();
  }

  // The encoder starts with the second frame: a single one is no animation
  // and goes to ImageMagick's encoder.
  bool start() {
    auto made = new_encoder(canvas, loops);
    if (!made) return false;
    encoder = std::move(*made);
    thread = std::thread([this] { encode_frames(); });
    return true;
  }

  void push(Frame frame) {
    std::unique_lock lock(mutex);
    // Waits while the queue is full, letting the encoder set the pace.
    changed.wait(lock, [&] { return queue.size() < kWaiting; });
    queue.push_back(std::move(frame));
    changed.notify_all();
  }

  // The encoder drops what is left.
  void give_up() {
    given_up = true;
    std::lock_guard lock(mutex);
    // A failure makes the worker drop any frames still queued.
    if (!failure) failure = "the stream ended";
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
    // Joined only while joinable, so the destructor's close after finish does nothing more.
    if (thread.joinable()) thread.join();
  }

  std::size_t quality;
  std::expected<WebPConfig, std::string> config = Failure("not started");
  Extent canvas;
  std::size_t loops = 0;
  std::vector<int> durations_ms;
  std::int64_t timestamp = 0;
  bool given_up = false;       // the stream ended: the encode starts from the wand
  std::optional<Frame> first;  // until the second comes
  AnimEncoder encoder;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> queue;
  bool closed = false;
  std::optional<std::string> failure;
  std::thread thread;
};

WebpAnimationStream::WebpAnimationStream(std::size_t quality)
    : state_(std::make_unique<State>(quality)) {}

// Joins the worker, so it never outlives the queue and encoder it uses.
WebpAnimationStream::~WebpAnimationStream() { state_->close(); }

void WebpAnimationStream::add(MagickWand* frame) {
  State& s = *state_;
  // Once given up, later frames are ignored and finish answers none.
  if (s.given_up) return;
  // No durations yet means this is the first frame.
  if (s.durations_ms.empty() && !s.begin(frame)) return s.give_up();
  // Every frame must match the first's size; the timeline check comes before the int cast below.
  if (MagickGetImageWidth(frame) != s.canvas.width ||
      MagickGetImageHeight(frame) != s.canvas.height || s.timestamp > kLongestTimeline)
    return s.give_up();
  State::Frame made{std::vector<std::uint8_t>(s.canvas.width * s.canvas.height * 4),
                    static_cast<int>(s.timestamp)};
  if (!canvas_pixels(frame, s.canvas, made.rgba)) return s.give_up();
  s.durations_ms.push_back(frame_duration_ms(frame));
  s.timestamp += s.durations_ms.back();
  // The first frame waits until a second arrives; then the encoder and its thread start and both
  // frames are queued in order.
  if (!s.encoder) {
    if (!s.first) {
      s.first = std::move(made);
      return;
    }
    if (!s.start()) return s.give_up();
    s.push(*std::exchange(s.first, std::nullopt));
  }
  s.push(std::move(made));
}

std::optional<std::expected<std::string, std::string>> WebpAnimationStream::finish(
    MagickWand* wand, const Timing& timing) {
  State& s = *state_;
  s.close();
  // The stream's result stands only if it saw exactly the final wand: its frame count, canvas,
  // loops and durations; any difference means encoding from the wand.
  if (s.given_up || !s.encoder || s.durations_ms.size() != MagickGetNumberImages(wand) ||
      largest_frame(wand) != s.canvas || timing.loops != s.loops ||
      timing.durations_ms != s.durations_ms || s.timestamp > kLongestTimeline)
    return std::nullopt;
  // A stream that matched but failed answers with its failure, not with a second encode.
  if (s.failure) return Failure(*s.failure);
  return assembled(s.encoder.get(), s.timestamp);
}

std::expected<std::string, std::string> encode_webp_animation(MagickWand* wand, std::size_t quality,
                                                              const Timing& timing,
                                                              WebpAnimationStream* early) {
  // None from the stream falls through to the encode from the wand.
  if (early != nullptr)
    if (auto made = early->finish(wand, timing)) return std::move(*made);
  const Extent canvas = largest_frame(wand);
  if (canvas.width > WEBP_MAX_DIMENSION || canvas.height > WEBP_MAX_DIMENSION)
    return Failure("a WebP frame is at most " + std::to_string(WEBP_MAX_DIMENSION) +
                   " pixels a side");
  auto config = frame_config(quality);
  if (!config) return Failure(config.error());
  auto encoder = new_encoder(canvas, timing.loops);
  if (!encoder) return Failure(encoder.error());
  // One buffer serves every frame; canvas_pixels clears it each time.
  std::vector<std::uint8_t> rgba(canvas.width * canvas.height * 4);
  std::int64_t timestamp = 0;
  std::size_t index = 0;
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    if (CANCEL_REQUESTED.load(std::memory_order_relaxed)) return Failure("the encode was stopped");
    if (auto done = canvas_pixels(wand, canvas, rgba); !done) return Failure(done.error());
    if (auto done = add_frame(encoder->get(), rgba, canvas, static_cast<int>(timestamp), *config);
        !done)
      return Failure(done.error());
    // Frames beyond the timing's list last 0 ms.
    timestamp += index < timing.durations_ms.size() ? timing.durations_ms[index] : 0;
    ++index;
    // Checked after each frame, so every timestamp given to libwebp fits an int.
    if (timestamp > kLongestTimeline) return Failure("the animation lasts longer than WebP holds");
  }
  MagickSetIteratorIndex(wand, 0);
  return assembled(encoder->get(), timestamp);
}

Step check_written_frames(std::string_view bytes, std::string_view magick_name, std::size_t frames,
                          const Timing& timing) {
  if (magick_name == "GIF") return gif_shows(bytes, frames);
  // A single WebP frame is a still picture, so only WebP with several frames is checked; other
  // formats pass unchecked.
  if (magick_name == "WEBP" && frames > 1) return webp_shows(bytes, frames, timing);
  return {};
}

}  // namespace velto::image
