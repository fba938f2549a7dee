// process_image and process_images_batch end to end, through the dispatcher,
// on images made here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "image_processing/naming.h"
#include "test_support.h"

namespace velto::image {
namespace {

// Set by a test to answer as NFS or a FUSE mount does: no RENAME_NOREPLACE,
// and with `refuse_links` no hard links either.
std::atomic<bool> refuse_no_replace{false};
// Read by the link hook below. With refuse_no_replace also set, the program sees a file system
// that has neither no-replace renames nor hard links.
std::atomic<bool> refuse_links{false};

// Set by a test to cancel the way a user does at a chosen moment: after that
// many rows of a PNG encode, or when the written file is moved into place.
std::atomic<long> cancel_after_png_rows{-1};
// Unlike the row counter, this cancels only after the encode is whole, inside the final move into
// place.
std::atomic<bool> cancel_on_rename{false};

}  // namespace
}  // namespace velto::image

// The PNG encoder's rows pass through here (the test binary exports it).
extern "C" void png_write_row(void* png, const unsigned char* row) {
  // fetch_sub returns the value before the decrement, so a count of 100 sets the flag on the 101st
  // row. From the resting value -1 the counter only falls further and never cancels. The row is
  // handed to libpng either way.
  if (velto::image::cancel_after_png_rows.fetch_sub(1) == 0) velto::image::CANCEL_REQUESTED = true;
  using Real = void (*)(void*, const unsigned char*);
  // libpng's own png_write_row is looked up once in the already loaded library and kept in a
  // static; RTLD_NOLOAD loads nothing new.
  static const auto real = reinterpret_cast<Real>(
      dlsym(dlopen("libpng16.so.16", RTLD_LAZY | RTLD_NOLOAD), "png_write_row"));
  real(png, row);
}

// The program's calls of these land here before the C library's.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) noexcept {
  // The flag is set but the rename still goes ahead, so the file lands whole, and the test then
  // expects success.
  if (velto::image::cancel_on_rename) velto::image::CANCEL_REQUESTED = true;
  // Only renames asking for RENAME_NOREPLACE are refused. They fail with EINVAL, the error
  // renameat2 gives where a file system lacks a flag, while plain renames pass through.
  if (velto::image::refuse_no_replace && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  // RTLD_NEXT finds the next definition after this one in the search order, the C library's,
  // resolved on first use.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  // EPERM is what link reports on a file system that cannot make hard links.
  if (velto::image::refuse_links) {
    errno = EPERM;
    return -1;
  }
  using Real = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "link"));
  return real(from, to);
}

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::settings;

// Each test gets its own temporary folder, with out() inside it as the output folder. Input files
// sit beside out(), so outputs() sees only what the pipeline wrote.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_magick();
    // CANCEL_REQUESTED is a global shared with the program. Clearing it here and in TearDown keeps
    // a test that cancels from failing the next one.
    CANCEL_REQUESTED = false;
    fs::create_directory(out());
  }
  void TearDown() override { CANCEL_REQUESTED = false; }
  fs::path in(const std::string& name) const { return dir_.path() / name; }
  fs::path out() const { return dir_.path() / "out"; }

  // Runs the image through the dispatcher. With index set to nullopt no batchIndex is sent, which
  // lets the program number from its own counter. A failed call is recorded as a test failure and
  // an empty OJson is returned.
  OJson process(const fs::path& input, const Json& s, std::optional<std::uint64_t> index = 0) {
    Json args = {{"inputPath", input.string()}, {"settings", s}};
    if (index) args["batchIndex"] = *index;
    Outcome outcome = testing::call("process_image", args);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : OJson();
  }
  // The same, in this process rather than in a worker: for the tests that
  // stand between the pipeline and the libraries it calls, or set its clock.
  OJson process_here(const fs::path& input, const Json& s, std::uint64_t index = 0) {
    // The settings go through the same record reading as a dispatched call. The result is built
    // into the same record shape, so tests read success, outputPath and errorMessage the same way
    // from either path.
    auto read = read_record<ProcessingSettings>(s);
    EXPECT_TRUE(read);
    // process_single_image runs on this thread, and the index is passed to it directly rather than
    // as batchIndex.
    auto done = process_single_image(input.string(), *read, index);
    if (done) return write_record(ProcessingResult{true, input.string(), *done, std::nullopt});
    return write_record(ProcessingResult{false, input.string(), "", done.error()});
  }
  // Asserts a failure with an empty outputPath and returns the message. When errorMessage is not a
  // string it returns an empty string, so a comparison against it fails rather than throws.
  // Setting `here` routes the call through process_here.
  std::string error_of(const fs::path& input, const Json& s, bool here = false) {
    OJson r = here ? process_here(input, s) : process(input, s);
    EXPECT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(r["outputPath"], "");
    return r["errorMessage"].is_string() ? r["errorMessage"].get<std::string>() : "";
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before comparison.
    std::ranges::sort(names);
    return names;
  }

 private:
  testing::TempDir dir_;
};

// Without overwriting, each run of the same input takes the next free name: photo.jpg, then
// photo_1.jpg, then photo_2.jpg. With resize on and no size given, 4000 x 3000 comes out at 1440 x
// 1080, keeping 4:3.
TEST_F(Pipeline, DefaultProfileResizesAndNumbersCollisions) {
  const auto photo = fixtures::make_image(in("photo.jpg"), 4000, 3000, "JPEG");
  const Json s = settings(out(), {{"resize_enabled", true}});
  for (std::string expected : {"photo.jpg", "photo_1.jpg", "photo_2.jpg"}) {
    OJson r = process(photo, s);
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["originalPath"], photo.string());
    EXPECT_EQ(r["outputPath"], (out() / expected).string());
    EXPECT_TRUE(r["errorMessage"].is_null());
    EXPECT_EQ(fixtures::size_of(out() / expected),
              (std::pair<std::size_t, std::size_t>{1440, 1080}));
  }
  // Overwriting replaces the file in place.
  process(photo, settings(out(), {{"overwrite_existing", true}}));
  // With overwrite on and resize left off, photo.jpg is replaced at full size instead of a
  // photo_3.jpg appearing, as the list below confirms.
  EXPECT_EQ(fixtures::size_of(out() / "photo.jpg"),
            (std::pair<std::size_t, std::size_t>{4000, 3000}));
  EXPECT_EQ(outputs(), (std::vector<std::string>{"photo.jpg", "photo_1.jpg", "photo_2.jpg"}));
}

// Two halves of distinct colour on a large JPEG. The output must have the asked size and keep each
// half's colour on its own side.
TEST_F(Pipeline, ReducedJpegDecodeKeepsSizesAndPixels) {
  const auto photo = in("big.jpg");
  Wand image = fixtures::halves(3000, 2000, "#d04010", "#1040d0");
  fixtures::save(image.get(), photo, "JPEG");
  for (auto [mode, w, h] : {std::tuple{"fit", 500u, 500u}, std::tuple{"stretch", 700u, 300u}}) {
    OJson r = process(photo, settings(out(), {{"resize_enabled", true},
                                              {"resize_mode", mode},
                                              {"resize_width", w},
                                              {"resize_height", h},
                                              {"overwrite_existing", true}}));
    ASSERT_TRUE(r["success"].get<bool>());
    Wand written = fixtures::load(r["outputPath"].get<std::string>());
    const std::size_t W = MagickGetImageWidth(written.get()),
                      H = MagickGetImageHeight(written.get());
    // Fit keeps the 3:2 shape inside 500 x 500: 3000 x 2000 scaled by 1/6 is 500 x 333.3, which
    // becomes 333. Stretch takes 700 x 300 exactly.
    EXPECT_EQ(W, std::string(mode) == "fit" ? 500u : 700u);
    EXPECT_EQ(H, std::string(mode) == "fit" ? 333u : 300u);
    // A quarter and three quarters of the way across sit well inside each half, away from the
    // blended seam. The 0.03 tolerance allows for JPEG's loss.
    auto left = fixtures::pixel_at(written.get(), W / 4, H / 2);
    auto right = fixtures::pixel_at(written.get(), 3 * W / 4, H / 2);
    EXPECT_NEAR(left.r, 0xd0 / 255.0, 0.03);
    EXPECT_NEAR(right.b, 0xd0 / 255.0, 0.03);
  }
}

// Each case gives the format as sent, the file name expected in out(), and the offset and bytes of
// its signature. "JPEG" in capitals and an unknown name both end in src.jpg.
TEST_F(Pipeline, EveryOutputFormatWritesItsOwnBytes) {
  const auto source = fixtures::make_image(in("src.png"), 64, 48, "PNG");
  struct Case {
    const char* format;
    const char* file;
    std::size_t at;
    std::string magic;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"avif", "src.avif", 4, "ftypavif"},
      {"bmp", "src.bmp", 0, "BM"},
      {"exr", "src.exr", 0, "\x76\x2f\x31\x01"},
      {"gif", "src.gif", 0, "GIF8"},
      {"heic", "src.heic", 4, "ftyp"},
      {"j2k", "src.j2k", 0, "\xff\x4f\xff\x51"},
      {"jp2", "src.jp2", 4, "jP  "},
      {"JPEG", "src.jpg", 0, "\xff\xd8\xff"},
      {"miff", "src.miff", 0, "id=ImageMagick"},
      {"mng", "src.mng", 0, "\x8aMNG"},
      {"pbm", "src.pbm", 0, "P4"},
      {"pgm", "src.pgm", 0, "P5"},
      {"pnm", "src.pnm", 0, "P6"},
      {"ppm", "src.ppm", 0, "P6"},
      {"png", "src.png", 0, "\x89PNG"},
      {"psd", "src.psd", 0, "8BPS"},
      {"svg", "src.svg", 0, "<?xml"},
      {"tiff", "src.tiff", 0, "II*\0"s},
      {"webp", "src.webp", 8, "WEBP"},
      {"xbm", "src.xbm", 0, "#define"},
      {"xpm", "src.xpm", 0, "/* XPM */"},
      {"xwd", "src.xwd", 4, "\0\0\0\x07"s},
      {"tga", "src.tga", 0, ""},
      {"unknown", "src.jpg", 0, "\xff\xd8\xff"},
  };
  // overwrite_existing lets the two cases that write src.jpg share that name.
  for (const auto& c : cases) {
    OJson r = process(source,
                      settings(out(), {{"output_format", c.format}, {"overwrite_existing", true}}));
    ASSERT_TRUE(r["success"].get<bool>()) << c.format << " " << r.dump();
    EXPECT_EQ(r["outputPath"], (out() / c.file).string());
    const std::string bytes = fixtures::read_bytes(out() / c.file);
    // For TGA the expected signature is empty, so this line passes for any bytes, and the read
    // below does the checking.
    EXPECT_EQ(bytes.substr(c.at, c.magic.size()), c.magic) << c.format;
  }
  // Targa has no signature: it must read back as Targa when told so.
  Wand tga = fixtures::load("tga:" + (out() / "src.tga").string());
  // The tga: prefix names the coder for ImageMagick, since the file itself gives no way to tell.
  EXPECT_EQ(MagickGetImageWidth(tga.get()), 64u);
  // Two cases share src.jpg, so there is one file fewer than there are cases. A leftover temporary
  // file would add one.
  EXPECT_EQ(outputs().size(), cases.size() - 1);  // no temporary file stays behind
}

// A folder already holding the output name makes the save fail even with overwriting on. The error
// keeps its prefix with a cause after it, and out() holds nothing but the folder.
TEST_F(Pipeline, AFailedWriteLeavesNothingBehind) {
  const auto source = fixtures::make_image(in("w.png"), 10, 10, "PNG");
  fs::create_directory(out() / "w.jpg");  // the name is taken by a folder
  const std::string e = error_of(source, settings(out(), {{"overwrite_existing", true}}));
  EXPECT_EQ(e.rfind("Failed to save image: ", 0), 0u) << e;
  // The message must be longer than its prefix, so the cause is never empty.
  EXPECT_GT(e.size(), std::string("Failed to save image: ").size());
  EXPECT_EQ(outputs(), (std::vector<std::string>{"w.jpg"}));
  // Without overwriting, the folder counts as taken and the next name is used.
  EXPECT_EQ(process(source, settings(out()))["outputPath"], (out() / "w_1.jpg").string());
}

// The pixel at 5,10 is transparent in the PNG made here. JPEG has no alpha, so there the image is
// flattened, onto white per the check below, while PNG and WebP keep the transparency.
TEST_F(Pipeline, TransparencyIsFlattenedOnlyForJpeg) {
  const auto png = fixtures::make_transparent_png(in("t.png"), 40, 20);
  for (auto [format, file, alpha] :
       {std::tuple{"JPG", "t.jpg", false}, std::tuple{"png", "t.png", true},
        std::tuple{"webp", "t.webp", true}}) {
    OJson r = process(png, settings(out(), {{"output_format", format}}));
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    Wand written = fixtures::load(out() / file);
    auto left = fixtures::pixel_at(written.get(), 5, 10);
    if (alpha) {
      EXPECT_LT(left.a, 0.05) << format;
    } else {
      EXPECT_NEAR(left.r + left.g + left.b, 3.0, 0.05) << format;  // white
    }
  }
}

// Each case gives the DPI sent (any JSON number), whether EXIF is stripped, and the pixels per
// inch expected back. Zero and negative values fall back to 72. Values too large are held at what
// each format can store: JPEG stops at 65535, the largest 16-bit value, while MIFF keeps 1e10.
TEST_F(Pipeline, ResolutionIsWrittenInPixelsPerInch) {
  const auto source = fixtures::make_image(in("d.png"), 20, 20, "PNG");
  struct Case {
    const char* format;
    Json dpi;
    bool strip;
    double expected;
  };
  for (const auto& c : std::vector<Case>{{"jpg", 300.5, false, 300.5},
                                         {"png", 0, false, 72.0},
                                         {"jpg", -5, false, 72.0},
                                         {"tiff", 150, false, 150.0},
                                         // Held at what each format's header holds.
                                         {"jpg", 100000, false, 65535.0},
                                         {"jpg", 65535, false, 65535.0},
                                         {"png", 100000, false, 100000.0},
                                         {"png", 1e9, false, 54546084.0},
                                         {"bmp", 1e9, false, 54546084.0},
                                         {"tiff", 1e10, false, 4294967040.0},
                                         {"miff", 1e10, false, 1e10},
                                         // Stripping keeps the resolution.
                                         {"png", 300.5, true, 300.5},
                                         {"jpg", 300.5, true, 300.5},
                                         {"tiff", 150, true, 150.0}}) {
    OJson r = process(source, settings(out(), {{"output_format", c.format},
                                               {"dpi", c.dpi},
                                               {"remove_exif", c.strip},
                                               {"overwrite_existing", true}}));
    ASSERT_TRUE(r["success"].get<bool>());
    Wand written = fixtures::load(r["outputPath"].get<std::string>());
    double x = 0, y = 0;
    MagickGetImageResolution(written.get(), &x, &y);
    const auto units = MagickGetImageUnits(written.get());
    // PNG stores dots per metre and reads back in pixels per centimetre, so multiplying by 2.54
    // gives inches. For example, 300.5 DPI is 11830.7 per metre, stored as 11831, which reads back
    // as about 300.51.
    if (units == PixelsPerCentimeterResolution)
      x *= 2.54, y *= 2.54;  // PNG keeps metres
    else
      EXPECT_EQ(units, PixelsPerInchResolution) << c.format << " strip " << c.strip;
    // The 0.6 tolerance lets a density kept only in whole units pass, such as 300.5 stored as 300
    // or 301. Every format other than PNG must report inches.
    EXPECT_NEAR(x, c.expected, 0.6)
        << c.format << " strip " << c.strip;  // PNG: whole dots per metre
    EXPECT_NEAR(y, c.expected, 0.6) << c.format << " strip " << c.strip;
  }
}

// For each quality format, two outputs of the same gradient, one at a low and one at a high
// quality, must differ in size by more than a quarter of the smaller. minmax accepts either order,
// because PNG's direction is reversed.
TEST_F(Pipeline, EveryQualityFormatHonoursTheQuality) {
  const auto source = in("g.png");
  Wand image = fixtures::gradient(160, 120);
  fixtures::save(image.get(), source, "PNG");
  // Each name of the quality formats, as the page sends it.
  for (std::string format : {"jpg", "png", "webp", "avif", "heic", "jp2", "j2k", "j2c", "tiff"}) {
    std::uintmax_t size[2] = {};
    // Every TIFF level but 0 compresses without loss.
    const int low = format == "tiff" ? 0 : 5;
    for (int i : {0, 1}) {
      OJson r = process(source, settings(out(), {{"output_format", format},
                                                 {"output_quality", i == 0 ? low : 95},
                                                 {"overwrite_existing", true}}));
      ASSERT_TRUE(r["success"].get<bool>()) << format << " " << r.dump();
      size[i] = fs::file_size(r["outputPath"].get<std::string>());
    }
    // PNG's quality is its zlib level, so there the higher one is smaller.
    const auto [smaller, larger] = std::minmax(size[0], size[1]);
    // For example, sizes 1000 and 1300 pass while 1000 and 1200 fail, since the larger must exceed
    // 1000 + 250.
    EXPECT_GT(larger, smaller + smaller / 4) << format << ": " << size[0] << " / " << size[1];
  }
}

// A photo's kind of content, stored as a camera stores it (an 8-bit JPEG):
// smooth colour, light and shade in large patches, and fine grain.
fs::path make_photo(const fs::path& path, std::size_t w, std::size_t h) {
  SetRandomSecretKey(1);  // the same grain in every run
  Wand photo = fixtures::gradient(w, h);
  // The shade is built at a tenth of the size from uniform noise, made grey and stretched to the
  // full range, then enlarged with a cubic filter. This turns its noise into large soft patches of
  // light and shade.
  Wand shade = fixtures::solid(w / 10, h / 10, "gray50");
  MagickSetImageArtifact(shade.get(), "attenuate", "8");
  MagickAddNoiseImage(shade.get(), UniformNoise);
  MagickTransformImageColorspace(shade.get(), GRAYColorspace);
  MagickAutoLevelImage(shade.get());
  MagickResizeImage(shade.get(), w, h, CubicFilter, 1.0);
  // Overlay lightens and darkens the gradient by the patches while keeping its colour. The weak
  // Gaussian noise added afterwards gives the fine grain.
  MagickCompositeImage(photo.get(), shade.get(), OverlayCompositeOp, 0, 0);
  MagickSetImageArtifact(photo.get(), "attenuate", "0.5");
  MagickAddNoiseImage(photo.get(), GaussianNoise);
  // Depth 8 before saving matches what a camera's JPEG holds, so the source read back has 8-bit
  // samples.
  MagickSetImageDepth(photo.get(), 8);
  fixtures::save(photo.get(), path, "JPEG");
  return path;
}

// The peak signal-to-noise ratio of `b` against `a` in 8-bit RGB, in dB;
// infinite for the same pixels.
double psnr(MagickWand* a, MagickWand* b) {
  // Both images are exported as 8-bit RGB. With N = w x h x 3 samples, PSNR = 10 log10(255^2 N /
  // sum of squared differences). A mean squared error of 1 gives 10 log10(65025), about 48.1 dB.
  const std::size_t w = MagickGetImageWidth(a), h = MagickGetImageHeight(a);
  EXPECT_EQ(MagickGetImageWidth(b), w);
  EXPECT_EQ(MagickGetImageHeight(b), h);
  std::vector<unsigned char> pa(w * h * 3), pb(w * h * 3);
  MagickExportImagePixels(a, 0, 0, w, h, "RGB", CharPixel, pa.data());
  MagickExportImagePixels(b, 0, 0, w, h, "RGB", CharPixel, pb.data());
  double squares = 0;
  for (std::size_t i = 0; i < pa.size(); ++i) squares += std::pow(double(pa[i]) - pb[i], 2);
  // Equal pixels give a zero sum. Returning infinity avoids dividing by it, and the JPEG 2000 test
  // compares against infinity to mean no loss.
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * pa.size() / squares);
}

// TIFF's level: 0 stores the pixels as they are, also those of a PNG, whose
// image comes compressed with Deflate; any other level compresses without
// loss.
TEST_F(Pipeline, TiffCompressesWithoutLossByLevel) {
  // An 8-bit gradient saved both as PNG and as lossy JPEG. Each output is compared with its own
  // source as read, so the JPEG's own loss does not count against the TIFF.
  Wand smooth = fixtures::gradient(400, 300);
  MagickSetImageDepth(smooth.get(), 8);
  const auto png = in("smooth.png"), jpeg = in("smooth.jpg");
  fixtures::save(smooth.get(), png, "PNG");
  fixtures::save(smooth.get(), jpeg, "JPEG");
  const int levels[] = {0, 1, 50, 85, 100};
  for (const auto& source : {png, jpeg}) {
    Wand shown = fixtures::load(source);
    std::map<int, std::uintmax_t> size;
    for (int level : levels) {
      OJson r = process(source, settings(out(), {{"output_format", "tiff"},
                                                 {"output_quality", level},
                                                 {"overwrite_existing", true}}));
      ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
      const std::string path = r["outputPath"].get<std::string>();
      Wand written = fixtures::load(path);
      // Level 0 must write no compression and every other level must write Deflate
      // (ZipCompression). No level may change any pixel.
      EXPECT_EQ(MagickGetImageCompression(written.get()),
                level == 0 ? NoCompression : ZipCompression)
          << source << " at " << level;
      EXPECT_EQ(fixtures::different_pixels(shown.get(), written.get()), 0)
          << source << " at " << level;
      size[level] = fs::file_size(path);
    }
    EXPECT_GT(size[0], 400u * 300) << source;  // a byte a pixel at least: a PNG's palette
    // Levels 1 and 85 must come in under 60% of the uncompressed size, and level 100 must be no
    // larger than level 1.
    EXPECT_LT(size[1], size[0] * 6 / 10) << source;
    EXPECT_LT(size[85], size[0] * 6 / 10) << source;
    EXPECT_LE(size[100], size[1]) << source;
  }
}

// JPEG 2000's quality holds the picture at low values, at least as well as
// JPEG at the same quality, and keeps every pixel at 100.
TEST_F(Pipeline, Jpeg2000QualityHoldsThePicture) {
  // A 480 x 320 photo-like JPEG. Each output is measured against the photo as read.
  const auto photo = make_photo(in("photo.jpg"), 480, 320);
  Wand shown = fixtures::load(photo);
  const auto psnr_of = [&](const char* format, int quality) {
    OJson r = process(photo, settings(out(), {{"output_format", format},
                                              {"output_quality", quality},
                                              {"overwrite_existing", true}}));
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    Wand written = fixtures::load(r["outputPath"].get<std::string>());
    return psnr(shown.get(), written.get());
  };
  // JPEG at quality 10 sets the bar that JPEG 2000 at 10 must meet, with 25 dB as a floor.
  const double jpeg_at_10 = psnr_of("jpg", 10);
  for (auto format : {"jp2", "j2k"}) {
    // Quality 0 must still hold 25 dB, and quality 60 must do better than quality 10.
    const double at_0 = psnr_of(format, 0), at_10 = psnr_of(format, 10);
    EXPECT_GE(at_0, 25) << format;
    EXPECT_GE(at_10, std::max(25.0, jpeg_at_10)) << format << " against JPEG's " << jpeg_at_10;
    EXPECT_GT(psnr_of(format, 60), at_10) << format;
    EXPECT_EQ(psnr_of(format, 100), std::numeric_limits<double>::infinity()) << format;
  }
}

// Each case sets a broken output folder and expects its exact message. A folder path with a NUL
// byte is reported as missing rather than cut at the NUL; cutting it would name out() itself,
// which exists.
TEST_F(Pipeline, OutputFolderIsCheckedAfterTheImageWork) {
  const auto photo = fixtures::make_image(in("a.png"), 20, 20, "PNG");
  const auto file = fixtures::make_image(in("file.png"), 5, 5, "PNG");
  struct Case {
    Json settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {settings(""), "Output folder is not set. Please configure it in Settings."},
      {settings(in("missing")),
       "Output folder does not exist. Please set a valid output folder in Settings."},
      {settings(file),
       "Output folder path is not a directory. Please set a valid folder path in Settings."},
      {settings(out().string() + std::string("\0x", 2)),
       "Output folder does not exist. Please set a valid output folder in Settings."},
      // A failing watermark comes first: the folder is looked at only after it.
      {settings("", {{"watermark_enabled", true},
                     {"watermark_type", "image"},
                     {"watermark_image_path", in("nope.png").string()}}),
       "Failed to add watermark: Watermark image file does not exist"},
  };
  // The photo itself is valid, so each failure comes only from the folder or, in the last case,
  // from the watermark.
  for (const auto& c : cases) EXPECT_EQ(error_of(photo, c.settings), c.error);
}

// Inputs that can't be opened for different reasons: a PNG signature followed by junk, 400 copies
// of one byte named .jpg, random bytes named .jpg, a text file, and a real JPEG cut short.
TEST_F(Pipeline, InputFailures) {
  const auto corrupt = fixtures::write_bytes(in("broken.png"), "\x89PNG\r\n\x1a\nnot really");
  const auto text = fixtures::write_bytes(in("notes.txt"), "hello");
  const auto noise = fixtures::write_bytes(in("noise.jpg"), std::string(400, '\xd3'));
  const auto random_jpg = fixtures::write_bytes(in("random.jpg"), fixtures::noise(400));
  // Cut inside its Huffman tables.
  const auto whole = fixtures::make_image(in("whole.jpg"), 64, 48, "JPEG");
  const std::string jpeg = fixtures::read_bytes(whole);
  // find locates the first occurrence of that two-byte marker, and the file is cut 12 bytes past
  // it.
  const auto cut = fixtures::write_bytes(in("cut.jpg"), jpeg.substr(0, jpeg.find("\xff\xc4") + 12));
  const std::string missing = in("none.png").string();
  struct Case {
    std::string path, starts, contains;
  };
  // Each case gives the path, the start the message must have, and a piece it must contain. An
  // empty piece is found anywhere, so it checks nothing further.
  const std::vector<Case> cases = {
      {missing, "Failed to open image: ", "No such file or directory (Path: " + missing + ")"},
      // ImageMagick would interpret these names itself if handed them.
      {"msl:" + missing, "Failed to open image: ", "No such file or directory"},
      {missing + "[0]", "Failed to open image: ", "No such file or directory"},
      {std::string("/tmp/a\0b.png", 12),
       "Failed to open image: path string contains null byte (Path: ", ""},
      {corrupt.string(), "Failed to open image: ", " (Path: " + corrupt.string() + ")"},
      {noise.string(), "Failed to open image: ", " (Path: " + noise.string() + ")"},
      {text.string(), "Failed to open image: ", " (Path: " + text.string() + ")"},
      // ImageMagick's reason, recorded on the image it gave up on.
      {random_jpg.string(), "Failed to open image: Not a JPEG file: ", " (Path: "},
      {cut.string(), "Failed to open image: Bogus Huffman table definition", " (Path: "},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(c.path, settings(out()));
    EXPECT_EQ(e.rfind(c.starts, 0), 0u) << e;
    EXPECT_NE(e.find(c.contains), std::string::npos) << e << " / " << c.contains;
    // Never an empty cause.
    EXPECT_NE(e.find("Failed to open image:  ("), 0u) << e;
    EXPECT_EQ(e.find(": (Path"), std::string::npos) << e;
  }
  fs::remove(whole);
  // No failed input may leave an output or a temporary file behind.
  EXPECT_TRUE(outputs().empty());
}

// These reads go straight through a new wand, not through the pipeline, so they test the security
// policy in force. Each coder that would run a script, follow a list of names, fetch a URL or
// build an image from the name itself must be refused with a message naming the security policy.
TEST_F(Pipeline, SecurityPolicyRefusesScriptAndIndirectReads) {
  // list.txt holds the path of x.png, so a text: or @ read that was allowed would open it.
  const auto list = fixtures::write_bytes(in("list.txt"), in("x.png").string());
  fixtures::make_image(in("x.png"), 4, 4, "PNG");
  fixtures::write_bytes(in("x.msl"),
                        "<image><read filename=\"" + in("x.png").string() + "\"/></image>");
  fixtures::write_bytes(in("x.mvg"),
                        "viewbox 0 0 4 4\nimage over 0,0 4,4 '" + in("x.png").string() + "'\n");
  // The readers that draw from the name and open no file are refused too.
  for (std::string name :
       {"msl:" + in("x.msl").string(), "mvg:" + in("x.mvg").string(), "svg:" + in("x.mvg").string(),
        "text:" + list.string(), "@" + list.string(), std::string("https://127.0.0.1:9/x.png"),
        "caption:" + in("x.png").string(), std::string("label:hello"),
        std::string("gradient:red-blue"), std::string("radial-gradient:red-blue"),
        std::string("hald:8"), std::string("xc:red")}) {
    Wand wand = new_wand();
    EXPECT_EQ(MagickReadImage(wand.get(), name.c_str()), MagickFalse) << name;
    EXPECT_NE(wand_error(wand.get(), "read").find("security policy"), std::string::npos) << name;
  }
}

// Red fills the whole 40 x 30 page, so the centre pixel must be red and the width must be the
// document's.
TEST_F(Pipeline, SvgInputStillReads) {
  // ImageMagick's own SVG reader draws through MVG, which the policy keeps.
  const auto svg = fixtures::write_bytes(
      in("logo.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)"
                      R"(<rect width="40" height="30" fill="red"/></svg>)");
  OJson r = process(svg, settings(out(), {{"output_format", "png"}}));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  Wand written = fixtures::load(out() / "logo.png");
  EXPECT_EQ(MagickGetImageWidth(written.get()), 40u);
  EXPECT_GT(fixtures::pixel_at(written.get(), 20, 15).r, 0.9);
}

// Prepends the byte order mark for the chosen order and widens each char to two bytes with a zero
// high byte. This is correct UTF-16 only for ASCII text, like the SVG here.
std::string utf16(std::string_view text, bool big_endian) {
  std::string out = big_endian ? "\xfe\xff" : "\xff\xfe";
  for (char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// librsvg reads a document after blanks, in UTF-16 and compressed with gzip;
// one of no size of its own is drawn at the extent of what it draws.
TEST_F(Pipeline, SvgInEveryFormLibrsvgReadsIsDrawn) {
  const std::string red = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)"
                          R"(<rect width="40" height="30" fill="red"/></svg>)";
  // Leading spaces, newlines, a tab and a CR LF before the root element.
  const std::string blanks = std::string(100, ' ') + std::string(50, '\n') + "\t\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The last three cases are gzip-compressed as .svgz: the plain document, the document after
  // blanks, and the document in UTF-16.
  const std::vector<Case> cases = {
      {"blanks.svg", blanks + red},
      {"utf16le.svg", utf16(R"(<?xml version="1.0" encoding="UTF-16"?>)" + red, false)},
      {"utf16be.svg", utf16(red, true)},
      {"plain.svgz", fixtures::gzip({{red, 1}})},
      {"blanks.svgz", fixtures::gzip({{blanks, 1}, {red, 1}})},
      {"utf16.svgz", fixtures::gzip({{utf16(red, false), 1}})},
  };
  // Every form must decode to the same 40-pixel-wide red page.
  for (const auto& c : cases) {
    OJson r = process(fixtures::write_bytes(in(c.name), c.bytes),
                      settings(out(), {{"output_format", "png"}, {"overwrite_existing", true}}));
    ASSERT_TRUE(r["success"].get<bool>()) << c.name << ": " << r.dump();
    Wand written = fixtures::load(r["outputPath"].get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(written.get()), 40u) << c.name;
    EXPECT_GT(fixtures::pixel_at(written.get(), 20, 15).r, 0.9) << c.name;
  }
  // Its content spans 10,20 to 110,70: a blue rectangle at the top left, a
  // green circle at the bottom right.
  const auto no_size = fixtures::write_bytes(
      in("nosize.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg">)"
                        R"(<rect x="10" y="20" width="50" height="25" fill="blue"/>)"
                        R"(<circle cx="100" cy="60" r="10" fill="lime"/></svg>)");
  // The content's extent is 10..110 by 20..70, so the size reported is 100 x 50. The info call and
  // the pipeline must agree on it.
  Outcome info = testing::call("get_image_file_info", {{"filePath", no_size.string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["width"], 100);
  EXPECT_EQ((*info)["height"], 50);
  OJson r = process(no_size, settings(out(), {{"output_format", "png"}}));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  Wand written = fixtures::load(r["outputPath"].get<std::string>());
  EXPECT_EQ(MagickGetImageWidth(written.get()), 100u);
  EXPECT_EQ(MagickGetImageHeight(written.get()), 50u);
  // The drawing is shifted by -10, -20 to the output's origin. Pixel 2,2 is 12,22 in the document,
  // inside the blue rectangle; pixel 90,40 is 100,60, the circle's centre, which is lime with no
  // red.
  EXPECT_GT(fixtures::pixel_at(written.get(), 2, 2).b, 0.9);
  EXPECT_GT(fixtures::pixel_at(written.get(), 90, 40).g, 0.9);
  EXPECT_LT(fixtures::pixel_at(written.get(), 90, 40).r, 0.1);
}

// An SVG may name any file of the disk in an <image>: a phone's upload must
// not draw the user's other pictures into outputs and thumbnails. Only what
// the document holds itself (a data: image) is drawn.
TEST_F(Pipeline, SvgDrawsNoOtherFile) {
  // A 20 x 20 lime picture. Any green at 5,5 of an output can only come from it, since the page is
  // red.
  const auto secret = fixtures::make_image(in("secret.png"), 20, 20, "PNG", "lime");
  const std::string inline_png = base64(fixtures::read_bytes(secret));
  // A red 40 x 40 page with a 20 x 20 <image> at its top-left corner that points at href.
  const auto svg_with = [&](const std::string& href) {
    return R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
           R"(width="40" height="40"><rect width="40" height="40" fill="red"/>)"
           R"(<image width="20" height="20" xlink:href=")" +
           href + R"("/></svg>)";
  };
  struct Case {
    std::string name, href;
    bool drawn;
  };
  // The first case is an SVG under a .jpg name, so the refusal must hold even when the file's name
  // says JPEG. A file: URL and a relative name are refused too, while a data: image inside the
  // document is drawn.
  for (const auto& c :
       std::vector<Case>{{"plain.jpg", secret.string(), false},
                         {"url.svg", "file://" + secret.string(), false},
                         {"relative.svg", "secret.png", false},
                         {"inline.svg", "data:image/png;base64," + inline_png, true}}) {
    const auto file = fixtures::write_bytes(in(c.name), svg_with(c.href));
    OJson r = process(file, settings(out(), {{"output_format", "png"}}));
    ASSERT_TRUE(r["success"].get<bool>()) << c.name << r.dump();
    Wand written = fixtures::load(r["outputPath"].get<std::string>());
    const auto corner = fixtures::pixel_at(written.get(), 5, 5);
    EXPECT_EQ(corner.g > 0.9, c.drawn) << c.name;
    // The red page must be drawn in every case, so a refused <image> still leaves the rest of the
    // document.
    EXPECT_GT(fixtures::pixel_at(written.get(), 30, 30).r, 0.9) << c.name;
    // The thumbnail, a base64 JPEG, must show the same result as the output.
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", file.string()}, {"maxSize", 40}});
    ASSERT_TRUE(thumb) << thumb.error();
    // A buffer the size of the base64 text is more than the decoded bytes need. EVP_DecodeBlock
    // returns how many bytes it wrote, and only those are read.
    std::string jpeg(thumb->get<std::string>().size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                        reinterpret_cast<const unsigned char*>(thumb->get<std::string>().data()),
                        static_cast<int>(jpeg.size()));
    Wand small = new_wand();
    ASSERT_EQ(MagickReadImageBlob(small.get(), jpeg.data(), static_cast<std::size_t>(n)),
              MagickTrue);
    // The 0.8 threshold, rather than 0.9, allows for the thumbnail's JPEG loss.
    EXPECT_EQ(fixtures::pixel_at(small.get(), 5, 5).g > 0.8, c.drawn) << c.name;
  }
}

// Fit resizes every frame: a small file of many pages must not make work
// and memory grow with its page count until the disk is full.
TEST_F(Pipeline, ManyPagesEnlargedFailAtOnceWithTheCause) {
  // A thousand 8 x 8 pages. Fit into 800 x 600 scales each page by 75, the smaller of 800/8 and
  // 600/8, to 600 x 600. The pipeline must refuse that total, naming the frame count and size, and
  // the preview call must refuse it too.
  std::vector<std::pair<std::size_t, std::size_t>> pages(1000, {8, 8});
  const auto tiff = fixtures::make_frames(in("pages.tif"), "TIFF", pages);
  const Json s =
      settings(out(), {{"resize_enabled", true}, {"resize_width", 800}, {"resize_height", 600}});
  const std::string e = error_of(tiff, s);
  EXPECT_EQ(
      e.rfind("Failed to resize image: cache resources exhausted: 1000 frames of 600 x 600", 0), 0u)
      << e;
  Outcome preview =
      testing::call("generate_preview_image", {{"filePath", tiff.string()}, {"settings", s}});
  ASSERT_FALSE(preview);
  EXPECT_NE(preview.error().find("cache resources exhausted"), std::string::npos)
      << preview.error();
  // Shrinking them is cheap and goes through.
  OJson r = process(tiff, settings(out(), {{"resize_enabled", true},
                                           {"resize_width", 4},
                                           {"resize_height", 4},
                                           {"output_format", "gif"}}));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(fixtures::size_of(r["outputPath"].get<std::string>()),
            (std::pair<std::size_t, std::size_t>{4, 4}));
}

// fs::exists follows links, so a dangling link looks free to the collision check. The move that
// refuses to replace still finds the name taken, and the retry numbers again from the stem a,
// passing a_1 as well, to reach a_2.
TEST_F(Pipeline, ANameTakenAtTheLastMomentNumbersFromTheOriginalName) {
  // Dangling links look free to the collision check but still hold their
  // names, as a file written by someone else just before the move would.
  const auto photo = fixtures::make_image(in("a.png"), 30, 20, "PNG");
  fs::create_symlink(in("gone-1"), out() / "a.jpg");
  fs::create_symlink(in("gone-2"), out() / "a_1.jpg");
  EXPECT_EQ(process(photo, settings(out()))["outputPath"], (out() / "a_2.jpg").string());
  // The links' targets must not be created, so writing never goes through an existing link.
  EXPECT_FALSE(fs::exists(in("gone-1")));
  EXPECT_FALSE(fs::exists(in("gone-2")));
}

// With RENAME_NOREPLACE refused, the program must still never replace a name: a.jpg holds someone
// else's bytes and b.jpg is a dangling link. The first round allows hard links and gives a_1 and
// b_1. The second round refuses links too and gives a_2 and b_2.
TEST_F(Pipeline, WithoutNoReplaceRenamesNothingIsReplacedOrLeftHalfWritten) {
  const auto photo = fixtures::make_image(in("a.png"), 30, 20, "PNG");
  fixtures::write_bytes(out() / "a.jpg", "someone else's");
  fs::create_symlink(in("gone"), out() / "b.jpg");  // taken, though it looks free
  const Json rename_b = settings(out(), {{"rename_enabled", true}, {"rename_pattern", "b"}});
  for (bool links : {true, false}) {
    refuse_no_replace = true;
    refuse_links = !links;
    OJson a = process(photo, settings(out()));
    OJson b = process(photo, rename_b);
    // The flags are reset at once, so the checks and later tests see normal renames and links.
    refuse_no_replace = refuse_links = false;
    const std::string n = links ? "1" : "2";
    EXPECT_EQ(a["outputPath"], (out() / ("a_" + n + ".jpg")).string()) << a.dump();
    EXPECT_EQ(b["outputPath"], (out() / ("b_" + n + ".jpg")).string()) << b.dump();
    // The output must be the whole image, not a cut or empty file.
    EXPECT_EQ(fixtures::size_of(out() / ("a_" + n + ".jpg")),
              (std::pair<std::size_t, std::size_t>{30, 20}));
  }
  // The other file's bytes stay, and the dangling link never gains a target.
  EXPECT_EQ(fixtures::read_bytes(out() / "a.jpg"), "someone else's");
  EXPECT_FALSE(fs::exists(in("gone")));
  EXPECT_EQ(outputs(), (std::vector<std::string>{"a.jpg", "a_1.jpg", "a_2.jpg", "b.jpg", "b_1.jpg",
                                                 "b_2.jpg"}));
}

// Percent signs, brackets and a coder-like prefix must be taken as plain characters in both the
// input name and the output name. A symlinked input is read through its link.
TEST_F(Pipeline, NamesWithPercentSignsPrefixesAndSymlinks) {
  const auto odd = fixtures::make_image(in("sale 50%d [1].png"), 30, 20, "PNG");
  fs::create_symlink(odd, in("link.png"));
  OJson r1 = process(odd, settings(out(), {{"output_format", "png"}}));
  EXPECT_EQ(r1["outputPath"], (out() / "sale 50%d [1].png").string());
  OJson r2 = process(in("link.png"),
                     settings(out(), {{"rename_enabled", true}, {"rename_pattern", "png:x%03d"}}));
  // "png:x%03d" is a file name, not a PNG request or a counter. The output is still JPEG, the
  // default format, as its first bytes show.
  EXPECT_EQ(r2["outputPath"], (out() / "png:x%03d.jpg").string());
  EXPECT_EQ(fixtures::read_bytes(out() / "png:x%03d.jpg").substr(0, 3), "\xff\xd8\xff");
  // A pattern's sub folder keeps its collisions inside it.
  fs::create_directory(out() / "sub");
  const Json sub = settings(out(), {{"rename_enabled", true}, {"rename_pattern", "sub/x"}});
  process(odd, sub);
  // The first run takes sub/x.jpg, so the second numbers inside sub.
  EXPECT_EQ(process(odd, sub)["outputPath"], (out() / "sub" / "x_1.jpg").string());
  // A name with NUL cannot be written, and nothing is left.
  const std::string e = error_of(
      odd, settings(out(), {{"rename_enabled", true}, {"rename_pattern", std::string("a\0b", 3)}}));
  EXPECT_EQ(e, "Failed to save image: name string contains null byte");
  // The NUL case left nothing behind: only the two named outputs and the sub folder remain.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"png:x%03d.jpg", "sale 50%d [1].png", "sub"}));
}

// Thresholds on channels from 0 to 1: a clearly green pixel, and a near-white one, the colour the
// watermark text is looked for in.
bool is_green(const fixtures::Rgba& p) { return p.g > 0.8 && p.r < 0.3 && p.b < 0.3; }
bool is_white(const fixtures::Rgba& p) { return p.r > 0.9 && p.g > 0.9 && p.b > 0.9; }

// The orientation that XMP metadata kept in `bytes` records, or 0.
unsigned xmp_orientation_of(std::string_view bytes) {
  // Reads the bytes and takes the XMP profile as text. It reads the character right after
  // tiff:Orientation=", a prefix of 18 characters. A single digit covers orientations 1 to 8.
  // Without XMP or without the attribute, the answer is 0.
  Wand wand = new_wand();
  MagickReadImageBlob(wand.get(), bytes.data(), bytes.size());
  std::size_t length = 0;
  unsigned char* xmp = MagickGetImageProfile(wand.get(), "xmp", &length);
  if (xmp == nullptr) return 0;
  const std::string text(reinterpret_cast<char*>(xmp), length);
  MagickRelinquishMemory(xmp);
  const auto at = text.find("tiff:Orientation=\"");
  return at == std::string::npos ? 0 : static_cast<unsigned>(text[at + 18] - '0');
}

// Shown as a viewer shows it, each output and preview of a photo stored
// turned has the upright size, its mark in the top-left corner and the
// watermark asked at the bottom right there, with EXIF kept or removed. HEIC
// and AVIF files carry their own rotation and mirroring besides the EXIF
// tag phones write: they are turned once.
TEST_F(Pipeline, EveryOrientationIsShownUprightWithTheWatermarkWhereAsked) {
  // The eight EXIF orientations as 320 x 200 JPEGs, plus HEIC and AVIF at 5 and 6, two of the
  // orientations that swap width and height.
  std::vector<std::pair<fs::path, std::string>> photos;
  for (unsigned char o = 1; o <= 8; ++o)
    photos.emplace_back(
        fixtures::make_turned_jpeg(in("o" + std::to_string(o) + ".jpg"), 320, 200, o),
        "JPEG orientation " + std::to_string(o));
  for (bool avif : {false, true})
    for (unsigned char o : {5, 6}) {
      const std::string name = std::string(avif ? "a" : "h") + std::to_string(o);
      photos.emplace_back(
          fixtures::make_turned_heif(in(name + (avif ? ".avif" : ".heic")), avif, 320, 200, o),
          std::string(avif ? "AVIF" : "HEIC") + " orientation " + std::to_string(o));
    }
  // Shown upright, 320 x 200 fit into 150 x 100 gives 150 x 93.75, kept as 93. The centroids are
  // fractions of width and height: the green mark must lie within the top-left quarter and the
  // white text past the middle both ways.
  const auto check = [](std::string_view bytes, const std::string& what) {
    Wand shown = fixtures::as_shown(bytes);
    ASSERT_EQ(MagickGetImageWidth(shown.get()), 150u) << what;
    ASSERT_EQ(MagickGetImageHeight(shown.get()), 93u) << what;
    const auto [mark_x, mark_y] = fixtures::centroid(shown.get(), is_green);
    EXPECT_TRUE(mark_x >= 0 && mark_x < 0.25 && mark_y >= 0 && mark_y < 0.25)
        << what << ": mark at " << mark_x << ", " << mark_y;
    const auto [text_x, text_y] = fixtures::centroid(shown.get(), is_white);
    EXPECT_TRUE(text_x > 0.5 && text_y > 0.5)
        << what << ": watermark at " << text_x << ", " << text_y;
    // An XMP orientation other than 1 would make a viewer turn the already upright pixels again.
    const unsigned xmp = xmp_orientation_of(bytes);
    EXPECT_TRUE(xmp == 0 || xmp == 1) << what << ": XMP orientation " << xmp;
  };
  for (const auto& [photo, label] : photos)
    for (bool remove_exif : {false, true}) {
      const Json s = settings(out(), {{"resize_enabled", true},
                                      {"resize_width", 150},
                                      {"resize_height", 100},
                                      {"watermark_enabled", true},
                                      {"watermark_font_size", 12},
                                      {"watermark_opacity", 1},
                                      {"remove_exif", remove_exif},
                                      {"overwrite_existing", true}});
      const std::string what = label + (remove_exif ? ", EXIF removed" : ", EXIF kept");
      // The same settings are run in each output format, then through the preview call.
      for (auto format : {"jpg", "png", "webp", "tiff"}) {
        Json as = s;
        as["output_format"] = format;
        OJson r = process(photo, as);
        ASSERT_TRUE(r["success"].get<bool>()) << what << " " << r.dump();
        check(fixtures::read_bytes(r["outputPath"].get<std::string>()), what + ", " + format);
      }
      Outcome preview =
          testing::call("generate_preview_image", {{"filePath", photo.string()}, {"settings", s}});
      ASSERT_TRUE(preview) << preview.error();
      check(fixtures::base64_bytes(preview->get<std::string>()), what + ", preview");
    }
}

// The colours asked stay those colours on a photo that ImageMagick reads in
// another colour space: white text stays white and a blue logo on white stays
// blue on white, in the photo's own format and another, and in the preview.
TEST_F(Pipeline, AWatermarkKeepsItsColoursOnEveryColourSpace) {
  // A mid-grey 500 x 300 photo, converted into the named colour space unless it is sRGB, then
  // saved in the given format.
  const auto photo_in = [&](const char* name, const char* format, ColorspaceType space) {
    Wand wand = fixtures::solid(500, 300, "#808080");
    if (space != sRGBColorspace) MagickTransformImageColorspace(wand.get(), space);
    fixtures::save(wand.get(), in(name), format);
    return in(name);
  };
  // A white 100 x 50 logo with a 50 x 26 blue block at 25,12, so the blue spans 25..75 by 12..38
  // within it.
  Wand logo = fixtures::solid(100, 50, "white");
  Wand blue = fixtures::solid(50, 26, "blue");
  MagickCompositeImage(logo.get(), blue.get(), OverCompositeOp, 25, 12);
  fixtures::save(logo.get(), in("logo.png"), "PNG");
  struct Case {
    fs::path photo;
    std::vector<const char*> formats;
  };
  // Each photo is written in its own format and in others, covering CMYK, greyscale and palette
  // sources.
  const std::vector<Case> cases = {
      {photo_in("grey.heic", "HEIC", sRGBColorspace), {"heic", "jpg", "tiff"}},
      {photo_in("grey.avif", "AVIF", sRGBColorspace), {"avif", "png"}},
      {photo_in("cmyk.jpg", "JPEG", CMYKColorspace), {"jpg", "tiff", "png"}},
      {photo_in("grey.jpg", "JPEG", GRAYColorspace), {"jpg", "png", "webp", "tiff"}},
      {photo_in("palette.gif", "GIF", sRGBColorspace), {"gif", "jpg"}},
  };
  // Each channel must be within 4 levels of 255 of the colour asked.
  const auto near = [](const fixtures::Rgba& p, double r, double g, double b) {
    constexpr double kLevels = 4 / 255.0;
    return std::abs(p.r - r) <= kLevels && std::abs(p.g - g) <= kLevels &&
           std::abs(p.b - b) <= kLevels;
  };
  const auto check = [&](std::string_view bytes, bool text, const std::string& what) {
    Wand shown = fixtures::as_shown(bytes);
    // For text, the brightest pixel in the top-left region, 10..200 by 10..100, where the 60-point
    // WWW sits, must be white. Any shift between colour spaces would tint or dim it.
    if (text) {
      fixtures::Rgba brightest{0, 0, 0, 1};
      for (std::size_t y = 10; y < 100; ++y)
        for (std::size_t x = 10; x < 200; ++x) {
          const auto p = fixtures::pixel_at(shown.get(), x, y);
          if (p.r + p.g + p.b > brightest.r + brightest.g + brightest.b) brightest = p;
        }
      EXPECT_TRUE(near(brightest, 1, 1, 1)) << what << ": text " << brightest.r * 255 << ","
                                            << brightest.g * 255 << "," << brightest.b * 255;
      return;
    }
    // For the logo placed top-left, the point 60,35 falls in the blue block and the point 15,15 in
    // the white border. Both rest on the logo being drawn at full size near the corner.
    const auto middle = fixtures::pixel_at(shown.get(), 60, 35);
    const auto edge = fixtures::pixel_at(shown.get(), 15, 15);
    EXPECT_TRUE(near(middle, 0, 0, 1)) << what << ": logo middle " << middle.r * 255 << ","
                                       << middle.g * 255 << "," << middle.b * 255;
    EXPECT_TRUE(near(edge, 1, 1, 1))
        << what << ": logo edge " << edge.r * 255 << "," << edge.g * 255 << "," << edge.b * 255;
  };
  for (const auto& c : cases)
    for (bool text : {true, false}) {
      // Both the text and the image path are given, and watermark_type alone picks which one is
      // drawn.
      const Json s = settings(out(), {{"watermark_enabled", true},
                                      {"watermark_type", text ? "text" : "image"},
                                      {"watermark_text", "WWW"},
                                      {"watermark_font_size", 60},
                                      {"watermark_position", "top-left"},
                                      {"watermark_opacity", 1},
                                      {"watermark_image_path", in("logo.png").string()},
                                      {"output_quality", 95},
                                      {"overwrite_existing", true}});
      const std::string what = c.photo.filename().string() + (text ? ", text" : ", logo");
      for (auto format : c.formats) {
        Json as = s;
        as["output_format"] = format;
        OJson r = process(c.photo, as);
        ASSERT_TRUE(r["success"].get<bool>()) << what << " " << r.dump();
        check(fixtures::read_bytes(r["outputPath"].get<std::string>()), text,
              what + " as " + format);
      }
      // The preview must keep the colours just as the written files do.
      Outcome preview = testing::call("generate_preview_image",
                                      {{"filePath", c.photo.string()}, {"settings", s}});
      ASSERT_TRUE(preview) << preview.error();
      check(fixtures::base64_bytes(preview->get<std::string>()), text, what + ", preview");
    }
}

// A JPEG reduced on reading, filled into a square: the output and the preview
// keep the disc round.
TEST_F(Pipeline, FillCropsAReducedJpegAndItsPreviewAlike) {
  // An 800 x 400 JPEG with a dark disc. Fill to 200 x 200 scales by 0.5 to 400 x 200 and crops the
  // width, so a 320-pixel disc must measure 160 each way. A stretched or wrongly cropped picture
  // would turn it into an ellipse.
  Wand photo = fixtures::disc(800, 400, 320);
  fixtures::save(photo.get(), in("disc.jpg"), "JPEG");
  const Json s = settings(out(), {{"resize_enabled", true},
                                  {"resize_mode", "fill"},
                                  {"resize_width", 200},
                                  {"resize_height", 200}});
  OJson r = process(in("disc.jpg"), s);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  Outcome preview = testing::call("generate_preview_image",
                                  {{"filePath", in("disc.jpg").string()}, {"settings", s}});
  ASSERT_TRUE(preview) << preview.error();
  // The written file and the decoded preview go through the same checks.
  for (const std::string& bytes : {fixtures::read_bytes(r["outputPath"].get<std::string>()),
                                   fixtures::base64_bytes(preview->get<std::string>())}) {
    Wand shown = fixtures::as_shown(bytes);
    EXPECT_EQ(MagickGetImageWidth(shown.get()), 200u);
    EXPECT_EQ(MagickGetImageHeight(shown.get()), 200u);
    const auto [w, h] = fixtures::dark_extent(shown.get());
    EXPECT_NEAR(w, 160, 2);
    EXPECT_NEAR(h, 160, 2);
  }
}

// With EXIF removed, the portrait must come out as 40 x 60 pixels, so the turn is applied to the
// pixels before the tag that asked for it goes.
TEST_F(Pipeline, StripTurnsAPhotoUprightFirst) {
  const auto photo = fixtures::make_rotated_jpeg(in("portrait.jpg"));
  OJson r = process(photo, settings(out(), {{"remove_exif", true}}));
  ASSERT_TRUE(r["success"].get<bool>());
  Wand written = fixtures::load(out() / "portrait.jpg");
  EXPECT_EQ(MagickGetImageWidth(written.get()), 40u);
  EXPECT_EQ(MagickGetImageHeight(written.get()), 60u);
  // Not RightTop: the tag that asked for the clockwise turn is gone from the written image.
  EXPECT_NE(MagickGetImageOrientation(written.get()), RightTopOrientation);
  // Turned clockwise: the stored left (red) half is now on top.
  EXPECT_GT(fixtures::pixel_at(written.get(), 20, 10).r, 0.8);
  EXPECT_GT(fixtures::pixel_at(written.get(), 20, 50).b, 0.8);
  size_t length = 0;
  unsigned char* exif = MagickGetImageProfile(written.get(), "exif", &length);
  // The profile is freed before the comparison, which only looks at whether a pointer came back.
  if (exif != nullptr) MagickRelinquishMemory(exif);
  EXPECT_EQ(exif, nullptr);
}

// A three-frame GIF and a two-layer PSD become single-frame JPEGs of their first frame. Because 60
// x 40 into 30 x 20 keeps the shape, fit and stretch give the same size.
TEST_F(Pipeline, LayersAndFramesWriteTheFirst) {
  const auto gif = fixtures::make_frames(in("anim.gif"), "GIF", {{60, 40}, {60, 40}, {60, 40}});
  const auto psd = fixtures::make_frames(in("layers.psd"), "PSD", {{80, 50}, {80, 50}});
  for (auto mode : {"fit", "stretch"}) {
    OJson r = process(gif, settings(out(), {{"resize_enabled", true},
                                            {"resize_mode", mode},
                                            {"resize_width", 30},
                                            {"resize_height", 20},
                                            {"overwrite_existing", true}}));
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    Wand written = fixtures::load(out() / "anim.jpg");
    EXPECT_EQ(MagickGetNumberImages(written.get()), 1u);
    EXPECT_EQ(MagickGetImageWidth(written.get()), 30u);
    EXPECT_GT(fixtures::pixel_at(written.get(), 15, 10).r, 0.9) << mode;  // the red first frame
  }
  OJson r = process(psd, settings(out()));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  // With resize left off, the PSD keeps its 80 x 50 size.
  EXPECT_EQ(fixtures::size_of(out() / "layers.jpg"), (std::pair<std::size_t, std::size_t>{80, 50}));
}

// Text on a black image with no opacity given, so the default opacity applies. The brightest red
// value anywhere must be about 0.5.
TEST_F(Pipeline, TextWatermarkAtHalfOpacityIsHalfTransparent) {
  const auto black = fixtures::make_image(in("black.png"), 300, 100, "PNG", "black");
  OJson r = process(black, settings(out(), {{"watermark_enabled", true},
                                            {"watermark_text", "WWW"},
                                            {"watermark_font_size", 40},
                                            {"watermark_position", "top-left"},
                                            {"output_format", "png"}}));
  ASSERT_TRUE(r["success"].get<bool>());
  Wand written = fixtures::load(out() / "black.png");
  double peak = 0;
  for (std::size_t y = 0; y < 100; ++y)
    for (std::size_t x = 0; x < 300; ++x)
      peak = std::max(peak, fixtures::pixel_at(written.get(), x, y).r);
  EXPECT_NEAR(peak, 0.5, 0.05);
}

// In the message, the width is 4 times and the height 1.5 times the size: 24150 gives 96600 x
// 36225. The failure comes before any output is written.
TEST_F(Pipeline, AFontSizeTooLargeToDrawFailsNamingIt) {
  const auto photo = fixtures::make_image(in("f.png"), 40, 40, "PNG");
  const std::string error = error_of(photo, settings(out(), {{"watermark_enabled", true},
                                                             {"watermark_text", "© me"},
                                                             {"watermark_font_size", 24150}}));
  EXPECT_TRUE(
      error.starts_with("Failed to add watermark: Failed to create text image: font size "
                        "24150 needs a text image of 96600 x 36225 pixels"))
      << error;
  EXPECT_TRUE(outputs().empty());
}

// With the flag set before the call, nothing is done and the error is exact.
TEST_F(Pipeline, CancelAndCounter) {
  const auto photo = fixtures::make_image(in("c.png"), 20, 20, "PNG");
  CANCEL_REQUESTED = true;
  EXPECT_EQ(error_of(photo, settings(out())), "Processing cancelled");
  EXPECT_TRUE(outputs().empty());
  // reset_cancel_flag clears the flag through the dispatcher. reset_batch_counter restarts the
  // program's counter, so the calls without batchIndex number from 001.
  testing::call("reset_cancel_flag");
  ASSERT_TRUE(testing::call("reset_batch_counter"));
  const Json s = settings(out(), {{"rename_enabled", true}, {"rename_pattern", "img_{###:1}"}});
  EXPECT_EQ(process(photo, s, std::nullopt)["outputPath"], (out() / "img_001.jpg").string());
  EXPECT_EQ(process(photo, s, std::nullopt)["outputPath"], (out() / "img_002.jpg").string());
  // An explicit index 9 gives 010 and leaves the counter alone, so the next call without an index
  // gets 003.
  EXPECT_EQ(process(photo, s, 9)["outputPath"], (out() / "img_010.jpg").string());
  EXPECT_EQ(process(photo, s, std::nullopt)["outputPath"], (out() / "img_003.jpg").string());
}

// The cancel check between steps meets a cancel that arrives during a long
// encode too late: the encoder itself is stopped, and what it had made is not
// a file. An image already encoded whole is saved.
TEST_F(Pipeline, ACancelDuringTheEncodeLeavesNoFile) {
  // A noisy 600 x 400 PNG. After 100 rows the hook cancels in the middle of the encode, and
  // process_here keeps the whole call on this thread.
  Wand noise = fixtures::gradient(600, 400);
  MagickAddNoiseImage(noise.get(), RandomNoise);
  fixtures::save(noise.get(), in("n.png"), "PNG");
  const Json s = settings(out(), {{"output_format", "png"}});

  cancel_after_png_rows = 100;
  EXPECT_EQ(error_of(in("n.png"), s, true), "Processing cancelled");
  // Setting -1 afterwards stops the hook from cancelling again.
  cancel_after_png_rows = -1;
  EXPECT_TRUE(outputs().empty());  // no cut file, no temporary one either

  CANCEL_REQUESTED = false;
  // The second run cancels only during the final rename. The file, already whole, is kept and must
  // match the noise image pixel for pixel.
  cancel_on_rename = true;
  OJson r = process_here(in("n.png"), s);
  cancel_on_rename = false;
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(fixtures::different_pixels(fixtures::load(r["outputPath"].get<std::string>()).get(),
                                       noise.get()),
            0.0);
}

TEST_F(Pipeline, DateTokensUseTheSetClock) {
  const auto photo = fixtures::make_image(in("d.png"), 10, 10, "PNG");
  using namespace std::chrono;
  // The clock is set to 23:59 on 5 March in this process, which is why process_here is used. It is
  // cleared afterwards so later names use the real time.
  set_naming_clock_for_tests(sys_days{2026y / March / 5} + 23h + 59min);
  OJson r = process_here(
      photo, settings(out(), {{"rename_enabled", true}, {"rename_pattern", "{year}{month}{day}"}}));
  set_naming_clock_for_tests(std::nullopt);
  EXPECT_EQ(r["outputPath"], (out() / "20260305.jpg").string());
}

// Stands in for the application. emit records each event under the mutex, then calls on_emit
// outside the lock, so a callback such as one setting CANCEL_REQUESTED runs with each progress
// event. The dialogs and open do nothing.
class RecordingApp : public AppHandle {
 public:
  std::function<void(const OJson&)> on_emit;
  std::vector<std::pair<std::string, OJson>> events;
  void emit(std::string_view event, const OJson& payload) override {
    {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    }
    if (on_emit) on_emit(payload);
  }
  MainWindow* main_window() override { return nullptr; }
  std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::expected<std::vector<std::string>, std::string> pick_files(
      const std::vector<FileFilter>&) override {
    return std::vector<std::string>{};
  }
  Status open(const std::string&) override { return {}; }
  std::mutex mutex;
};

// BATCH_COUNTER is set to 40, yet the names are img_001 and img_003 and the counter stays at 40. A
// batch numbers each file by its position, and a failed file still uses up its number.
TEST_F(Pipeline, BatchReportsEachFileAndAnswersInOrder) {
  const auto a = fixtures::make_image(in("a.png"), 10, 10, "PNG");
  const auto b = fixtures::make_image(in("b.png"), 10, 10, "PNG");
  auto app = std::make_shared<RecordingApp>();
  BATCH_COUNTER = 40;
  const Json s = settings(out(), {{"rename_enabled", true}, {"rename_pattern", "img_{###:1}"}});
  Outcome answer = testing::call(
      "process_images_batch",
      {{"inputPaths", {a.string(), in("missing.png").string(), b.string()}}, {"settings", s}}, app);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)[0]["outputPath"], (out() / "img_001.jpg").string());
  EXPECT_EQ((*answer)[1]["originalPath"], in("missing.png").string());
  EXPECT_EQ((*answer)[1]["errorMessage"].get<std::string>().rfind("Failed to open image: ", 0), 0u);
  EXPECT_EQ((*answer)[2]["outputPath"], (out() / "img_003.jpg").string());
  EXPECT_EQ(BATCH_COUNTER.load(), 40u);
  ASSERT_EQ(app->events.size(), 3u);
  EXPECT_EQ(app->events[0].first, "batch-progress");
  // Each progress event gives the 1-based position, the total, and the file's name without its
  // folder.
  EXPECT_EQ(dump_json(app->events[1].second),
            R"({"current":2,"total":3,"current_file":"missing.png"})");
  EXPECT_EQ(app->events[2].second["current"], 3);

  // An empty list answers [] and emits nothing.
  Outcome empty =
      testing::call("process_images_batch", {{"inputPaths", Json::array()}, {"settings", s}}, app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(dump_json(*empty), "[]");
  EXPECT_EQ(app->events.size(), 3u);
  // No application handle: no events, same answers.
  Outcome quiet = testing::call("process_images_batch", {{"inputPaths", {"/"}}, {"settings", s}});
  ASSERT_TRUE(quiet);
  EXPECT_FALSE((*quiet)[0]["success"].get<bool>());
}

// on_emit sets the flag when the second file's progress is emitted, so file 1 is written while
// files 2 and 3 fail with the cancel message. A progress event is still emitted for each file,
// three in all.
TEST_F(Pipeline, CancelDuringABatchFailsTheRest) {
  std::vector<std::string> paths;
  for (auto name : {"1.png", "2.png", "3.png"})
    paths.push_back(fixtures::make_image(in(name), 10, 10, "PNG").string());
  auto app = std::make_shared<RecordingApp>();
  app->on_emit = [](const OJson& progress) {
    if (progress["current"] == 2) CANCEL_REQUESTED = true;  // the user cancels after file 1
  };
  Outcome answer = testing::call("process_images_batch",
                                 {{"inputPaths", paths}, {"settings", settings(out())}}, app);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)[0]["success"].get<bool>());
  EXPECT_EQ((*answer)[1]["errorMessage"], "Processing cancelled");
  EXPECT_EQ((*answer)[2]["errorMessage"], "Processing cancelled");
  EXPECT_EQ(app->events.size(), 3u);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"1.jpg"}));
  // Events name each file by its name only, without the folder.
  EXPECT_EQ(dump_json(app->events[0].second["current_file"]), "\"1.png\"");
}

}  // namespace
}  // namespace velto::image
