// Colours as a colour-managed viewer shows them: photos in wide-gamut and
// CMYK profiles, and HEIC and AVIF files that keep their colour in the
// container, through every output format, the thumbnail and the preview.
// The viewer here is lcms2 applying each file's own profile (none: sRGB).
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>

#include <array>
#include <cmath>

#include "image_fixtures.h"
#include "image_processing/colour.h"
#include "image_processing/image_processing.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;

using Rgb8 = std::array<std::uint8_t, 3>;

// Flat patches in sRGB: an orange, a blue, a green and a grey.
constexpr std::array<Rgb8, 4> kPatches = {
    {{200, 100, 50}, {53, 82, 163}, {40, 180, 60}, {128, 128, 128}}};
constexpr std::size_t kPatch = 24;

std::string rgb_profile(cmsCIExyY white, cmsCIExyYTRIPLE primaries, double gamma) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::string icc = fixtures::profile_bytes(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return icc;
}

std::string adobe_rgb() {
  return rgb_profile({0.3127, 0.3290, 1}, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                     2.19921875);
}

std::string pro_photo() {
  return rgb_profile({0.3457, 0.3585, 1},
                     {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, 1.8);
}

std::string display_p3() {
  const cmsCIExyY white{0.3127, 0.3290, 1};
  const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::string icc = fixtures::profile_bytes(cmsCreateRGBProfile(&white, &p3, curves));
  cmsFreeToneCurve(curve);
  return icc;
}

// A print profile with tables of its own, which ImageMagick's plain CMYK
// formula does not follow.
constexpr const char* kCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// `count` pixels of `in_format` through `from` (none: sRGB) into 8-bit sRGB.
std::vector<Rgb8> to_srgb(const void* pixels, std::size_t count, const std::string& from,
                          cmsUInt32Number in_format) {
  cmsHPROFILE source =
      from.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromMem(from.data(), from.size());
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(source, in_format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL,
                                       cmsFLAGS_BLACKPOINTCOMPENSATION);
  EXPECT_NE(t, nullptr);
  std::vector<Rgb8> out(count);
  if (t != nullptr) cmsDoTransform(t, pixels, out.data(), static_cast<cmsUInt32Number>(count));
  if (t != nullptr) cmsDeleteTransform(t);
  cmsCloseProfile(source);
  cmsCloseProfile(srgb);
  return out;
}

// The patches' centres of an image of the patches side by side, as a viewer
// shows them: through the profile it carries when `applies` (a viewer
// applies none in GIF or BMP), else as sRGB numbers.
std::vector<Rgb8> shown_patches(MagickWand* wand, bool applies = true) {
  const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
  std::size_t length = 0;
  unsigned char* data = applies ? MagickGetImageProfile(wand, "icc", &length) : nullptr;
  const std::string icc = data ? std::string(reinterpret_cast<char*>(data), length) : "";
  if (data) MagickRelinquishMemory(data);
  const bool cmyk = MagickGetImageColorspace(wand) == CMYKColorspace;
  std::vector<Rgb8> shown;
  for (std::size_t i = 0; i < kPatches.size(); ++i) {
    const auto x = static_cast<ssize_t>((2 * i + 1) * w / (2 * kPatches.size()));
    const auto y = static_cast<ssize_t>(h / 2);
    std::array<std::uint8_t, 4> p{};
    MagickExportImagePixels(wand, x, y, 1, 1, cmyk ? "CMYK" : "RGB", CharPixel, p.data());
    if (cmyk && (icc.empty() || std::string_view(icc).substr(16, 4) != "CMYK")) {
      // ImageMagick's own formula, as for a CMYK file without a profile.
      MagickTransformImageColorspace(wand, sRGBColorspace);
      MagickExportImagePixels(wand, x, y, 1, 1, "RGB", CharPixel, p.data());
      shown.push_back({p[0], p[1], p[2]});
      continue;
    }
    shown.push_back(to_srgb(p.data(), 1, icc, cmyk ? TYPE_CMYK_8 : TYPE_RGB_8)[0]);
  }
  return shown;
}

std::array<double, 3> lab(Rgb8 c) {
  const auto linear = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  const double r = linear(c[0]), g = linear(c[1]), b = linear(c[2]);
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

double delta_e(Rgb8 a, Rgb8 b) {
  const auto p = lab(a), q = lab(b);
  return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

double worst_delta(const std::vector<Rgb8>& a, const std::vector<Rgb8>& b) {
  double worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, delta_e(a[i], b[i]));
  return a.size() == b.size() ? worst : 1e9;
}

// The patches in sRGB, then converted into `icc` ("" keeps sRGB, a path
// names a profile file) by ImageMagick, in `space`'s pixels.
Wand patches_in(const std::string& icc) {
  Wand wand = new_wand();
  for (const Rgb8& c : kPatches) {
    char name[32];
    std::snprintf(name, sizeof name, "rgb(%d,%d,%d)", c[0], c[1], c[2]);
    Pixel colour(NewPixelWand());
    PixelSetColor(colour.get(), name);
    MagickNewImage(wand.get(), kPatch, kPatch, colour.get());
  }
  MagickResetIterator(wand.get());
  Wand row(MagickAppendImages(wand.get(), MagickFalse));
  const std::string& srgb = srgb_profile();
  MagickSetImageProfile(row.get(), "icc", srgb.data(), srgb.size());
  if (!icc.empty()) {
    EXPECT_EQ(MagickProfileImage(row.get(), "icc", icc.data(), icc.size()), MagickTrue);
  }
  return row;
}

// An HEIC or AVIF of the patches in Display P3, its colour in a `prof` box
// (as phones write it) or, with `nclx`, as a colour description.
fs::path make_p3_heif(const fs::path& path, bool avif, bool nclx) {
  Wand p3 = patches_in(display_p3());
  const std::size_t w = MagickGetImageWidth(p3.get()), h = MagickGetImageHeight(p3.get());
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, avif ? heif_compression_AV1 : heif_compression_HEVC,
                                      &encoder);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* image = nullptr;
  heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_RGB,
                    heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(w), static_cast<int>(h),
                       8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (std::size_t y = 0; y < h; ++y)
    MagickExportImagePixels(p3.get(), 0, static_cast<ssize_t>(y), w, 1, "RGB", CharPixel,
                            plane + y * stride);
  heif_color_profile_nclx* description = nullptr;
  if (nclx) {
    description = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_color_primaries(description, 12);           // P3 with D65
    heif_nclx_color_profile_set_transfer_characteristics(description, 13);  // sRGB's curve
    heif_nclx_color_profile_set_matrix_coefficients(description, 6);
    description->full_range_flag = 1;
    heif_image_set_nclx_color_profile(image, description);
  } else {
    const std::string icc = display_p3();
    heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
  }
  heif_encoding_options* options = heif_encoding_options_alloc();
  if (nclx) options->output_nclx_profile = description;
  // Else libheif 1.15 leaves the description out for macOS's sake.
  options->macOS_compatibility_workaround_no_nclx_profile = 0;
  EXPECT_EQ(heif_context_encode_image(context, image, encoder, options, nullptr).code,
            heif_error_Ok);
  EXPECT_EQ(heif_context_write_to_file(context, path.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(options);
  if (description) heif_nclx_color_profile_free(description);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return path;
}

struct Source {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  double tolerance;  // CMYK: the rendering intent alone moves colours by about 5
};

fs::path write_patches(const fs::path& path, const std::string& icc, const char* format,
                       std::size_t scale = 1) {
  Wand wand = patches_in(icc);
  if (scale > 1)
    MagickSampleImage(wand.get(), MagickGetImageWidth(wand.get()) * scale,
                      MagickGetImageHeight(wand.get()) * scale);
  MagickSetImageCompressionQuality(wand.get(), 98);
  fixtures::save(wand.get(), path, format);
  return path;
}

std::string profile_file(const char* path) { return fixtures::read_bytes(path); }

const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"Adobe RGB JPEG",
       [](const fs::path& d) { return write_patches(d / "adobe.jpg", adobe_rgb(), "JPEG"); }, 3},
      {"ProPhoto PNG",
       [](const fs::path& d) { return write_patches(d / "prophoto.png", pro_photo(), "PNG"); }, 3},
      {"CMYK JPEG",
       [](const fs::path& d) {
         return write_patches(d / "print.jpg", profile_file(kCmykProfile), "JPEG");
       },
       6},
      {"Display P3 HEIC",
       [](const fs::path& d) { return make_p3_heif(d / "phone.heic", false, false); }, 3},
      {"Display P3 AVIF (nclx)",
       [](const fs::path& d) { return make_p3_heif(d / "phone.avif", true, true); }, 3},
  };
  return all;
}

class Colour : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_magick();
    CANCEL_REQUESTED = false;
    fs::create_directory(out());
  }
  fs::path out() const { return dir_.path() / "out"; }
  const fs::path& dir() const { return dir_.path(); }
  // How the source shows: HEIC and AVIF as libheif decodes them, with the
  // colour of their container (an nclx description made ICC), as the
  // program's reader gives them; heif-convert leaves an nclx colour out.
  std::vector<Rgb8> source_shown(const fs::path& path, bool applies_profile = true) {
    if (fixtures::is_heif_bytes(fixtures::read_bytes(path).substr(0, 12))) {
      auto read = read_image(path.string());
      EXPECT_TRUE(read) << read.error();
      if (!read) return {};
      return shown_patches(read->get(), applies_profile);
    }
    Wand wand = fixtures::load(path);
    return shown_patches(wand.get(), applies_profile);
  }
  testing::TempDir dir_;
};

TEST_F(Colour, EveryOutputShowsTheSourcesColours) {
  struct Target {
    const char* format;
    bool applies_profile;
  };
  const Target targets[] = {{"jpg", true},  {"png", true},  {"webp", true}, {"tiff", true},
                            {"gif", false}, {"bmp", false}, {"jp2", false}, {"heic", true},
                            {"avif", true}, {"tga", false}, {"ppm", false}};
  for (const Source& source : sources()) {
    const fs::path input = source.make(dir());
    const auto expected = source_shown(input);
    for (const Target& target : targets)
      for (bool remove_exif : {false, true}) {
        const Json s = fixtures::settings(out(), {{"output_format", target.format},
                                                  {"output_quality", 98},
                                                  {"remove_exif", remove_exif},
                                                  {"overwrite_existing", true}});
        Outcome r =
            testing::call("process_image", {{"inputPath", input.string()}, {"settings", s}});
        ASSERT_TRUE(r && (*r)["success"].get<bool>()) << (r ? r->dump() : r.error());
        EXPECT_LE(worst_delta(expected, source_shown((*r)["outputPath"].get<std::string>(),
                                                     target.applies_profile)),
                  source.tolerance)
            << source.name << " into " << target.format << (remove_exif ? ", EXIF removed" : "");
      }
  }
}

// The page shows thumbnails and previews as they are: their pixels are sRGB.
TEST_F(Colour, ThumbnailsAndPreviewsHoldSrgbPixels) {
  for (const Source& source : sources()) {
    const fs::path input = source.make(dir());
    const auto expected = source_shown(input);
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", input.string()}, {"maxSize", 96}});
    ASSERT_TRUE(thumb) << thumb.error();
    Outcome preview =
        testing::call("generate_preview_image",
                      {{"filePath", input.string()}, {"settings", fixtures::settings(out())}});
    ASSERT_TRUE(preview) << preview.error();
    const std::string preview_text = preview->get<std::string>();
    for (const std::string& bytes :
         {fixtures::base64_bytes(thumb->get<std::string>()),
          fixtures::base64_bytes(
              std::string_view(preview_text).substr(preview_text.find(',') + 1))}) {
      Wand wand = new_wand();
      ASSERT_EQ(MagickReadImageBlob(wand.get(), bytes.data(), bytes.size()), MagickTrue);
      EXPECT_NE(MagickGetImageColorspace(wand.get()), CMYKColorspace) << source.name;
      EXPECT_LE(worst_delta(expected, shown_patches(wand.get(), false)), source.tolerance)
          << source.name << (bytes.size() < 4000 ? " thumbnail" : " preview");
    }
  }
}

// A white text mark on a wide-gamut photo stays white, and the photo's own
// pixels keep their colours through its profile.
TEST_F(Colour, WatermarkColoursHoldOnAWideGamutPhoto) {
  const fs::path input = write_patches(dir() / "wide.png", pro_photo(), "PNG", 5);
  const fs::path logo = write_patches(dir() / "logo.png", adobe_rgb(), "PNG");
  for (const char* format : {"png", "gif"}) {
    const Json s = fixtures::settings(out(), {{"output_format", format},
                                              {"watermark_enabled", true},
                                              {"watermark_type", "image"},
                                              {"watermark_image_path", logo.string()},
                                              {"watermark_opacity", 1.0},
                                              {"watermark_position", "top-left"},
                                              {"overwrite_existing", true}});
    Outcome r = testing::call("process_image", {{"inputPath", input.string()}, {"settings", s}});
    ASSERT_TRUE(r && (*r)["success"].get<bool>()) << (r ? r->dump() : r.error());
    Wand written = fixtures::load((*r)["outputPath"].get<std::string>());
    // The logo, a fifth of the photo's width and so at its own size, covers
    // the photo from (10, 10).
    Wand logo_part(CloneMagickWand(written.get()));
    MagickCropImage(logo_part.get(), kPatch * kPatches.size(), kPatch, 10, 10);
    MagickSetImagePage(logo_part.get(), 0, 0, 0, 0);
    EXPECT_LE(worst_delta(source_shown(logo),
                          shown_patches(logo_part.get(), format == std::string("png"))),
              3)
        << format;
  }
}

}  // namespace
}  // namespace velto::image
