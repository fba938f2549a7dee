/*
 * Reads an animated WebP into a wand through libwebp's animation decoder, which composites each
 * frame onto the full canvas as straight RGBA. The header's canvas is checked against the size
 * limits before any decoder exists, and the frame count and total area before any frame is
 * decoded. Each composited frame then goes to a FrameCollector with a duration worked out from its
 * end timestamp. The file's ICC, EXIF and XMP chunks become profiles on the collected frames.
 */
#include "image_processing/foreign/webp_reader.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "image_processing/foreign/frames.h"

namespace velto::image::foreign {

namespace {

struct DecoderRelease {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
using AnimDecoder = std::unique_ptr<WebPAnimDecoder, DecoderRelease>;

// The chunk `fourcc` of the file, or "" when it has none.
std::string chunk(const WebPDemuxer* demux, const char* fourcc) {
  WebPChunkIterator it;
  // Index 1 asks for the first chunk of that fourcc; the bytes are copied out before the iterator
  // is released.
  if (!WebPDemuxGetChunk(demux, fourcc, 1, &it)) return {};
  std::string bytes(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return bytes;
}

std::string cut_or_corrupt(std::size_t frame, const std::string& path) {
  return "corrupt image: frame " + std::to_string(frame) +
         " of the WebP animation does not decode `" + path + "'";
}

}  // namespace

bool is_animated_webp(std::string_view head) {
  WebPBitstreamFeatures features{};
  // The size check comes first so that substr(8, 4) stays inside `head`.
  return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP" &&
         WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(),
                         &features) == VP8_STATUS_OK &&
         features.has_animation;
}

std::expected<Wand, std::string> read_webp_animation(const std::string& path,
                                                     const ReadOptions& options) {
  std::ifstream in(path, std::ios::binary);
  // `data` points into `file`, which is declared before `decoder` and so outlives it.
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  const WebPData data{reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
  // The canvas is checked before the decoder allocates it.
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data.bytes, data.size, &features) != VP8_STATUS_OK || features.width <= 0 ||
      features.height <= 0)
    return std::unexpected("corrupt image: the WebP header does not read `" + path + "'");
  const Extent canvas{std::size_t(features.width), std::size_t(features.height)};
  if (auto cause = size_limit_cause(canvas.width, canvas.height, path))
    return std::unexpected(*cause);
  WebPAnimDecoderOptions decoder_options;
  if (!WebPAnimDecoderOptionsInit(&decoder_options))
    return std::unexpected("the WebP animation decoder could not start");
  decoder_options.color_mode = MODE_RGBA;  // not premultiplied
  decoder_options.use_threads = 0;
  // libwebp's demuxer refuses a file cut short, as it does a corrupt one.
  AnimDecoder decoder(WebPAnimDecoderNew(&data, &decoder_options));
  if (!decoder) return std::unexpected(cut_or_corrupt(1, path));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info))
    return std::unexpected(cut_or_corrupt(1, path));
  // One frame's area and the whole animation's: a 100x50 canvas with 10 frames gives 5000 and
  // 50000.
  const std::uint64_t area = std::uint64_t{canvas.width} * canvas.height;
  const PingInfo header{canvas.width,     canvas.height, "webp", UndefinedOrientation,
                        info.frame_count, canvas,        area,   area * info.frame_count};
  if (auto cause = frames_limit_cause(header, options, path)) return std::unexpected(*cause);
  FrameCollector frames(options, "WEBP", {info.canvas_width, info.canvas_height});
  frames.set_loops(info.loop_count);
  const WebPDemuxer* demux = WebPAnimDecoderGetDemuxer(decoder.get());
  frames.set_profile("icc", chunk(demux, "ICCP"));
  frames.set_profile("exif", chunk(demux, "EXIF"));
  frames.set_profile("xmp", chunk(demux, "XMP "));
  // Start time of the frame about to be decoded, so each duration is the gap between end
  // timestamps: ends at 100 and 250 ms give 100 and 150.
  int shown_until = 0;
  // The collector may call the read done early, for instance after the first frame with
  // first_frame_only.
  while (WebPAnimDecoderHasMoreFrames(decoder.get()) && !frames.done()) {
    const std::size_t index = frames.frames();
    if (!frames.may_continue(index, info.frame_count)) return std::unexpected(kReadStopped);
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;  // when the frame ends, in milliseconds
    if (!WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp))
      return std::unexpected(cut_or_corrupt(index + 1, path));
    const int duration = timestamp - shown_until;
    shown_until = timestamp;
    // A timestamp that goes backwards gives a zero duration rather than a negative one.
    if (auto added = frames.add(rgba, {std::size_t(std::max(duration, 0)), 1000}); !added)
      return std::unexpected(added.error());
  }
  // A file that yields no frame at all is reported like a first frame that fails to decode.
  if (frames.frames() == 0) return std::unexpected(cut_or_corrupt(1, path));
  return frames.take();
}

}  // namespace velto::image::foreign
