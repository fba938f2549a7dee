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

inline std::vector<std::string> make_photos(const std::filesystem::path& dir, int count,
                                            int distinct = 20) {
  // Coarse colour noise, enlarged into smooth shapes (the program's security
  // policy refuses ImageMagick's built-in pattern readers).
  image::Wand base = image::new_wand();
  image::Pixel grey(NewPixelWand());
  PixelSetColor(grey.get(), "#808080");
  MagickNewImage(base.get(), 60, 40, grey.get());
  MagickSetImageArtifact(base.get(), "attenuate", "8");
  MagickAddNoiseImage(base.get(), UniformNoise);
  MagickResizeImage(base.get(), 1500, 1000, CubicFilter, 1.0);
  MagickResizeImage(base.get(), 6000, 4000, TriangleFilter, 1.0);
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
    MagickSetImageFilename(photo.get(), "");
    paths.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
    FILE* file = std::fopen(paths.back().c_str(), "wb");
    MagickWriteImageFile(photo.get(), file);
    std::fclose(file);
  }
  return paths;
}

}  // namespace velto::bench
