// What the encoders of animations write: each frame decoded back (libwebp's
// animation decoder for WebP, ImageMagick's coalescing for GIF and MNG) and
// compared with the source, on files that Pillow and libwebp's tools wrote.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <webp/demux.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image_fixtures.h"
#include "image_processing/animation_writer.h"
#include "image_processing/image_processing.h"
#include "image_processing/steps.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::settings;

struct Shown {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  int duration_ms = 0;
  const std::uint8_t* at(std::size_t x, std::size_t y) const { return &rgba[(y * width + x) * 4]; }
};

// The frames as shown, the loop count (0: for ever) and, for WebP, its ICCP
// chunk.
struct Playback {
  std::vector<Shown> frames;
  std::size_t loops = 0;
  std::string icc;
};

Playback webp_playback(const std::string& bytes) {
  Playback out;
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  EXPECT_NE(decoder, nullptr);
  if (decoder == nullptr) return out;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  out.loops = info.loop_count;
  int before = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    WebPAnimDecoderGetNext(decoder, &pixels, &timestamp);
    Shown f{info.canvas_width, info.canvas_height, {}, timestamp - before};
    f.rgba.assign(pixels, pixels + std::size_t{info.canvas_width} * info.canvas_height * 4);
    out.frames.push_back(std::move(f));
    before = timestamp;
  }
  const WebPDemuxer* demux = WebPAnimDecoderGetDemuxer(decoder);
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk) != 0) {
    out.icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPAnimDecoderDelete(decoder);
  return out;
}

Playback magick_playback(const std::string& bytes) {
  Playback out;
  Wand read = new_wand();
  EXPECT_EQ(MagickReadImageBlob(read.get(), bytes.data(), bytes.size()), MagickTrue);
  out.loops = MagickGetImageIterations(read.get());
  Wand shown(MagickCoalesceImages(read.get()));
  MagickResetIterator(shown.get());
  while (MagickNextImage(shown.get()) != MagickFalse) {
    Shown f{MagickGetImageWidth(shown.get()), MagickGetImageHeight(shown.get()), {}, 0};
    const auto ticks = MagickGetImageTicksPerSecond(shown.get());
    f.duration_ms = static_cast<int>(MagickGetImageDelay(shown.get()) * 1000 /
                                     static_cast<std::size_t>(ticks > 0 ? ticks : 100));
    f.rgba.resize(f.width * f.height * 4);
    MagickExportImagePixels(shown.get(), 0, 0, f.width, f.height, "RGBA", CharPixel, f.rgba.data());
    out.frames.push_back(std::move(f));
  }
  return out;
}

Playback playback(const fs::path& path) {
  const std::string bytes = fixtures::read_bytes(path);
  if (bytes.size() > 12 && bytes.substr(8, 4) == "WEBP") return webp_playback(bytes);
  return magick_playback(bytes);
}

// The source's frames as ImageMagick coalesces them, each fitted into
// `side` x `side` as the resize step does: the reference for what is clear.
std::vector<Shown> fitted_source(const fs::path& path, std::size_t side) {
  Wand read = fixtures::load(path);
  Wand whole(MagickCoalesceImages(read.get()));
  std::vector<Shown> out;
  MagickResetIterator(whole.get());
  while (MagickNextImage(whole.get()) != MagickFalse) {
    const double w = MagickGetImageWidth(whole.get()), h = MagickGetImageHeight(whole.get());
    const double scale = std::min(side / w, side / h);
    MagickResizeImage(whole.get(), static_cast<std::size_t>(std::lround(w * scale)),
                      static_cast<std::size_t>(std::lround(h * scale)), LanczosFilter, 1.0);
    Shown f{MagickGetImageWidth(whole.get()), MagickGetImageHeight(whole.get()), {}, 0};
    f.rgba.resize(f.width * f.height * 4);
    MagickExportImagePixels(whole.get(), 0, 0, f.width, f.height, "RGBA", CharPixel, f.rgba.data());
    out.push_back(std::move(f));
  }
  return out;
}

// A Python program run by Debian's own interpreter, which has Pillow
// (python3-pil), with the folder to write in as its argument.
void run_pillow(const fs::path& folder, const std::string& program) {
  const fs::path script = folder / "make.py";
  fixtures::write_bytes(script,
                        "from PIL import Image, ImageDraw, ImageCms\nimport sys, os\n"
                        "os.chdir(sys.argv[1])\n" +
                            program);
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + folder.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "Pillow (python3-pil) could not make the fixture";
}

// A transparent animation as Pillow writes it: thin lines of many colours
// and a disc that moves, on a clear screen, each frame disposed to the
// background.
constexpr const char* kClearGif = R"(
frames = []
for i in range(3):
    im = Image.new('RGBA', (400, 400), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    for k in range(0, 400, 16):
        d.line((k, 0, 400 - k, 400), fill=((k * 5 + i * 60) % 256, (k * 3) % 256, 200, 255), width=2)
    d.ellipse((60 + 40 * i, 60, 260 + 40 * i, 260), fill=(220, 40 + 60 * i, 40, 255))
    frames.append(im)
frames[0].save('clear.gif', save_all=True, append_images=frames[1:], duration=100, loop=0,
               disposal=2)
)";

// Six frames without a loop block: a GIF that plays once.
constexpr const char* kOnceGif = R"(
fr = [Image.new('RGB', (80, 60), c) for c in ['red', 'lime', 'blue', 'yellow', 'cyan', 'magenta']]
fr[0].save('once.gif', save_all=True, append_images=fr[1:], duration=[100, 200, 300, 400, 500, 600])
)";

// Two pages of different sizes: a red 300 x 200, then a blue 150 x 400 whose
// bottom 40 rows are green.
constexpr const char* kPagesTiff = R"(
a = Image.new('RGB', (300, 200), (200, 30, 30))
b = Image.new('RGB', (150, 400), (30, 30, 200))
ImageDraw.Draw(b).rectangle((0, 360, 149, 399), fill=(30, 200, 30))
a.save('pages.tif', save_all=True, append_images=[b])
)";

// A scan of two pages, each carrying an sRGB profile.
constexpr const char* kScanTiff = R"(
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
a = Image.new('RGB', (120, 80), (200, 40, 40))
b = Image.new('RGB', (120, 80), (40, 40, 200))
a.save('scan.tif', save_all=True, append_images=[b], icc_profile=icc, dpi=(300, 300))
open('scan.icc', 'wb').write(icc)
)";

class EncodeFrames : public fixtures::ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    run_pillow(dir(), std::string(kClearGif) + kOnceGif + kPagesTiff + kScanTiff);
  }
};

double opaque(const std::uint8_t* p) { return p[3] / 255.0; }

bool near(const std::uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40 &&
         p[3] > 230;
}

// A transparent animation fitted smaller: no opaque specks where the source
// is clear, into GIF as into WebP, with a watermark as without, and the disc
// in its colour where it is.
TEST_F(EncodeFrames, ATransparentAnimationFittedKeepsItsClearAreasClear) {
  const fs::path gif = in("clear.gif");
  const std::vector<Shown> reference = fitted_source(gif, 100);
  const int discs[3][3] = {{220, 40, 40}, {220, 100, 40}, {220, 160, 40}};
  // The text itself stands where the source is clear.
  const Size box = text_canvas_size("Velto", 12);
  const Offset corner = watermark_offset({100, 100}, box, "center");
  const auto in_mark = [&](std::size_t x, std::size_t y) {
    return std::int64_t(x) >= corner.x && std::int64_t(x) < corner.x + box.width &&
           std::int64_t(y) >= corner.y && std::int64_t(y) < corner.y + box.height;
  };
  for (const char* format : {"gif", "webp"})
    for (bool mark : {false, true}) {
      const std::string what = std::string(format) + (mark ? " with a watermark" : "");
      const fs::path written = process(gif, settings(out(), {{"resize_enabled", true},
                                                             {"resize_width", 100},
                                                             {"resize_height", 100},
                                                             {"watermark_enabled", mark},
                                                             {"watermark_text", "Velto"},
                                                             {"watermark_font_size", 12},
                                                             {"watermark_position", "center"},
                                                             {"output_format", format},
                                                             {"overwrite_existing", true}}));
      const Playback shown = playback(written);
      ASSERT_EQ(shown.frames.size(), reference.size()) << what;
      for (std::size_t i = 0; i < reference.size(); ++i) {
        const Shown &f = shown.frames[i], &r = reference[i];
        ASSERT_EQ(f.width, r.width) << what;
        ASSERT_EQ(f.height, r.height) << what;
        std::size_t specks = 0;
        for (std::size_t y = 0; y < f.height; ++y)
          for (std::size_t x = 0; x < f.width; ++x)
            if (r.at(x, y)[3] == 0 && opaque(f.at(x, y)) > 0.5 && !(mark && in_mark(x, y)))
              ++specks;
        EXPECT_LE(specks, f.width * f.height / 200)
            << what << ", frame " << i << ": " << specks << " opaque pixels where it is clear";
        // The disc's middle: 160 + 40 i, 160 in the source's 400 x 400.
        const std::uint8_t* disc = f.at((160 + 40 * i) / 4, 40);
        EXPECT_TRUE(near(disc, discs[i][0], discs[i][1], discs[i][2]))
            << what << ", frame " << i << ": " << int(disc[0]) << "," << int(disc[1]) << ","
            << int(disc[2]) << "," << int(disc[3]);
        EXPECT_LT(opaque(f.at(f.width - 2, 2)), 0.5) << what << ", frame " << i;
      }
    }
}

// An opaque picture into GIF is still dithered: a smooth vertical gradient,
// one colour a row, comes out with neighbours of a row differing, where a
// palette without dither would give each row a single colour.
TEST_F(EncodeFrames, AnOpaqueAnimationIntoGifIsDithered) {
  // Written as a 16-bit TIFF, so that the source holds more than a palette.
  const std::string tiff = "TIFF:" + in("gradient.tif").string();
  Wand deep = new_wand();
  for (int i = 0; i < 2; ++i) {
    Wand frame = fixtures::gradient(120, 1200);
    MagickSetImageDepth(frame.get(), 16);
    MagickAddImage(deep.get(), frame.get());
  }
  MagickSetFirstIterator(deep.get());
  ASSERT_EQ(MagickWriteImages(deep.get(), tiff.c_str(), MagickTrue), MagickTrue);
  const Playback shown =
      playback(process(in("gradient.tif"), settings(out(), {{"output_format", "gif"}})));
  ASSERT_EQ(shown.frames.size(), 2u);
  for (const Shown& f : shown.frames) {
    std::size_t changes = 0, pairs = 0;
    // Outside the green square the fixture draws at a quarter in.
    for (std::size_t y = f.height * 2 / 3; y < f.height; ++y)
      for (std::size_t x = 1; x < f.width; ++x, ++pairs)
        changes += std::memcmp(f.at(x, y), f.at(x - 1, y), 3) != 0;
    EXPECT_GT(changes, pairs / 10) << changes << " of " << pairs << " neighbours differ";
  }
}

// Pages of different sizes into each animation format: one canvas that holds
// the largest, each page whole at its top-left on a clear background, shown
// for a second; a document format keeps the pages as they are.
TEST_F(EncodeFrames, PagesOfDifferentSizesAreEachShownWholeAndAlone) {
  const fs::path tiff = in("pages.tif");
  for (const char* format : {"webp", "gif", "mng"}) {
    const Playback shown = playback(process(tiff, settings(out(), {{"output_format", format}})));
    ASSERT_EQ(shown.frames.size(), 2u) << format;
    for (const Shown& f : shown.frames) {
      EXPECT_EQ(f.width, 300u) << format;
      EXPECT_EQ(f.height, 400u) << format;
    }
    const Shown &first = shown.frames[0], &second = shown.frames[1];
    EXPECT_TRUE(near(first.at(150, 100), 200, 30, 30)) << format;
    EXPECT_LT(opaque(first.at(150, 300)), 0.5) << format << ": below the first page";
    EXPECT_TRUE(near(second.at(75, 200), 30, 30, 200)) << format;
    EXPECT_TRUE(near(second.at(75, 390), 30, 200, 30)) << format << ": the taller page's bottom";
    if (std::string_view(format) == "mng") {
      // ImageMagick's reader takes a framing mode for the frame after the one
      // it stands before, and so draws the second page over the first: the
      // file is checked by MNG's rules instead. Mode 3 clears to the
      // background before each image.
      const std::string bytes = fixtures::read_bytes(out() / "pages.mng");
      const std::size_t second_image = bytes.find("IHDR", bytes.find("IHDR") + 4);
      const std::size_t framing = bytes.rfind("FRAM", second_image);
      ASSERT_NE(framing, std::string::npos);
      EXPECT_EQ(bytes[framing + 4], '\x03') << "the second page is drawn over the first";
      continue;
    }
    EXPECT_LT(opaque(second.at(225, 100)), 0.5) << format << ": the first page shows through";
    EXPECT_EQ(first.duration_ms, 1000) << format;
    EXPECT_EQ(second.duration_ms, 1000) << format;
  }
  Wand pages = fixtures::load(process(tiff, settings(out(), {{"output_format", "tiff"}})));
  ASSERT_EQ(MagickGetNumberImages(pages.get()), 2u);
  MagickSetIteratorIndex(pages.get(), 1);
  EXPECT_EQ(MagickGetImageWidth(pages.get()), 150u);
  EXPECT_EQ(MagickGetImageHeight(pages.get()), 400u);
}

// Frames that carry a colour profile into WebP: every frame, and the profile
// as the ICCP chunk.
TEST_F(EncodeFrames, FramesWithAProfileGoIntoWebp) {
  const std::string srgb = fixtures::profile_bytes(cmsCreate_sRGBProfile());
  Wand frames = new_wand();
  for (const char* colour : {"red", "lime", "blue"}) {
    Wand frame = fixtures::solid(90, 60, colour);
    MagickSetImageDelay(frame.get(), 20);
    MagickSetImageProfile(frame.get(), "icc", srgb.data(), srgb.size());
    MagickAddImage(frames.get(), frame.get());
  }
  MagickSetFirstIterator(frames.get());
  const std::string target = "GIF:" + in("profiled.gif").string();
  ASSERT_EQ(MagickWriteImages(frames.get(), target.c_str(), MagickTrue), MagickTrue);
  struct Case {
    fs::path source;
    std::string icc;
    std::vector<std::array<int, 3>> colours;
  };
  const std::vector<Case> cases = {
      {in("profiled.gif"), srgb, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}},
      {in("scan.tif"), fixtures::read_bytes(in("scan.icc")), {{200, 40, 40}, {40, 40, 200}}},
  };
  for (const Case& c : cases) {
    const Playback shown =
        playback(process(c.source, settings(out(), {{"output_format", "webp"}})));
    ASSERT_EQ(shown.frames.size(), c.colours.size()) << c.source;
    EXPECT_EQ(shown.icc, c.icc) << c.source;
    for (std::size_t i = 0; i < c.colours.size(); ++i) {
      const Shown& f = shown.frames[i];
      EXPECT_TRUE(
          near(f.at(f.width / 2, f.height / 2), c.colours[i][0], c.colours[i][1], c.colours[i][2]))
          << c.source << ", frame " << i;
    }
  }
}

// A GIF that plays once stays an animation that plays once, with its
// frames' own durations, in every output of frames.
TEST_F(EncodeFrames, AGifThatPlaysOnceStaysAnAnimationThatPlaysOnce) {
  const int colours[6][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                             {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (const char* format : {"webp", "gif", "mng"}) {
    const fs::path written = process(in("once.gif"), settings(out(), {{"output_format", format}}));
    const Playback shown = playback(written);
    ASSERT_EQ(shown.frames.size(), 6u) << format;
    for (std::size_t i = 0; i < 6; ++i) {
      const Shown& f = shown.frames[i];
      EXPECT_TRUE(near(f.at(40, 30), colours[i][0], colours[i][1], colours[i][2]))
          << format << ", frame " << i;
      if (std::string_view(format) != "mng") {
        EXPECT_EQ(f.duration_ms, 100 * static_cast<int>(i + 1)) << format << ", frame " << i;
      }
    }
    const std::string bytes = fixtures::read_bytes(written);
    if (std::string_view(format) == "gif") {
      EXPECT_EQ(bytes.find("NETSCAPE2.0"), std::string::npos) << "a GIF that loops";
    } else {
      EXPECT_EQ(shown.loops, 1u) << format;
    }
  }
}

// What an encoder wrote is taken only when it shows the frames it was given.
TEST(EncodeFramesCheck, AnEncodeThatLostFramesFails) {
  ensure_magick();
  Wand one = fixtures::solid(30, 20, "red");
  MagickSetImageFormat(one.get(), "GIF");
  const auto gif = image_blob(one.get());
  ASSERT_TRUE(gif);
  MagickSetImageFormat(one.get(), "WEBP");
  const auto still = image_blob(one.get());
  ASSERT_TRUE(still);
  Wand two = new_wand();
  for (const char* colour : {"red", "blue"}) {
    Wand frame = fixtures::solid(30, 20, colour);
    MagickAddImage(two.get(), frame.get());
  }
  const Timing timing{0, {100, 100}};
  const auto webp = encode_webp_animation(two.get(), 80, timing);
  ASSERT_TRUE(webp) << webp.error();
  struct Case {
    std::string bytes;
    const char* format;
    std::size_t frames;
    Timing timing;
    const char* cause;  // empty: taken
  };
  const std::vector<Case> cases = {
      {*gif, "GIF", 1, {}, ""},
      {*gif, "GIF", 3, {}, "the encoder wrote 1 frame of 3 frames"},
      {gif->substr(0, gif->size() / 2), "GIF", 1, {}, "the GIF written cannot be read back"},
      {*webp, "WEBP", 2, timing, ""},
      {*webp, "WEBP", 3, {0, {100, 100, 100}}, "the encoder wrote 2 frames lasting 200 ms for 3"},
      {*webp, "WEBP", 2, {1, {100, 100}}, "another loop count than 1"},
      {*still, "WEBP", 2, timing, "the encoder wrote a still picture for 2 frames"},
  };
  for (const Case& c : cases) {
    const Step checked = check_written_frames(c.bytes, c.format, c.frames, c.timing);
    if (std::string_view(c.cause).empty()) {
      EXPECT_TRUE(checked) << c.format << " " << c.frames << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.format << " " << c.frames;
      EXPECT_NE(checked.error().find(c.cause), std::string::npos) << checked.error();
    }
  }
}

}  // namespace
}  // namespace velto::image
