// What an output keeps of a photo's metadata, read back by exiftool, and the
// colour profile of HEIC and AVIF outputs, read back by libheif.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::settings;

bool has(const Json& tags, const char* key) { return tags.contains(key); }

// A camera's photo: stored turned (orientation 6) with the date taken, the
// place, the camera, the sensor's size, a 160 x 120 thumbnail of the stored
// pixels, XMP and IPTC, as exiftool writes them.
fs::path camera_photo(const fs::path& dir) {
  const fs::path photo = fixtures::make_turned_jpeg(dir / "camera.jpg", 320, 200, 6);
  const fs::path thumb = fixtures::make_image(dir / "thumb.jpg", 160, 120, "JPEG", "yellow");
  fixtures::run(
      "exiftool -q -overwrite_original -Make=Velto -Model=TestCam "
      "'-DateTimeOriginal=2024:05:06 07:08:09' -GPSLatitude=48.85 -GPSLatitudeRef=N "
      "-GPSLongitude=2.35 -GPSLongitudeRef=E -ExifImageWidth=4032 -ExifImageHeight=3024 "
      "-Orientation#=6 '-ThumbnailImage<=" +
      thumb.string() + "' '-XMP-dc:Creator=Ann Example' -IPTC:Keywords=harbour " +
      fixtures::quoted(photo));
  return photo;
}

using Metadata = fixtures::ProcessingTest;

// With EXIF kept, every format keeps the date, place, camera and XMP (and
// the IPTC where it has a place), and the EXIF block describes the output:
// no thumbnail of the source, the output's size, orientation 1. With EXIF
// removed none of it stays.
TEST_F(Metadata, KeptPerFormatAndDescribingTheOutput) {
  const fs::path photo = camera_photo(dir());
  struct Case {
    const char* format;
    bool iptc;
  };
  const Case cases[] = {{"jpg", true},  {"png", true},   {"webp", false},
                        {"tiff", true}, {"heic", false}, {"avif", false}};
  for (const auto& c : cases)
    for (bool remove : {false, true}) {
      const std::string what = std::string(c.format) + (remove ? ", EXIF removed" : ", EXIF kept");
      const fs::path written = process(photo, settings(out(), {{"resize_enabled", true},
                                                               {"resize_width", 150},
                                                               {"resize_height", 150},
                                                               {"remove_exif", remove},
                                                               {"output_format", c.format},
                                                               {"overwrite_existing", true}}));
      const Json tags = fixtures::tags_of(written);
      const std::vector<const char*> kept = {"ExifIFD:DateTimeOriginal", "GPS:GPSLatitude",
                                             "IFD0:Make", "XMP-dc:Creator"};
      for (const char* key : kept) EXPECT_EQ(has(tags, key), !remove) << what << ": " << key;
      if (!remove) {
        EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09") << what;
        EXPECT_NEAR(tags.value("GPS:GPSLatitude", 0.0), 48.85, 1e-6) << what;
        EXPECT_EQ(has(tags, "IPTC:Keywords"), c.iptc) << what;
        EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), 150) << what;
        EXPECT_EQ(tags.value("ExifIFD:ExifImageHeight", 0), 93) << what;
      } else {
        EXPECT_FALSE(has(tags, "IPTC:Keywords")) << what;
      }
      EXPECT_FALSE(has(tags, "IFD1:ThumbnailLength")) << what;
      EXPECT_FALSE(has(tags, "IFD1:ThumbnailImage")) << what;
      EXPECT_EQ(tags.value("IFD0:Orientation", 1), 1) << what;
      // The pixels are upright: 150 x 93 as a viewer shows them.
      Wand shown = fixtures::as_shown(fixtures::read_bytes(written));
      EXPECT_EQ(MagickGetImageWidth(shown.get()), 150u) << what;
      EXPECT_EQ(MagickGetImageHeight(shown.get()), 93u) << what;
    }
}

// Every page of a TIFF keeps its place when the EXIF directory is added.
TEST_F(Metadata, AMultiPageTiffKeepsItsPagesAndGainsTheExif) {
  const fs::path photo = camera_photo(dir());
  Wand pages = new_wand();
  for (int i = 0; i < 4; ++i) {
    Wand page = fixtures::load(photo);
    MagickAddImage(pages.get(), page.get());
  }
  MagickSetFirstIterator(pages.get());
  const std::string target = "MIFF:" + in("pages.miff").string();
  ASSERT_EQ(MagickWriteImages(pages.get(), target.c_str(), MagickTrue), MagickTrue);
  const fs::path written = process(in("pages.miff"), settings(out(), {{"output_format", "tiff"}}));
  Wand read = fixtures::load(written);
  EXPECT_EQ(MagickGetNumberImages(read.get()), 4u);
  const Json tags = fixtures::tags_of(written);
  EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09");
  EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), 320);
}

// A wide-gamut RGB profile (Display P3's primaries) and a grey one.
std::string wide_rgb_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  std::string bytes = fixtures::profile_bytes(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(gamma);
  return bytes;
}

std::string grey_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  std::string bytes = fixtures::profile_bytes(cmsCreateGrayProfile(&white, gamma));
  cmsFreeToneCurve(gamma);
  return bytes;
}

// The colour profile libheif finds in the file.
std::string heif_profile(const fs::path& path) {
  std::string icc;
  heif_context* context = heif_context_alloc();
  EXPECT_EQ(heif_context_read_from_file(context, path.c_str(), nullptr).code, heif_error_Ok);
  heif_image_handle* handle = nullptr;
  heif_context_get_primary_image_handle(context, &handle);
  if (handle != nullptr) {
    icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    heif_image_handle_get_raw_color_profile(handle, icc.data());
    heif_image_handle_release(handle);
  }
  heif_context_free(context);
  return icc;
}

// HEIC and AVIF outputs carry the image's profile as it stands: an RGB one
// with RGB pixels, a grey one with grey pixels.
TEST_F(Metadata, HeifOutputsCarryTheColourProfile) {
  struct Case {
    const char* name;
    std::string icc;
    const char* color;
    Json depths;  // of each channel, as the file's pixel information box says
  };
  const std::vector<Case> cases = {{"wide.png", wide_rgb_profile(), "#c04020", "8 8 8"},
                                   {"grey.png", grey_profile(), "#808080", 8}};
  for (const auto& c : cases) {
    Wand image = fixtures::solid(64, 48, c.color);
    if (c.depths == 8) {
      MagickSetImageColorspace(image.get(), GRAYColorspace);
      MagickSetImageType(image.get(), GrayscaleType);
    }
    MagickSetImageProfile(image.get(), "icc", c.icc.data(), c.icc.size());
    fixtures::save(image.get(), in(c.name), "PNG");
    for (auto format : {"heic", "avif"}) {
      const std::string what = std::string(c.name) + " into " + format;
      const fs::path written =
          process(in(c.name), settings(out(), {{"output_format", format}, {"output_quality", 95}}));
      EXPECT_EQ(heif_profile(written), c.icc) << what;
      EXPECT_EQ(fixtures::tags_of(written)["QuickTime:ImagePixelDepth"], c.depths) << what;
    }
  }
  // Without a profile there is none to carry.
  fixtures::make_image(in("plain.png"), 16, 16, "PNG");
  EXPECT_TRUE(
      heif_profile(process(in("plain.png"), settings(out(), {{"output_format", "heic"}}))).empty());
}

}  // namespace
}  // namespace velto::image
