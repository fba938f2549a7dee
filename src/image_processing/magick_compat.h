// The few MagickWand calls whose form differs between ImageMagick 6 (Debian
// 12) and ImageMagick 7. Image code calls these instead of the library.
#pragma once

#include <wand/MagickWand.h>

#include <string>
#include <vector>

namespace velto::magick {

// ImageMagick 6 takes a blur factor; 1.0 means none, as in 7.
inline MagickBooleanType resize_image(MagickWand* wand, size_t columns, size_t rows,
                                      FilterTypes filter) {
  return MagickResizeImage(wand, columns, rows, filter, 1.0);
}

// ImageMagick 7 adds a clip-to-self flag; 6 always clips to the source.
inline MagickBooleanType composite_image(MagickWand* wand, const MagickWand* source,
                                         CompositeOperator op, ssize_t x, ssize_t y) {
  return MagickCompositeImage(wand, source, op, x, y);
}

// ImageMagick 6's PNG, HEIC, AVIF, JPEG 2000 and TIFF (zip) encoders read
// the quality of the wand's settings, the JPEG and WebP encoders the
// image's own; ImageMagick 7 reads the image's everywhere. Both are set.
inline MagickBooleanType set_compression_quality(MagickWand* wand, size_t quality) {
  if (MagickSetCompressionQuality(wand, quality) == MagickFalse) return MagickFalse;
  return MagickSetImageCompressionQuality(wand, quality);
}

// ImageMagick 6 keeps what a coder reports while decoding (a libjpeg error or
// warning, for one) on each image it made, not on the wand, and may return
// such an image as a success. The most severe of those reports, warnings
// included, in the form MagickGetException gives; "" when there is none.
inline std::string recorded_image_reason(MagickWand* wand) {
  const Image* worst = nullptr;
  for (const Image* image = GetFirstImageInList(GetImageFromMagickWand(wand)); image != nullptr;
       image = GetNextImageInList(image))
    if (image->exception.severity != UndefinedException && image->exception.reason != nullptr &&
        (worst == nullptr || image->exception.severity > worst->exception.severity))
      worst = image;
  if (worst == nullptr) return {};
  std::string text = worst->exception.reason;
  if (worst->exception.description != nullptr && *worst->exception.description != '\0')
    text += std::string(" (") + worst->exception.description + ")";
  return text;
}

struct DecoderReport {
  ExceptionType severity;
  std::string text;
};

// Everything coders reported while the wand's images were decoded, in the
// order reported: ImageMagick 6 keeps each on the image it was decoding (the
// image's exception holds only the first of a kind; its list holds all).
inline std::vector<DecoderReport> decoder_reports(MagickWand* wand) {
  std::vector<DecoderReport> reports;
  for (Image* image = GetFirstImageInList(GetImageFromMagickWand(wand)); image != nullptr;
       image = GetNextImageInList(image)) {
    auto* list = static_cast<LinkedListInfo*>(image->exception.exceptions);
    if (list == nullptr) continue;
    ResetLinkedListIterator(list);
    for (auto* e = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)); e != nullptr;
         e = static_cast<const ExceptionInfo*>(GetNextValueInLinkedList(list)))
      if (e->severity != UndefinedException && e->reason != nullptr)
        reports.push_back({e->severity, e->reason});
  }
  return reports;
}

// What one pixel may cost in the pixel cache: ImageMagick 6 keeps a colour
// packet per pixel and, for palette and CMYK images, an index packet too.
inline constexpr std::size_t kCacheBytesPerPixel = sizeof(PixelPacket) + sizeof(IndexPacket);

// What a pixel of the image that a resize of the wand's current frame makes
// holds in the pixel cache: the resize gives a direct-colour image, which
// keeps an index packet (the black channel) only in CMYK.
inline std::size_t resized_bytes_per_pixel(MagickWand* wand) {
  return sizeof(PixelPacket) +
         (MagickGetImageColorspace(wand) == CMYKColorspace ? sizeof(IndexPacket) : 0);
}

// True for the image types that the encoders write as grey: ImageMagick 7
// calls the one with transparency GrayscaleAlphaType.
inline bool is_grey_type(ImageType type) {
  return type == BilevelType || type == GrayscaleType || type == GrayscaleMatteType;
}

// The severity ImageMagick gives a failure for want of a resource.
inline constexpr ExceptionType kResourceLimitError = ResourceLimitError;

// Filter names that ImageMagick 6 spells differently or lacks.
inline constexpr FilterTypes kHannFilter = HanningFilter;
inline constexpr FilterTypes kWelchFilter = WelshFilter;
inline constexpr bool kHasCubicSplineFilter = false;

}  // namespace velto::magick
