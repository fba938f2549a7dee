// A phone-like HEIC for the benchmarks (4032 x 3024, as a 12 MP phone
// camera writes it, with or without its 320 x 240 thumbnail item).
#pragma once

#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_processing/wand.h"

namespace velto::bench {

inline constexpr int kPhoneWidth = 4032, kPhoneHeight = 3024;

// Smooth shapes with fine grain, encoded by libheif's HEVC encoder at the
// quality phones use; `thumbnail` adds the 320 x 240 thumbnail item.
inline std::string make_phone_heic(const std::filesystem::path& path, bool thumbnail) {
  image::Wand photo = image::new_wand();
  image::Pixel grey(NewPixelWand());
  PixelSetColor(grey.get(), "#808080");
  MagickNewImage(photo.get(), 56, 42, grey.get());
  MagickSetImageArtifact(photo.get(), "attenuate", "8");
  MagickAddNoiseImage(photo.get(), UniformNoise);
  MagickResizeImage(photo.get(), 1008, 756, CubicFilter, 1.0);
  MagickResizeImage(photo.get(), kPhoneWidth, kPhoneHeight, TriangleFilter, 1.0);
  MagickSetImageArtifact(photo.get(), "attenuate", "0.25");
  MagickAddNoiseImage(photo.get(), GaussianNoise);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 60);
  heif_image* image = nullptr;
  heif_image_create(kPhoneWidth, kPhoneHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                    &image);
  heif_image_add_plane(image, heif_channel_interleaved, kPhoneWidth, kPhoneHeight, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < kPhoneHeight; ++y)
    MagickExportImagePixels(photo.get(), 0, y, kPhoneWidth, 1, "RGB", CharPixel,
                            plane + static_cast<std::ptrdiff_t>(y) * stride);
  heif_image_handle* handle = nullptr;
  heif_context_encode_image(context, image, encoder, nullptr, &handle);
  if (thumbnail)
    heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, 320, nullptr);
  heif_context_write_to_file(context, path.c_str());
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return path.string();
}

}  // namespace velto::bench
