// Tiled CMYK TIFF files written by libtiff: ImageMagick reads some of them
// blank and reports why on the wand alone, never on the image.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;

// 256 x 128 in 64 x 64 tiles: the left half cyan, the right half yellow.
void write_tiled_cmyk(const fs::path& path, std::uint16_t compression) {
  constexpr std::uint32_t kWidth = 256, kHeight = 128, kTile = 64;
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  if (compression == COMPRESSION_JPEG) TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
  std::vector<unsigned char> tile(kTile * kTile * 4);
  for (std::uint32_t y = 0; y < kHeight; y += kTile)
    for (std::uint32_t x = 0; x < kWidth; x += kTile) {
      const bool left = x < kWidth / 2;
      for (std::size_t i = 0; i < tile.size(); i += 4) {
        tile[i] = left ? 255 : 0;      // cyan
        tile[i + 1] = 0;               // magenta
        tile[i + 2] = left ? 0 : 255;  // yellow
        tile[i + 3] = 0;               // black
      }
      ASSERT_GE(TIFFWriteTile(tiff, tile.data(), x, y, 0, 0), 0);
    }
  TIFFClose(tiff);
}

bool near(double value, double want) { return value > want - 0.16 && value < want + 0.16; }

// Cyan on the left, yellow on the right, as a viewer shows the picture.
void expect_the_picture(MagickWand* shown, const char* name) {
  const std::size_t w = MagickGetImageWidth(shown), h = MagickGetImageHeight(shown);
  const auto cyan = fixtures::pixel_at(shown, w / 8, h / 2);
  const auto yellow = fixtures::pixel_at(shown, w - w / 8, h / 2);
  EXPECT_TRUE(near(cyan.r, 0) && near(cyan.g, 1) && near(cyan.b, 1))
      << name << ": " << cyan.r << " " << cyan.g << " " << cyan.b;
  EXPECT_TRUE(near(yellow.r, 1) && near(yellow.g, 1) && near(yellow.b, 0))
      << name << ": " << yellow.r << " " << yellow.g << " " << yellow.b;
}

// A file ImageMagick reads whole gives its picture; one that it answers with
// a blank picture and an error on the wand (this ImageMagick reads a tiled
// JPEG-compressed CMYK file as strips) fails with libtiff's cause. Never a
// blank picture reported a success.
TEST(TiledTiff, ATiledCmykTiffGivesItsPictureOrFailsWithTheCause) {
  ensure_magick();
  testing::TempDir dir;
  fs::create_directory(dir.path() / "out");
  struct Case {
    const char* name;
    std::uint16_t compression;
    bool must_read;
  };
  const Case cases[] = {{"lzw.tif", COMPRESSION_LZW, true}, {"jpeg.tif", COMPRESSION_JPEG, false}};
  const std::string cause = "Can not read scanlines from a tiled image";
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    write_tiled_cmyk(file, c.compression);
    const Json settings = fixtures::settings(
        dir.path() / "out", {{"output_format", "png"}, {"overwrite_existing", true}});
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", file.string()}, {"maxSize", 64}});
    if (thumb) {
      expect_the_picture(fixtures::from_base64(thumb->get<std::string>()).get(), c.name);
    } else {
      EXPECT_FALSE(c.must_read) << c.name << ": " << thumb.error();
      EXPECT_NE(thumb.error().find(cause), std::string::npos) << thumb.error();
    }
    Outcome run =
        testing::call("process_image", {{"inputPath", file.string()}, {"settings", settings}});
    ASSERT_TRUE(run) << run.error();
    if ((*run)["success"] == true) {
      expect_the_picture(fixtures::load((*run)["outputPath"].get<std::string>()).get(), c.name);
    } else {
      const std::string error = (*run)["errorMessage"];
      EXPECT_FALSE(c.must_read) << c.name << ": " << error;
      EXPECT_NE(error.find(cause), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace velto::image
