// Animations and multi-page files through the pipeline: every frame into a
// format that holds several, as a viewer shows them.
#include <gtest/gtest.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::settings;

using fixtures::Shown;

// The colour shown at (`fx`, `fy`), each a fraction of the width or height.
fixtures::Rgba at(const Shown& f, double fx, double fy) {
  // Fractions map onto pixel indices 0 to width-1 and are truncated: for width 60 and fx 0.3, 0.3
  // × 59 = 17.7 gives column 17, and a fraction of 1 reaches the last column.
  const std::uint8_t* p = f.at(static_cast<std::size_t>(fx * (f.width - 1)),
                               static_cast<std::size_t>(fy * (f.height - 1)));
  // Reads four bytes per pixel as RGBA and scales each channel to the range 0 to 1.
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
}

// Any other file as ImageMagick composes its frames for display.
std::vector<Shown> magick_frames(const std::string& bytes) {
  Wand read = new_wand();
  EXPECT_EQ(MagickReadImageBlob(read.get(), bytes.data(), bytes.size()), MagickTrue);
  // Coalescing gives every frame the full canvas as it looks after the earlier frames' disposal,
  // so the checks see what a viewer shows rather than the stored partial frames.
  Wand shown(MagickCoalesceImages(read.get()));
  std::vector<Shown> frames;
  MagickResetIterator(shown.get());
  while (MagickNextImage(shown.get()) != MagickFalse) {
    // The delay comes back in hundredths of a second, so multiplying by 10 gives milliseconds: a
    // delay of 10 becomes 100 ms.
    Shown f{MagickGetImageWidth(shown.get()),
            MagickGetImageHeight(shown.get()),
            {},
            static_cast<int>(MagickGetImageDelay(shown.get())) * 10};
    f.rgba.resize(f.width * f.height * 4);
    // The buffer sized above holds exactly width × height × 4 bytes, one byte for each RGBA
    // channel.
    MagickExportImagePixels(shown.get(), 0, 0, f.width, f.height, "RGBA", CharPixel, f.rgba.data());
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<Shown> frames_of(const fs::path& path) {
  const std::string bytes = fixtures::read_bytes(path);
  // In a RIFF file, bytes 8 to 11 read "WEBP". The length check ensures those four bytes exist.
  // Such files are played through libwebp, and everything else goes through ImageMagick.
  if (bytes.size() > 12 && bytes.substr(8, 4) == "WEBP")
    return fixtures::libwebp_playback(bytes).frames;
  return magick_frames(bytes);
}

// Three frames of 120 x 80, red, green and blue, shown for 100, 200 and 300
// ms, looping twice.
Wand three_frames(const char* first = "red", const char* second = "lime",
                  const char* third = "blue") {
  Wand wand = new_wand();
  // The delays 10, 20 and 30 become 100, 200 and 300 ms, which the test later expects as 100 ×
  // (frame index + 1).
  int delay = 10;
  for (const char* color : {first, second, third}) {
    Wand frame = fixtures::solid(120, 80, color);
    MagickSetImageDelay(frame.get(), delay);
    // Background disposal clears each frame before the next one is shown.
    MagickSetImageDispose(frame.get(), BackgroundDispose);
    // The iteration count becomes the loop count, 2, which write_webp also sets for its output.
    MagickSetImageIterations(frame.get(), 2);
    MagickAddImage(wand.get(), frame.get());
    delay += 10;
  }
  return wand;
}

fs::path write_sequence(MagickWand* wand, const fs::path& path, const char* format) {
  // Writing starts from the first frame, and the adjoin flag below puts every frame into one file.
  MagickSetFirstIterator(wand);
  // The format prefix chooses the encoder whatever the file's extension is.
  const std::string target = std::string(format) + ":" + path.string();
  EXPECT_EQ(MagickWriteImages(wand, target.c_str(), MagickTrue), MagickTrue);
  return path;
}

// The WebP animation made by libwebp's own encoder from the frames.
fs::path write_webp(MagickWand* wand, const fs::path& path) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  options.anim_params.loop_count = 2;
  // The canvas is fixed at 120 × 80 to match three_frames. The pixel export below assumes frames
  // of that size.
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(120, 80, &options);
  int timestamp = 0;
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    std::vector<std::uint8_t> rgba(120 * 80 * 4);
    MagickExportImagePixels(wand, 0, 0, 120, 80, "RGBA", CharPixel, rgba.data());
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Keeps the picture as ARGB, the form that lossless encoding works in.
    picture.use_argb = 1;
    picture.width = 120;
    picture.height = 80;
    WebPPictureImportRGBA(&picture, rgba.data(), 120 * 4);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    // The timestamp is the frame's start time in ms: 0, 100 and 300 for the three frames.
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    // The next frame starts when this one ends, so this frame's delay in ms is added.
    timestamp += static_cast<int>(MagickGetImageDelay(wand)) * 10;
  }
  // A null frame at the final timestamp (600) ends the last frame, which gives it its 300 ms
  // duration.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  // The assembled bytes belong to `data` until WebPDataClear, so they are written out before being
  // freed.
  WebPAnimEncoderAssemble(encoder, &data);
  fixtures::write_bytes(path,
                        std::string_view(reinterpret_cast<const char*>(data.bytes), data.size));
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return path;
}

using Frames = fixtures::ProcessingTest;

bool near(const fixtures::Rgba& p, double r, double g, double b) {
  // A tolerance of 0.1 on each channel allows for lossy outputs such as JPEG, and alpha above 0.9
  // requires the pixel to be opaque.
  return std::abs(p.r - r) < 0.1 && std::abs(p.g - g) < 0.1 && std::abs(p.b - b) < 0.1 && p.a > 0.9;
}

// Each source into each format that holds frames keeps its three frames in
// their colours at the new size, with the watermark on each and the GIF's
// delays; a format of one picture gets the first.
TEST_F(Frames, EverySourceIntoEveryFormatKeepsItsFrames) {
  Wand frames = three_frames();
  // All three sources come from the same frames, so the expected colours and delays are the same
  // for every source.
  const fs::path gif = write_sequence(frames.get(), in("anim.gif"), "GIF");
  const fs::path webp = write_webp(frames.get(), in("anim.webp"));
  const fs::path tiff = write_sequence(frames.get(), in("pages.tif"), "TIFF");
  struct Case {
    fs::path source;
    const char* format;
    const char* mode;
    std::size_t frames, width, height;
    bool delays;
  };
  // Each case lists its source, output format, resize mode, expected frame count and size, and
  // whether delays are checked. GIF and WebP outputs from GIF or WebP sources are the only ones
  // that check delays.
  const std::vector<Case> cases = {
      {gif, "gif", "fit", 3, 60, 40, true},     {gif, "webp", "fit", 3, 60, 40, true},
      {gif, "tiff", "fit", 3, 60, 40, false},   {gif, "jpg", "fit", 1, 60, 40, false},
      {gif, "gif", "fill", 3, 60, 60, true},    {gif, "webp", "stretch", 3, 50, 60, true},
      {webp, "webp", "fit", 3, 60, 40, true},   {webp, "gif", "fit", 3, 60, 40, true},
      {webp, "png", "fit", 1, 60, 40, false},   {tiff, "tiff", "fit", 3, 60, 40, false},
      {tiff, "tiff", "fill", 3, 60, 60, false}, {tiff, "gif", "fit", 3, 60, 40, false},
      {tiff, "jpg", "fit", 1, 60, 40, false},   {gif, "mng", "fit", 3, 60, 40, false},
  };
  const double colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const auto& c : cases) {
    const std::string what = c.source.filename().string() + " into " + c.format + " by " + c.mode;
    const fs::path written =
        process(c.source, settings(out(), {{"resize_enabled", true},
                                           {"resize_mode", c.mode},
                                           {"resize_width", c.width},
                                           {"resize_height", c.height == 40 ? 60 : c.height},
                                           {"watermark_enabled", true},
                                           {"watermark_text", "W"},
                                           {"watermark_font_size", 16},
                                           {"watermark_opacity", 1},
                                           {"output_format", c.format},
                                           {"overwrite_existing", true}}));
    const std::vector<Shown> shown = frames_of(written);
    ASSERT_EQ(shown.size(), c.frames) << what;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const Shown& f = shown[i];
      EXPECT_EQ(f.width, c.width) << what << ", frame " << i;
      EXPECT_EQ(f.height, c.height) << what << ", frame " << i;
      // The point (0.3, 0.3) lies inside the frame's colour and clear of the watermark at the
      // bottom right.
      const auto middle = at(f, 0.3, 0.3);
      EXPECT_TRUE(near(middle, colours[i][0], colours[i][1], colours[i][2]))
          << what << ", frame " << i << ": " << middle.r << "," << middle.g << "," << middle.b;
      bool white = false;  // the watermark, at the bottom right
      // Scans the right half, from a quarter of the height down, in steps of 2%. No red, green or
      // blue frame has all three channels above 0.7, so such a pixel can only be the white
      // watermark.
      for (double x = 0.5; x < 1 && !white; x += 0.02)
        for (double y = 0.25; y < 1 && !white; y += 0.02) {
          const auto p = at(f, x, y);
          white = std::min({p.r, p.g, p.b}) > 0.7;
        }
      EXPECT_TRUE(white) << what << ", frame " << i << " has no watermark";
      if (c.delays) {
        // The expected delays are 100, 200 and 300 ms, as set in three_frames.
        EXPECT_EQ(f.duration_ms, 100 * static_cast<int>(i + 1)) << what << ", frame " << i;
      }
    }
  }
}

// Frames whose transparent parts clear what the frame before showed keep
// doing so, and the loop count stays.
TEST_F(Frames, ATransparentAnimationShowsAsItsSourceDoes) {
  Wand frames = new_wand();
  // Two frames on a transparent canvas: a red square at the top left, then one at the bottom
  // right.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{60, 40}}) {
    Wand frame = fixtures::solid(120, 80, "transparent");
    Wand square = fixtures::solid(60, 40, "red");
    MagickCompositeImage(frame.get(), square.get(), OverCompositeOp, x, y);
    MagickSetImageDelay(frame.get(), 10);
    // Background disposal clears the first square before the second frame is shown, so the second
    // frame's top left must be transparent.
    MagickSetImageDispose(frame.get(), BackgroundDispose);
    // Three iterations, which the WebP loop count and the reloaded GIF must both keep.
    MagickSetImageIterations(frame.get(), 3);
    MagickAddImage(frames.get(), frame.get());
  }
  const fs::path gif = write_sequence(frames.get(), in("clear.gif"), "GIF");
  for (auto format : {"gif", "webp"}) {
    // Each output is named after the source, so the files read back below are out()/clear.webp and
    // out()/clear.gif.
    const fs::path written = process(gif, settings(out(), {{"output_format", format}}));
    const std::vector<Shown> shown = frames_of(written);
    ASSERT_EQ(shown.size(), 2u) << format;
    EXPECT_GT(at(shown[0], 0.2, 0.2).a, 0.9) << format;
    EXPECT_LT(at(shown[0], 0.8, 0.8).a, 0.1) << format;
    EXPECT_LT(at(shown[1], 0.2, 0.2).a, 0.1) << format << ": the first frame shows through";
    EXPECT_GT(at(shown[1], 0.8, 0.8).a, 0.9) << format;
  }
  const std::string webp = fixtures::read_bytes(out() / "clear.webp");
  // The WebPData points into `webp`'s bytes, so the string must outlive the demuxer.
  const WebPData data{reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  ASSERT_NE(demux, nullptr);
  EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT), 3u);
  WebPDemuxDelete(demux);
  // Reloading the processed GIF shows whether its iteration count came through.
  Wand again = fixtures::load(out() / "clear.gif");
  EXPECT_EQ(MagickGetImageIterations(again.get()), 3u);
}

}  // namespace
}  // namespace velto::image
