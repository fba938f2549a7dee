/*
 * Encodes the wand's first frame to HEIC or AVIF in memory with libheif: heif_pixels copies the
 * frame's 8-bit pixels into a libheif picture, encode_heif compresses it with the chosen codec,
 * and append collects the written file into a string. The ICC profile is attached only when
 * profile_fits accepts it for the pixels. EXIF and XMP are attached to the encoded handle
 * afterwards, so they have to come after the encode and before the write. Every libheif object is
 * held by a unique_ptr, so each early failure return frees what was made so far.
 */
#include "image_processing/heif_writer.h"

#include <libheif/heif.h>

#include <algorithm>
#include <memory>

#include "image_processing/colour.h"
#include "image_processing/heif_handles.h"

namespace velto::image {

namespace {

// Deleters that let unique_ptr free the encoder and the options struct on every return path.
struct EncoderRelease {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct OptionsRelease {
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};

using Failure = std::unexpected<std::string>;

// Joins the step that failed with libheif's own message, and uses a fixed text when libheif gave
// none.
Failure failed(std::string_view what, const heif_error& e) {
  return Failure(std::string(what) + ": " + (e.message != nullptr ? e.message : "libheif failed"));
}

// The frame's pixels at 8 bits: RGB, with alpha when it has any, or grey
// alone when its profile is a grey one (an RGB file must not carry it).
std::expected<heif::Image, std::string> heif_pixels(MagickWand* wand, bool grey) {
  // rgb_pixels has to succeed before the sizes are read; only its error is used here.
  if (auto rgb = rgb_pixels(wand); !rgb) return Failure(rgb.error());
  const int width = static_cast<int>(MagickGetImageWidth(wand));
  const int height = static_cast<int>(MagickGetImageHeight(wand));
  // A grey picture has no alpha plane, so any transparency in a grey frame is dropped.
  const bool alpha = !grey && MagickGetImageAlphaChannel(wand) == MagickTrue;
  const heif_colorspace space = grey ? heif_colorspace_monochrome : heif_colorspace_RGB;
  const heif_chroma chroma = grey    ? heif_chroma_monochrome
                             : alpha ? heif_chroma_interleaved_RGBA
                                     : heif_chroma_interleaved_RGB;
  // A grey picture keeps its one plane in the Y channel, while RGB and RGBA share one interleaved
  // plane.
  const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
  heif_image* made = nullptr;
  if (auto e = heif_image_create(width, height, space, chroma, &made); e.code != heif_error_Ok)
    return failed("could not make the picture", e);
  heif::Image image(made);
  if (auto e = heif_image_add_plane(image.get(), channel, width, height, 8);
      e.code != heif_error_Ok)
    return failed("could not make the picture", e);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image.get(), channel, &stride);
  // The export map has to match the chroma chosen above: "I" gives one intensity byte per pixel,
  // and the other maps give three or four bytes in RGB(A) order.
  const char* map = grey ? "I" : alpha ? "RGBA" : "RGB";
  // The frame is exported one row at a time because libheif's stride can be larger than the packed
  // row. For example, a 3-pixel RGB row fills 9 bytes, but the next row still starts at plane +
  // stride.
  for (int y = 0; y < height; ++y)
    if (MagickExportImagePixels(wand, 0, y, static_cast<std::size_t>(width), 1, map, CharPixel,
                                plane + static_cast<std::ptrdiff_t>(y) * stride) == MagickFalse)
      return Failure(wand_error(wand, "MagickExportImagePixels"));
  return image;
}

// libheif's writer callback: `out` is the string handed to heif_context_write, and each chunk of
// the file is appended to it in order.
heif_error append(heif_context*, const void* data, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

std::expected<std::string, std::string> encode_heif(MagickWand* wand, bool avif,
                                                    std::size_t quality, const KeptMetadata& kept) {
  // Selects the first frame, so a layered wand encodes only that one.
  MagickSetIteratorIndex(wand, 0);
  heif::Context context(heif_context_alloc());
  heif_encoder* found = nullptr;
  const heif_compression_format codec = avif ? heif_compression_AV1 : heif_compression_HEVC;
  if (auto e = heif_context_get_encoder_for_format(context.get(), codec, &found);
      e.code != heif_error_Ok)
    return failed(avif ? "no AV1 encoder" : "no HEVC encoder", e);
  std::unique_ptr<heif_encoder, EncoderRelease> encoder(found);
  // quality is unsigned, so only the top end can actually be cut: 250 becomes 100.
  heif_encoder_set_lossy_quality(encoder.get(),
                                 static_cast<int>(std::clamp<std::size_t>(quality, 0, 100)));
  // The pixels decide: a profile that does not describe them is not carried,
  // and only a grey profile on grey pixels makes a grey picture.
  const bool fits = !kept.icc.empty() && profile_fits(wand, kept.icc);
  // The picture is grey only when an ICC profile is kept, it fits the pixels and it is a grey
  // profile; with no profile the pixels are always written as RGB.
  auto image = heif_pixels(wand, fits && space_of(kept.icc) == ProfileSpace::grey);
  if (!image) return Failure(image.error());
  if (fits)
    if (auto e = heif_image_set_raw_color_profile(image->get(), "prof", kept.icc.data(),
                                                  kept.icc.size());
        e.code != heif_error_Ok)
      return failed("could not add the colour profile", e);
  std::unique_ptr<heif_encoding_options, OptionsRelease> options(heif_encoding_options_alloc());
  // The profile gives the colours; the nclx box beside it tells a decoder
  // how the encoder turned them into YCbCr.
  options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  // The handle that the encode returns is what the EXIF and XMP blocks attach to, so the metadata
  // has to be added after this call.
  heif_image_handle* made = nullptr;
  if (auto e = heif_context_encode_image(context.get(), image->get(), encoder.get(), options.get(),
                                         &made);
      e.code != heif_error_Ok)
    return failed("could not encode the picture", e);
  heif::Handle handle(made);
  if (!kept.exif.empty())
    if (auto e = heif_context_add_exif_metadata(context.get(), handle.get(), kept.exif.data(),
                                                static_cast<int>(kept.exif.size()));
        e.code != heif_error_Ok)
      return failed("could not add the EXIF block", e);
  if (!kept.xmp.empty())
    if (auto e = heif_context_add_XMP_metadata(context.get(), handle.get(), kept.xmp.data(),
                                               static_cast<int>(kept.xmp.size()));
        e.code != heif_error_Ok)
      return failed("could not add the XMP packet", e);
  std::string bytes;
  // Writer API version 1, which is the form with the append callback.
  heif_writer writer{1, append};
  if (auto e = heif_context_write(context.get(), &writer, &bytes); e.code != heif_error_Ok)
    return failed("could not write the file", e);
  return bytes;
}

}  // namespace velto::image
