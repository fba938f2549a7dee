// Camera-like test photos for the benchmarks: smooth shapes with fine grain,
// about 8 MB per 6000 x 4000 JPEG, as a phone or camera writes them. Beyond
// `distinct` photos the files are copies, which cost the decoder the same and
// spare the machine minutes of making noise.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image_processing/wand.h"

namespace velto::bench {

// Coarse colour noise, enlarged into smooth shapes of 6000 x 4000 (the
// program's security policy refuses ImageMagick's built-in pattern readers).
inline image::Wand photo_shapes() {
  image::Wand base = image::new_wand();
  image::Pixel grey(NewPixelWand());
  PixelSetColor(grey.get(), "#808080");
  MagickNewImage(base.get(), 60, 40, grey.get());
  MagickSetImageArtifact(base.get(), "attenuate", "8");
  MagickAddNoiseImage(base.get(), UniformNoise);
  MagickResizeImage(base.get(), 1500, 1000, CubicFilter, 1.0);
  MagickResizeImage(base.get(), 6000, 4000, TriangleFilter, 1.0);
  return base;
}

inline void write_to(MagickWand* wand, const std::string& path) {
  MagickSetImageFilename(wand, "");
  FILE* file = std::fopen(path.c_str(), "wb");
  MagickWriteImageFile(wand, file);
  std::fclose(file);
}

// A 16-bit uncompressed TIFF of the same kind of photo, as a raw developer
// or a scanner writes one: 144 MB.
inline std::string make_tiff16(const std::filesystem::path& dir) {
  image::Wand photo = photo_shapes();
  MagickSetImageArtifact(photo.get(), "attenuate", "0.25");
  MagickAddNoiseImage(photo.get(), GaussianNoise);
  MagickSetImageType(photo.get(), TrueColorType);
  MagickSetImageDepth(photo.get(), 16);
  MagickSetImageFormat(photo.get(), "TIFF");
  const std::string path = (dir / "photo16.tif").string();
  write_to(photo.get(), path);
  return path;
}

inline std::vector<std::string> make_photos(const std::filesystem::path& dir, int count,
                                            int distinct = 20) {
  image::Wand base = photo_shapes();
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    if (i >= distinct) {
      paths.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
      std::filesystem::copy_file(paths[i % distinct], paths.back());
      continue;
    }
    image::Wand photo(CloneMagickWand(base.get()));
    MagickModulateImage(photo.get(), 100, 100, 100 + 7.0 * i);  // another hue per file
    MagickSetImageArtifact(photo.get(), "attenuate", "0.25");
    MagickAddNoiseImage(photo.get(), GaussianNoise);
    MagickSetImageFormat(photo.get(), "JPEG");
    MagickSetImageCompressionQuality(photo.get(), 92);
    paths.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
    write_to(photo.get(), paths.back());
  }
  return paths;
}

}  // namespace velto::bench
