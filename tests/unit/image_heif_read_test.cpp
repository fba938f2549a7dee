// HEIC and AVIF files that heif-enc, libvips and libheif wrote, read through
// libheif: their transparency and colours in every output, the thumbnail and
// the preview, beside heif-convert's picture of them; the primary image's
// size where a thumbnail item is stored first; turned and mirrored files
// upright; 10-bit files kept deeper than 8 bits; EXIF and XMP kept.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdlib>
#include <set>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::Rgba;
using fixtures::settings;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void shell(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// 96 x 64, clear but for an opaque orange block in the middle, as an RGBA
// PNG (a palette would lose heif-enc the alpha plane).
fs::path clear_png(const fs::path& path) {
  Wand wand = fixtures::solid(96, 64, "transparent");
  Wand block = fixtures::solid(48, 32, "#d04010");
  MagickCompositeImage(wand.get(), block.get(), OverCompositeOp, 24, 16);
  MagickSetOption(wand.get(), "png:color-type", "6");
  fixtures::save(wand.get(), path, "PNG");
  return path;
}

bool near(const Rgba& a, const Rgba& b, double within = 0.04) {
  return std::abs(a.r - b.r) <= within && std::abs(a.g - b.g) <= within &&
         std::abs(a.b - b.b) <= within;
}

std::string text(const Rgba& p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) +
         ", alpha " + std::to_string(p.a) + ")";
}

Rgba centre(MagickWand* wand) {
  return fixtures::pixel_at(wand, MagickGetImageWidth(wand) / 2, MagickGetImageHeight(wand) / 2);
}

std::string data_url_bytes(const Outcome& answer) {
  const std::string value = answer ? answer->get<std::string>() : "";
  return fixtures::base64_bytes(std::string_view(value).substr(value.find(',') + 1));
}

using HeifRead = fixtures::ProcessingTest;

// Clear where the source is clear, its colour inside: WebP, PNG and AVIF
// keep the alpha plane; JPEG, the thumbnail and the preview show the clear
// area white, as they show a transparent PNG's.
TEST_F(HeifRead, AlphaAndColourAsHeifConvertShowsThem) {
  const fs::path png = clear_png(in("clear.png"));
  struct Source {
    const char* name;
    std::string make;  // the command that writes `file` from the PNG; none for the PNG
    const char* file;
    const char* format;
  };
  const std::string from = quoted(png);
  const Source sources[] = {
      {"transparent PNG", "", "clear.png", "png"},
      {"libvips AVIF", "vips copy " + from + " " + quoted(in("vips.avif[Q=90]")), "vips.avif",
       "avif"},
      {"libvips HEIC", "vips copy " + from + " " + quoted(in("vips.heic[Q=90]")), "vips.heic",
       "heic"},
      {"heif-enc AVIF", "heif-enc -A -q 90 " + from + " -o " + quoted(in("enc.avif")), "enc.avif",
       "avif"},
      {"heif-enc HEIC", "heif-enc -q 90 " + from + " -o " + quoted(in("enc.heic")), "enc.heic",
       "heic"},
  };
  for (const Source& source : sources) {
    if (!source.make.empty()) shell(source.make);
    const fs::path file = in(source.file);
    Wand reference = fixtures::load(file);  // heif-convert's PNG for HEIC and AVIF
    const Rgba inside = centre(reference.get());
    ASSERT_LT(fixtures::pixel_at(reference.get(), 0, 0).a, 0.01) << source.name;
    ASSERT_GT(inside.a, 0.99) << source.name;

    Outcome info = testing::call("get_image_file_info", {{"filePath", file.string()}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["format"], source.format) << source.name;
    EXPECT_EQ((*info)["width"], 96) << source.name;
    EXPECT_EQ((*info)["height"], 64) << source.name;

    const auto check = [&](MagickWand* shown, bool clear, const std::string& what) {
      ASSERT_EQ(MagickGetImageWidth(shown), 96u) << what;
      const Rgba corner = fixtures::pixel_at(shown, 0, 0);
      if (clear)
        EXPECT_LT(corner.a, 0.01) << what << ": corner " << text(corner);
      else
        EXPECT_TRUE(corner.a > 0.99 && near(corner, {1, 1, 1, 1}))
            << what << ": corner " << text(corner);
      const Rgba middle = centre(shown);
      EXPECT_GT(middle.a, 0.99) << what;
      EXPECT_TRUE(near(middle, inside)) << what << ": " << text(middle) << " for " << text(inside);
    };
    for (auto [format, clear] : {std::pair{"webp", true}, std::pair{"png", true},
                                 std::pair{"avif", true}, std::pair{"jpg", false}}) {
      const fs::path written = process(file, settings(out(), {{"output_format", format},
                                                              {"output_quality", 95},
                                                              {"overwrite_existing", true}}));
      check(fixtures::load(written).get(), clear, std::string(source.name) + " into " + format);
    }
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", file.string()}, {"maxSize", 96}});
    ASSERT_TRUE(thumb) << thumb.error();
    check(fixtures::from_base64(thumb->get<std::string>()).get(), false,
          std::string(source.name) + " thumbnail");
    Outcome preview = testing::call("generate_preview_image",
                                    {{"filePath", file.string()}, {"settings", settings(out())}});
    ASSERT_TRUE(preview) << preview.error();
    check(fixtures::as_shown(data_url_bytes(preview)).get(), false,
          std::string(source.name) + " preview");
  }
}

heif_image* solid_heif_image(int width, int height, std::uint8_t r, std::uint8_t g,
                             std::uint8_t b) {
  const std::string colour =
      "rgb(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")";
  return fixtures::heif_rgb_of(fixtures::solid(width, height, colour.c_str()).get());
}

// A 320 x 180 blue primary image whose 128 x 72 red thumbnail item is
// stored before it, as some cameras write them.
fs::path thumbnail_first(const fs::path& path) {
  fixtures::HeifEncoding heif(heif_compression_HEVC);
  heif_encoder_set_lossy_quality(heif.encoder, 90);
  heif_image* small = solid_heif_image(128, 72, 220, 20, 20);
  heif_image* large = solid_heif_image(320, 180, 20, 40, 220);
  heif_image_handle* thumb = nullptr;
  heif_image_handle* primary = nullptr;
  EXPECT_EQ(heif_context_encode_image(heif.context, small, heif.encoder, nullptr, &thumb).code,
            heif_error_Ok);
  EXPECT_EQ(heif_context_encode_image(heif.context, large, heif.encoder, nullptr, &primary).code,
            heif_error_Ok);
  // libheif 1.15 takes the thumbnail first, whatever its parameters' names say.
  heif_context_assign_thumbnail(heif.context, thumb, primary);
  heif_context_set_primary_image(heif.context, primary);
  EXPECT_EQ(heif_context_write_to_file(heif.context, path.c_str()).code, heif_error_Ok);
  heif_image_handle_release(thumb);
  heif_image_handle_release(primary);
  heif_image_release(small);
  heif_image_release(large);
  return path;
}

bool is_blue(const Rgba& p) { return p.b > 0.7 && p.r < 0.3; }
bool is_red(const Rgba& p) { return p.r > 0.7 && p.b < 0.3; }

// Information and every output give the primary image; a thumbnail takes
// the thumbnail item where it covers the size asked, else the primary image.
TEST_F(HeifRead, AThumbnailItemNeverStandsInForThePicture) {
  const fs::path file = thumbnail_first(in("thumb-first.heic"));
  Wand reference = fixtures::load(file);
  ASSERT_EQ(MagickGetImageWidth(reference.get()), 320u);
  Outcome info = testing::call("get_image_file_info", {{"filePath", file.string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["width"], 320);
  EXPECT_EQ((*info)["height"], 180);
  for (auto format : {"png", "webp", "avif", "jpg", "heic"}) {
    Wand written = fixtures::load(
        process(file, settings(out(), {{"output_format", format}, {"overwrite_existing", true}})));
    EXPECT_EQ(MagickGetImageWidth(written.get()), 320u) << format;
    EXPECT_EQ(MagickGetImageHeight(written.get()), 180u) << format;
    EXPECT_TRUE(is_blue(centre(written.get()))) << format << ": " << text(centre(written.get()));
  }
  Outcome preview = testing::call("generate_preview_image",
                                  {{"filePath", file.string()}, {"settings", settings(out())}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(is_blue(centre(fixtures::as_shown(data_url_bytes(preview)).get())));
  struct Thumb {
    int size;
    std::size_t height;
    bool from_item;
  };
  for (const Thumb t : {Thumb{64, 36, true}, Thumb{256, 144, false}}) {
    Outcome thumb = testing::call("generate_thumbnail_base64",
                                  {{"filePath", file.string()}, {"maxSize", t.size}});
    ASSERT_TRUE(thumb) << thumb.error();
    Wand shown = fixtures::from_base64(thumb->get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(shown.get()), static_cast<std::size_t>(t.size));
    EXPECT_EQ(MagickGetImageHeight(shown.get()), t.height);
    EXPECT_TRUE(t.from_item ? is_red(centre(shown.get())) : is_blue(centre(shown.get())))
        << t.size << ": " << text(centre(shown.get()));
  }
  // heif-enc's own thumbnail item, stored after the primary image.
  const fs::path png = clear_png(in("clear.png"));
  shell("heif-enc -q 90 -t 32 " + quoted(png) + " -o " + quoted(in("enc-thumb.heic")));
  Outcome enc = testing::call("get_image_file_info", {{"filePath", in("enc-thumb.heic").string()}});
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ((*enc)["width"], 96);
}

// Rotation and mirroring in the container are applied as heif-convert
// applies them, once, whatever EXIF orientation the file carries as well.
TEST_F(HeifRead, TurnedAndMirroredFilesComeOutAsHeifConvertShowsThem) {
  for (bool avif : {false, true})
    for (unsigned char o = 1; o <= 8; ++o) {
      const std::string name = std::string(avif ? "a" : "h") + std::to_string(o);
      const fs::path file =
          fixtures::make_turned_heif(in(name + (avif ? ".avif" : ".heic")), avif, 120, 80, o);
      Wand reference = fixtures::load(file);
      Wand written = fixtures::load(
          process(file, settings(out(), {{"output_format", "png"}, {"overwrite_existing", true}})));
      ASSERT_EQ(MagickGetImageWidth(written.get()), MagickGetImageWidth(reference.get())) << name;
      ASSERT_EQ(MagickGetImageHeight(written.get()), MagickGetImageHeight(reference.get())) << name;
      double distance = 1;
      Wand difference(MagickCompareImages(written.get(), reference.get(),
                                          RootMeanSquaredErrorMetric, &distance));
      EXPECT_LT(distance, 0.02) << name;
    }
}

// A 1024 x 8 gradient in 16 bits: 1024 levels of red along a row.
fs::path deep_gradient_png(const fs::path& path) {
  std::vector<std::uint16_t> rgb(1024 * 8 * 3);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 1024; ++x) {
      std::uint16_t* p = &rgb[(y * 1024 + x) * 3];
      p[0] = static_cast<std::uint16_t>(x * 64), p[1] = 20000, p[2] = 40000;
    }
  Wand wand = new_wand();
  MagickConstituteImage(wand.get(), 1024, 8, "RGB", ShortPixel, rgb.data());
  MagickSetImageDepth(wand.get(), 16);
  fixtures::save(wand.get(), path, "PNG");
  return path;
}

std::size_t red_levels(MagickWand* wand) {
  std::vector<std::uint16_t> row(MagickGetImageWidth(wand));
  MagickExportImagePixels(wand, 0, 4, row.size(), 1, "R", ShortPixel, row.data());
  return std::set<std::uint16_t>(row.begin(), row.end()).size();
}

// 10 bits are read into 16, not cut to 8 (the encoders here write 10-bit
// HEVC; libaom fails on 10-bit input).
TEST_F(HeifRead, TenBitFilesKeepTheirDepth) {
  const fs::path png = deep_gradient_png(in("deep.png"));
  shell("heif-enc -q 95 -b 10 " + quoted(png) + " -o " + quoted(in("enc10.heic")));
  shell("vips copy " + quoted(png) + " " + quoted(in("vips10.heic[Q=95,bitdepth=10]")));
  for (auto name : {"enc10.heic", "vips10.heic"}) {
    Wand reference = fixtures::load(in(name));
    ASSERT_GT(red_levels(reference.get()), 400u) << name << " is not deeper than 8 bits";
    Wand written = fixtures::load(process(
        in(name), settings(out(), {{"output_format", "png"}, {"overwrite_existing", true}})));
    EXPECT_GT(red_levels(written.get()), 400u) << name;
    double distance = 1;
    Wand difference(
        MagickCompareImages(written.get(), reference.get(), RootMeanSquaredErrorMetric, &distance));
    EXPECT_LT(distance, 0.002) << name;
  }
}

// An nclx-only Display P3 file, as libheif writes it (heif-enc 1.15 leaves
// the description out): libheif's pixels as they stand, with an ICC profile
// that says what they mean.
fs::path nclx_p3(const fs::path& path) {
  fixtures::HeifEncoding heif(heif_compression_HEVC);
  heif_encoder_set_lossy_quality(heif.encoder, 95);
  heif_image* image = solid_heif_image(96, 64, 200, 60, 30);
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  heif_nclx_color_profile_set_color_primaries(nclx, 12);           // P3 with D65
  heif_nclx_color_profile_set_transfer_characteristics(nclx, 13);  // sRGB's curve
  heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
  nclx->full_range_flag = 1;
  heif_image_set_nclx_color_profile(image, nclx);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->output_nclx_profile = nclx;
  // Else libheif 1.15 leaves the description out for macOS's sake.
  options->macOS_compatibility_workaround_no_nclx_profile = 0;
  EXPECT_EQ(heif_context_encode_image(heif.context, image, heif.encoder, options, nullptr).code,
            heif_error_Ok);
  EXPECT_EQ(heif_context_write_to_file(heif.context, path.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(image);
  return path;
}

TEST_F(HeifRead, NclxColourComesWithThePixels) {
  const fs::path file = nclx_p3(in("p3.heic"));
  Wand reference = fixtures::load(file);
  for (auto format : {"png", "webp"}) {
    const fs::path written =
        process(file, settings(out(), {{"output_format", format}, {"overwrite_existing", true}}));
    Wand raw = new_wand();
    const std::string bytes = fixtures::read_bytes(written);
    ASSERT_EQ(MagickReadImageBlob(raw.get(), bytes.data(), bytes.size()), MagickTrue);
    std::size_t length = 0;
    unsigned char* icc = MagickGetImageProfile(raw.get(), "icc", &length);
    EXPECT_NE(icc, nullptr) << format;
    if (icc != nullptr) MagickRelinquishMemory(icc);
    EXPECT_TRUE(near(centre(raw.get()), centre(reference.get()), 0.02))
        << format << ": " << text(centre(raw.get())) << " for " << text(centre(reference.get()));
  }
}

// A file that stores its colour multiplied by its alpha (heif-enc
// --premultiplied-alpha): the colour comes out divided again, as it was
// before the multiplication.
TEST_F(HeifRead, PremultipliedAlphaIsUndone) {
  // Half-clear orange, (208, 64, 16) at alpha 128, stored premultiplied.
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    rgba[i] = 104, rgba[i + 1] = 32, rgba[i + 2] = 8, rgba[i + 3] = 128;
  Wand wand = new_wand();
  MagickConstituteImage(wand.get(), 64, 64, "RGBA", CharPixel, rgba.data());
  MagickSetOption(wand.get(), "png:color-type", "6");
  fixtures::save(wand.get(), in("premultiplied.png"), "PNG");
  shell("heif-enc -q 98 --premultiplied-alpha " + quoted(in("premultiplied.png")) + " -o " +
        quoted(in("premultiplied.heic")));
  Wand written = fixtures::load(
      process(in("premultiplied.heic"),
              settings(out(), {{"output_format", "png"}, {"overwrite_existing", true}})));
  const Rgba p = centre(written.get());
  EXPECT_NEAR(p.a, 128 / 255.0, 0.02);
  EXPECT_TRUE(near(p, {208 / 255.0, 64 / 255.0, 16 / 255.0, 0}, 0.05)) << text(p);
}

std::string exiftool(const fs::path& path) {
  std::string out;
  FILE* pipe = ::popen(("exiftool -s -s -s -Make -XMP-dc:Creator " + quoted(path)).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// libheif's metadata blocks: the EXIF block (behind its offset header) and
// the XMP packet go on with EXIF kept and go with it removed.
TEST_F(HeifRead, ExifAndXmpOfHeifFilesAreKept) {
  const fs::path jpeg = fixtures::make_image(in("camera.jpg"), 64, 48, "JPEG");
  shell("exiftool -q -overwrite_original -Make=Velto '-XMP-dc:Creator=Ann Example' " +
        quoted(jpeg));
  shell("vips copy " + quoted(jpeg) + " " + quoted(in("vips.heic")));
  const fs::path ours =
      process(jpeg, settings(out(), {{"output_format", "heic"}, {"overwrite_existing", true}}));
  for (const fs::path& source : {in("vips.heic"), ours}) {
    auto read = read_image(source.string());
    ASSERT_TRUE(read) << read.error();
    std::size_t length = 0;
    unsigned char* exif = MagickGetImageProfile(read->get(), "exif", &length);
    ASSERT_NE(exif, nullptr) << source;
    const std::string block(reinterpret_cast<char*>(exif), length);
    MagickRelinquishMemory(exif);
    EXPECT_TRUE(block.starts_with(std::string_view("II*\0", 4)) ||
                block.starts_with(std::string_view("MM\0*", 4)))
        << source;
    for (auto format : {"webp", "tiff"})
      for (bool remove : {false, true}) {
        const fs::path written = process(source, settings(out(), {{"output_format", format},
                                                                  {"remove_exif", remove},
                                                                  {"overwrite_existing", true}}));
        const std::string tags = exiftool(written);
        const std::string what = source.string() + " into " + format;
        EXPECT_EQ(tags.find("Velto") != std::string::npos, !remove) << what << ": " << tags;
        EXPECT_EQ(tags.find("Ann Example") != std::string::npos, !remove) << what << ": " << tags;
      }
  }
}

// The primary image's size is held against the limits before anything is
// decoded: an `ispe` that claims 12000 x 12000 fails every command with the
// limit's cause.
TEST_F(HeifRead, ASizeOverTheLimitsFailsBeforeTheDecode) {
  const fs::path small = fixtures::make_turned_heif(in("small.heic"), false, 64, 64, 1);
  std::string bytes = fixtures::read_bytes(small);
  const std::size_t at = bytes.find("ispe");
  ASSERT_NE(at, std::string::npos);
  for (std::size_t i = 0; i < 2; ++i) {  // after the version and flags: width, height
    const std::uint32_t side = 12000;
    for (int b = 0; b < 4; ++b) bytes[at + 8 + 4 * i + b] = static_cast<char>(side >> (24 - 8 * b));
  }
  const fs::path claims = fixtures::write_bytes(in("claims.heic"), bytes);
  Outcome info = testing::call("get_image_file_info", {{"filePath", claims.string()}});
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().find("image area exceeds limit (12000 x 12000 pixels"), std::string::npos)
      << info.error();
  Outcome thumb =
      testing::call("generate_thumbnail_base64", {{"filePath", claims.string()}, {"maxSize", 64}});
  ASSERT_FALSE(thumb);
  EXPECT_NE(thumb.error().find("image area exceeds limit"), std::string::npos) << thumb.error();
}

}  // namespace
}  // namespace velto::image
