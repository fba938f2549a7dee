// Small DNG files written at test time with libtiff: a linear (demosaiced)
// or a Bayer RGGB raw of two coloured halves, with an optional JPEG preview.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_fixtures.h"

namespace velto::image::fixtures {

struct DngSpec {
  std::uint32_t width = 240, height = 160;
  // A Bayer mosaic (RGGB) rather than three samples a pixel.
  bool cfa = false;
  // TIFF orientation, 1 to 8; the raw data is stored unturned.
  std::uint16_t orientation = 1;
  // Scene colours, linear sRGB from 0 to 1, of the left and right halves.
  std::array<double, 3> left{0.18, 0.18, 0.18};
  std::array<double, 3> right{0.6, 0.03, 0.03};
  // The camera's raw reading of a neutral grey (AsShotNeutral): the raw
  // values are the scene's multiplied by it, so only the camera's white
  // balance brings a grey card back to grey.
  std::array<double, 3> neutral{0.5, 1.0, 0.8};
  // A JPEG preview in the first directory, stored unturned like the raw
  // data, all of `preview_color`; none when its width is 0.
  std::uint32_t preview_width = 0, preview_height = 0;
  const char* preview_color = "blue";
};

// The preview as a camera stores it: a whole JPEG stream in one strip.
inline void write_preview(TIFF* tif, const DngSpec& spec) {
  Wand preview = solid(spec.preview_width, spec.preview_height, spec.preview_color);
  MagickSetImageFormat(preview.get(), "JPEG");
  auto jpeg = image_blob(preview.get());
  ASSERT_TRUE(jpeg) << jpeg.error();
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.preview_width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.preview_height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.preview_height);
  // Compression 7 without libtiff's codec: the strip is the JPEG as it is.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  ASSERT_NE(TIFFWriteRawStrip(tif, 0, jpeg->data(), static_cast<tmsize_t>(jpeg->size())), -1);
}

inline void write_raw(TIFF* tif, const DngSpec& spec) {
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  const std::uint16_t samples = spec.cfa ? 1 : 3;
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.cfa ? PHOTOMETRIC_CFA : 34892 /* LinearRaw */);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.height);
  const std::uint32_t white = 65535;
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
  if (spec.cfa) {
    const std::uint16_t dims[] = {2, 2};
    const std::uint8_t rggb[] = {0, 1, 1, 2};
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, rggb);
  }
  std::vector<std::uint16_t> row(std::size_t{spec.width} * samples);
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      const auto& scene = x < spec.width / 2 ? spec.left : spec.right;
      const auto raw = [&](int c) {
        return static_cast<std::uint16_t>(std::lround(scene[c] * spec.neutral[c] * white));
      };
      if (spec.cfa)
        row[x] = raw((y % 2) + (x % 2));  // R G / G B
      else
        for (int c = 0; c < 3; ++c) row[std::size_t{x} * 3 + c] = raw(c);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
}

// Writes the DNG; the raw data sits in a sub-directory when there is a
// preview, as cameras store it.
inline std::filesystem::path make_dng(const std::filesystem::path& path, const DngSpec& spec = {}) {
  ensure_magick();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr) << path;
  if (tif == nullptr) return path;
  const std::uint8_t version[] = {1, 4, 0, 0};
  TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tif, TIFFTAG_MAKE, "Velto");
  TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera");
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Velto Test Camera");
  TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
  // The camera's colours are linear sRGB: XYZ (D65) to sRGB.
  const float xyz_to_camera[] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                 0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, xyz_to_camera);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
  const float neutral[] = {static_cast<float>(spec.neutral[0]), static_cast<float>(spec.neutral[1]),
                           static_cast<float>(spec.neutral[2])};
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  if (spec.preview_width != 0) {
    const std::uint64_t sub_ifd = 0;
    TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &sub_ifd);
    write_preview(tif, spec);
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
  }
  write_raw(tif, spec);
  TIFFClose(tif);
  return path;
}

}  // namespace velto::image::fixtures
