// Animations read frame by frame: long and large ones keep every frame
// moving, an animated WebP shows as libwebp shows it, a frame at an offset
// shows its screen, and a broken frame fails the file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <webp/mux.h>

#include <cmath>
#include <cstdlib>

#include "image_fixtures.h"
#include "image_processing/colour.h"
#include "image_processing/image_processing.h"
#include "image_processing/magick_env.h"
#include "image_processing/records.h"
#include "test_support.h"

namespace velto::image {
namespace {

// Set by a test to cancel as the encoder of an animated WebP takes its
// frame of that index.
std::atomic<long> cancel_at_webp_frame{-1};

}  // namespace
}  // namespace velto::image

// The program's calls of libwebp's animation encoder land here first.
extern "C" int WebPAnimEncoderAdd(WebPAnimEncoder* encoder, WebPPicture* frame, int timestamp,
                                  const WebPConfig* config) {
  if (frame != nullptr && velto::image::cancel_at_webp_frame.fetch_sub(1) == 0)
    velto::image::CANCEL_REQUESTED = true;
  using Real = int (*)(WebPAnimEncoder*, WebPPicture*, int, const WebPConfig*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "WebPAnimEncoderAdd"));
  return real(encoder, frame, timestamp, config);
}

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::settings;

using fixtures::Shown;

Shown exported(MagickWand* wand) {
  Shown f{MagickGetImageWidth(wand),
          MagickGetImageHeight(wand),
          {},
          static_cast<int>(MagickGetImageDelay(wand) * 1000 /
                           std::max<ssize_t>(MagickGetImageTicksPerSecond(wand), 1))};
  f.rgba.resize(f.width * f.height * 4);
  MagickExportImagePixels(wand, 0, 0, f.width, f.height, "RGBA", CharPixel, f.rgba.data());
  return f;
}

// Any other file as ImageMagick composes its frames for display.
std::vector<Shown> coalesced_frames(const std::string& bytes) {
  Wand read = new_wand();
  std::vector<Shown> frames;
  if (MagickReadImageBlob(read.get(), bytes.data(), bytes.size()) == MagickFalse) {
    ADD_FAILURE() << "ImageMagick cannot read the file";
    return frames;
  }
  Wand shown(MagickCoalesceImages(read.get()));
  MagickResetIterator(shown.get());
  while (MagickNextImage(shown.get()) != MagickFalse) frames.push_back(exported(shown.get()));
  return frames;
}

std::vector<Shown> shown_frames(const std::string& bytes) {
  if (bytes.size() > 12 && bytes.substr(8, 4) == "WEBP")
    return fixtures::libwebp_playback(bytes).frames;
  return coalesced_frames(bytes);
}

// `frame` scaled to `width` x `height` as ImageMagick scales it.
Shown scaled(const Shown& frame, std::size_t width, std::size_t height) {
  if (frame.width == width && frame.height == height) return frame;
  Wand wand = new_wand();
  MagickConstituteImage(wand.get(), frame.width, frame.height, "RGBA", CharPixel,
                        frame.rgba.data());
  MagickResizeImage(wand.get(), width, height, LanczosFilter, 1.0);
  Shown out = exported(wand.get());
  out.duration_ms = frame.duration_ms;
  return out;
}

// How far `got` is from `want`: the share of pixels whose transparency
// differs (clear against not), and the mean CIE76 colour difference over
// the pixels opaque in both.
struct Difference {
  double alpha_share = 1, mean_delta_e = 1e9;
};
Difference difference(const Shown& want, const Shown& got) {
  if (want.width != got.width || want.height != got.height) return {};
  static cmsHTRANSFORM to_lab = [] {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM t =
        cmsCreateTransform(srgb, TYPE_RGBA_8, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return t;
  }();
  const std::size_t n = want.width * want.height;
  std::vector<cmsCIELab> a(n), b(n);
  cmsDoTransform(to_lab, want.rgba.data(), a.data(), static_cast<cmsUInt32Number>(n));
  cmsDoTransform(to_lab, got.rgba.data(), b.data(), static_cast<cmsUInt32Number>(n));
  std::size_t alpha_off = 0, opaque = 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool clear_a = want.rgba[i * 4 + 3] < 128, clear_b = got.rgba[i * 4 + 3] < 128;
    if (clear_a != clear_b) ++alpha_off;
    if (want.rgba[i * 4 + 3] < 250 || got.rgba[i * 4 + 3] < 250) continue;
    sum += cmsDeltaE(&a[i], &b[i]);
    ++opaque;
  }
  return {static_cast<double>(alpha_off) / n, opaque > 0 ? sum / opaque : 0};
}

// Every frame, in one file.
void save_frames(MagickWand* wand, const fs::path& path, const char* format) {
  MagickSetFirstIterator(wand);
  MagickSetImageFormat(wand, format);
  const std::string target = std::string(format) + ":" + path.string();
  ASSERT_EQ(MagickWriteImages(wand, target.c_str(), MagickTrue), MagickTrue);
}

// `frames` frames of `width` x `height`: a slate ground (not grey, which
// would make the frames grey images), a red bar that moves
// right a step each frame, and a blue square that moves down; 40 ms each.
fs::path moving_gif(const fs::path& path, std::size_t frames, std::size_t width,
                    std::size_t height) {
  Wand wand = new_wand();
  const std::size_t bar = std::max<std::size_t>(width / 10, 2);
  for (std::size_t i = 0; i < frames; ++i) {
    Wand frame = fixtures::solid(width, height, "#607080");
    Wand red = fixtures::solid(bar, height, "red");
    Wand blue = fixtures::solid(bar, bar, "blue");
    MagickCompositeImage(frame.get(), red.get(), OverCompositeOp,
                         static_cast<ssize_t>(i * (width - bar) / frames), 0);
    MagickCompositeImage(frame.get(), blue.get(), OverCompositeOp, 0,
                         static_cast<ssize_t>(i * (height - bar) / frames));
    MagickSetImageDelay(frame.get(), 4);
    MagickAddImage(wand.get(), frame.get());
  }
  save_frames(wand.get(), path, "GIF");
  return path;
}

// The red bar's middle, as a share of the width; -1 when there is none.
double bar_at(const Shown& f) {
  double sum = 0, count = 0;
  for (std::size_t y = 0; y < f.height; ++y)
    for (std::size_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = &f.rgba[(y * f.width + x) * 4];
      if (p[0] > p[1] + 100 && p[0] > p[2] + 100) sum += x, ++count;
    }
  return count > 0 ? sum / count / f.width : -1;
}

int run(const char* program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " '" + a + "'";
  return std::system((line + " >/dev/null 2>&1").c_str());
}

using Animation = fixtures::ProcessingTest;

// Every frame of the output against the source's frame as a viewer shows
// it, scaled to the output's size: the same picture, not a copy of another.
void expect_frames_as_source(const std::vector<Shown>& source, const fs::path& written,
                             const std::string& what, double alpha_share = 0.01,
                             double delta_e = 2) {
  const std::vector<Shown> shown = shown_frames(fixtures::read_bytes(written));
  ASSERT_EQ(shown.size(), source.size()) << what;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Difference d = difference(scaled(source[i], shown[i].width, shown[i].height), shown[i]);
    EXPECT_LE(d.alpha_share, alpha_share) << what << ", frame " << i;
    EXPECT_LE(d.mean_delta_e, delta_e) << what << ", frame " << i;
  }
}

// A long animation into each format that holds frames, as it is and fitted:
// every frame is the source's, so the bar keeps moving to the end.
TEST_F(Animation, ALongAnimationKeepsEveryFrameMoving) {
  const fs::path gif = moving_gif(in("long.gif"), 48, 160, 120);
  const std::vector<Shown> source = coalesced_frames(fixtures::read_bytes(gif));
  ASSERT_EQ(source.size(), 48u);
  struct Case {
    const char* format;
    bool fitted;
  };
  for (const Case c : {Case{"gif", true}, Case{"webp", true}, Case{"tiff", true},
                       Case{"gif", false}, Case{"webp", false}}) {
    const std::string what = std::string(c.format) + (c.fitted ? " fitted" : "");
    const fs::path written = process(gif, settings(out(), {{"resize_enabled", c.fitted},
                                                           {"resize_mode", "fit"},
                                                           {"resize_width", 100},
                                                           {"resize_height", 100},
                                                           {"output_format", c.format},
                                                           {"overwrite_existing", true}}));
    const std::vector<Shown> shown = shown_frames(fixtures::read_bytes(written));
    ASSERT_EQ(shown.size(), 48u) << what;
    EXPECT_EQ(shown[0].width, c.fitted ? 100u : 160u) << what;
    for (std::size_t i = 1; i < shown.size(); ++i)
      EXPECT_GT(bar_at(shown[i]), bar_at(shown[i - 1])) << what << ", frame " << i;
    // The formats that the encoder keeps without loss of colour beyond the
    // palette: every frame as the source's.
    if (std::string_view(c.format) != "webp") expect_frames_as_source(source, written, what);
  }
}

// An animation into WebP is encoded on a thread of its own while its frames
// are read: a cancel that reaches the encoder stops the read too, and
// leaves no file; the next run writes every frame.
TEST_F(Animation, ACancelReachesAWebpEncodedAsItIsRead) {
  const fs::path gif = moving_gif(in("long.gif"), 20, 160, 120);
  const Json s = settings(out(), {{"output_format", "webp"}});
  const auto read = read_record<ProcessingSettings>(s);
  ASSERT_TRUE(read);
  cancel_at_webp_frame = 5;
  const auto done = process_single_image(gif.string(), *read, 0);
  cancel_at_webp_frame = -1;
  CANCEL_REQUESTED = false;
  ASSERT_FALSE(done) << *done;
  EXPECT_EQ(done.error(), "Processing cancelled");
  EXPECT_TRUE(fs::is_empty(out()));
  const auto again = process_single_image(gif.string(), *read, 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shown_frames(fixtures::read_bytes(*again)).size(), 20u);
}

// An animation whose decoded frames do not fit the pixel cache is read a
// frame at a time when its output does; where the output does not fit
// either, the file fails with the cause, never with frames copied.
TEST_F(Animation, ALargeAnimationIsMadeFrameByFrameWithinTheCache) {
  const fs::path gif = moving_gif(in("large.gif"), 16, 200, 150);
  const std::vector<Shown> source = coalesced_frames(fixtures::read_bytes(gif));
  // 16 frames of 200 x 150 take 3.7 MiB decoded; the cache holds 3.
  for (auto type : {MemoryResource, MapResource, DiskResource})
    MagickSetResourceLimit(type, 1 << 20);
  const auto here = [&](const char* format, bool fitted) {
    auto s = read_record<ProcessingSettings>(settings(out(), {{"resize_enabled", fitted},
                                                              {"resize_mode", "fit"},
                                                              {"resize_width", 80},
                                                              {"resize_height", 60},
                                                              {"output_format", format},
                                                              {"overwrite_existing", true}}));
    EXPECT_TRUE(s);
    return process_single_image(gif.string(), *s, 0);
  };
  const auto into_gif = here("gif", true), into_webp = here("webp", true),
             whole = here("gif", false);
  MagickSetResourceLimit(MemoryResource, kPixelMemoryLimit);
  MagickSetResourceLimit(MapResource, kPixelMapLimit);
  MagickSetResourceLimit(DiskResource, kPixelDiskLimit);
  for (const auto& done : {into_gif, into_webp}) {
    ASSERT_TRUE(done) << done.error();
    expect_frames_as_source(source, *done, *done, 0.01, 4);
  }
  ASSERT_FALSE(whole) << "a whole-size copy of every frame cannot fit";
  EXPECT_NE(whole.error().find("cache resources exhausted"), std::string::npos) << whole.error();
}

// Transparent frames that dispose to the background, one that replaces the
// canvas instead of blending, times of 1 ms and 65,535 ms, and a profile, as
// gif2webp and webpmux write them: every output shows each frame as
// libwebp's decoder does, and a WebP keeps the times and the profile.
TEST_F(Animation, AnAnimatedWebpShowsAsLibwebpShowsIt) {
  Wand frames = new_wand();
  const std::pair<int, int> places[] = {{0, 0}, {60, 40}, {30, 20}};
  for (std::size_t i = 0; i < 3; ++i) {
    Wand frame = fixtures::solid(120, 80, "transparent");
    Wand square = fixtures::solid(60, 40, i == 2 ? "lime" : "red");
    MagickCompositeImage(frame.get(), square.get(), OverCompositeOp, places[i].first,
                         places[i].second);
    MagickSetImageDelay(frame.get(), 10);
    MagickSetImageDispose(frame.get(), BackgroundDispose);
    MagickAddImage(frames.get(), frame.get());
  }
  const fs::path gif = in("clear.gif");
  save_frames(frames.get(), gif, "GIF");
  const fs::path plain = in("plain.webp"), timed = in("timed.webp"), webp = in("anim.webp");
  ASSERT_EQ(run("gif2webp", {"-lossy", "-q", "90", gif.string(), "-o", plain.string()}), 0);
  ASSERT_EQ(run("webpmux", {"-duration", "1,1,1", "-duration", "65535,3,3", plain.string(), "-o",
                            timed.string()}),
            0);
  const fs::path icc = fixtures::write_bytes(in("srgb.icc"), srgb_profile());
  ASSERT_EQ(run("webpmux", {"-set", "icc", icc.string(), timed.string(), "-o", webp.string()}), 0);
  const std::vector<Shown> source = fixtures::libwebp_playback(fixtures::read_bytes(webp)).frames;
  ASSERT_EQ(source.size(), 3u);
  // The fixture holds what the reader must honour: a clear area after a
  // disposal and a frame that replaces rather than blends.
  ASSERT_LT(source[1].rgba[3], 128) << "frame 2 shows frame 1 through";
  for (const char* format : {"gif", "webp"}) {
    const fs::path written =
        process(webp, settings(out(), {{"output_format", format}, {"overwrite_existing", true}}));
    expect_frames_as_source(source, written, format, 0.01, 2);
  }
  const fixtures::Playback played =
      fixtures::libwebp_playback(fixtures::read_bytes(out() / "anim.webp"));
  EXPECT_EQ(played.icc, srgb_profile());
  const std::vector<Shown>& again = played.frames;
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].duration_ms, 1);
  EXPECT_EQ(again[1].duration_ms, 100);
  EXPECT_EQ(again[2].duration_ms, 65535);
  // A picture of one frame: the first as shown, on white for a JPEG.
  const fs::path png =
      process(webp, settings(out(), {{"output_format", "png"}, {"overwrite_existing", true}}));
  const std::vector<Shown> first = coalesced_frames(fixtures::read_bytes(png));
  ASSERT_EQ(first.size(), 1u);
  const Difference d = difference(source[0], first[0]);
  EXPECT_LE(d.alpha_share, 0.01);
  EXPECT_LE(d.mean_delta_e, 2);
  Outcome thumb =
      testing::call("generate_thumbnail_base64", {{"filePath", webp.string()}, {"maxSize", 120}});
  ASSERT_TRUE(thumb) << thumb.error();
  Wand shown = fixtures::from_base64(thumb->get<std::string>());
  const auto corner = fixtures::pixel_at(shown.get(), 100, 70);  // clear in frame 1: white
  EXPECT_GT(std::min({corner.r, corner.g, corner.b}), 0.9);
}

// A frame at an offset on a larger screen shows the screen, as browsers and
// libvips show it; a still image's offset (a PNG's oFFs) moves nothing.
TEST_F(Animation, AFrameAtAnOffsetShowsItsScreen) {
  const fs::path gif = in("offset.gif"), png = in("moved.png");
  ASSERT_EQ(run("convert", {"-size", "50x50", "xc:blue", "-page", "75x50+25+0", gif.string()}), 0);
  ASSERT_EQ(run("convert", {"-size", "200x100", "xc:red", "-page", "+30+20", png.string()}), 0);
  struct Case {
    fs::path file;
    std::size_t width, height, thumb_width, thumb_height;
  };
  for (const Case& c : {Case{gif, 75, 50, 64, 43}, Case{png, 200, 100, 64, 32}}) {
    const std::string what = c.file.filename().string();
    Outcome info = testing::call("get_image_file_info", {{"filePath", c.file.string()}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["width"], c.width) << what;
    EXPECT_EQ((*info)["height"], c.height) << what;
    const fs::path written =
        process(c.file, settings(out(), {{"output_format", "png"}, {"overwrite_existing", true}}));
    EXPECT_EQ(fixtures::size_of(written), std::pair(c.width, c.height)) << what;
    Outcome thumb = testing::call("generate_thumbnail_base64",
                                  {{"filePath", c.file.string()}, {"maxSize", 64}});
    ASSERT_TRUE(thumb) << thumb.error();
    Wand shown = fixtures::from_base64(thumb->get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(shown.get()), c.thumb_width) << what;
    EXPECT_EQ(MagickGetImageHeight(shown.get()), c.thumb_height) << what;
  }
  // The screen's left third is clear: the frame stands where it was put.
  Wand written = fixtures::load(out() / "offset.png");
  EXPECT_LT(fixtures::pixel_at(written.get(), 10, 25).a, 0.1);
  EXPECT_GT(fixtures::pixel_at(written.get(), 50, 25).b, 0.9);
}

// A cut or corrupt frame fails the file with a cause, in every command that
// reads it; the first frame alone still shows in those that need no other.
TEST_F(Animation, ABrokenFrameFailsTheFile) {
  const std::string gif = fixtures::read_bytes(moving_gif(in("whole.gif"), 6, 60, 40));
  const fs::path webp = in("whole.webp");
  ASSERT_EQ(run("gif2webp", {in("whole.gif").string(), "-o", webp.string()}), 0);
  const std::string animated = fixtures::read_bytes(webp);
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"cut.gif", gif.substr(0, gif.size() * 3 / 4), "corrupt image: frame "},
      {"cut.webp", animated.substr(0, animated.size() * 3 / 4),
       "corrupt image: frame 1 of the WebP"},
  };
  for (const auto& c : cases) {
    const std::string path = fixtures::write_bytes(in(c.name), c.bytes).string();
    Outcome run = testing::call(
        "process_image",
        {{"inputPath", path}, {"settings", settings(out(), {{"output_format", "webp"}})}});
    ASSERT_TRUE(run);
    EXPECT_FALSE((*run)["success"].get<bool>()) << c.name;
    EXPECT_NE((*run)["errorMessage"].get<std::string>().find(c.cause), std::string::npos)
        << c.name << ": " << (*run)["errorMessage"];
  }
}

}  // namespace
}  // namespace velto::image
