#include "image_processing/foreign/heif_reader.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "image_processing/colour.h"
#include "image_processing/foreign/reduce.h"
#include "image_processing/heif_handles.h"

namespace velto::image {

namespace {

struct OptionsFree {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
using heif::Context;
using heif::Handle;
using Decoded = heif::Image;

// A metadata block larger than this is left out: EXIF fits in 64 KiB in
// every other format, and XMP rarely needs more than a few hundred.
constexpr std::size_t kMetadataLimit = 16u << 20;

constexpr std::string_view kExifName("Exif\0\0", 6);

std::string heif_text(const heif_error& error) {
  std::string text = error.message != nullptr ? error.message : "decoding failed";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return "HEIF: " + text;
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// ImageMagick's name for the file's format: AVIF when the container says its
// pictures are AV1, HEIC for HEVC and the rest of the family.
const char* magick_format(std::string_view head) {
  const int length = static_cast<int>(std::min<std::size_t>(head.size(), 1u << 20));
  const heif_brand2 main = heif_read_main_brand(bytes_of(head), length);
  if (main == heif_fourcc_to_brand("avif") || main == heif_fourcc_to_brand("avis")) return "AVIF";
  const auto compatible = [&](const char* brand) {
    return heif_has_compatible_brand(bytes_of(head), length, brand) == 1;
  };
  if (compatible("avif") && !compatible("heic") && !compatible("heix")) return "AVIF";
  return "HEIC";
}

struct Opened {
  Context context;
  Handle primary;
};

std::expected<Opened, std::string> open_primary(const std::string& path) {
  Context context(heif_context_alloc());
  if (!context) return std::unexpected("HEIF: could not allocate a decoder context");
  if (heif_error e = heif_context_read_from_file(context.get(), path.c_str(), nullptr); e.code)
    return std::unexpected(heif_text(e));
  heif_image_handle* primary = nullptr;
  if (heif_error e = heif_context_get_primary_image_handle(context.get(), &primary); e.code)
    return std::unexpected(heif_text(e));
  return Opened{std::move(context), Handle(primary)};
}

// The handle's size as libheif decodes it: after its rotation and crop.
std::expected<PingInfo, std::string> header_of(const heif_image_handle* handle,
                                               std::string_view format) {
  const int width = heif_image_handle_get_width(handle);
  const int height = heif_image_handle_get_height(handle);
  if (width <= 0 || height <= 0) return std::unexpected("HEIF: the image has no size");
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::uint64_t area = std::uint64_t{w} * h;
  std::string name(format);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  // libheif applies the container's rotation and mirroring: the decoded
  // picture is upright, whatever the EXIF block beside it says.
  return PingInfo{w, h, name, TopLeftOrientation, 1, {w, h}, area, area};
}

// The smallest thumbnail item whose longer side is at least `side`.
Handle thumbnail_at_least(const heif_image_handle* primary, std::size_t side) {
  const int count = side == 0 ? 0 : heif_image_handle_get_number_of_thumbnails(primary);
  if (count <= 0) return nullptr;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  ids.resize(static_cast<std::size_t>(
      heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count)));
  Handle best;
  int best_side = 0;
  for (const heif_item_id id : ids) {
    heif_image_handle* found = nullptr;
    if (heif_image_handle_get_thumbnail(primary, id, &found).code != heif_error_Ok) continue;
    Handle thumb(found);
    const int longer = std::max(heif_image_handle_get_width(thumb.get()),
                                heif_image_handle_get_height(thumb.get()));
    if (longer < 0 || static_cast<std::size_t>(longer) < side) continue;
    if (!best || longer < best_side) best = std::move(thumb), best_side = longer;
  }
  return best;
}

// One row as ImageMagick imports it: samples at 8 or 16 bits (a deeper
// file's are stretched from their own range to 16), colour divided by alpha
// where the file stores it premultiplied (libheif 1.15 hands it over as
// stored).
class RowReader {
 public:
  RowReader(int bits, std::size_t width, std::size_t channels, bool premultiplied)
      : deep_(bits > 8),
        max_((1u << std::clamp(bits, 1, 16)) - 1),
        width_(width),
        channels_(channels),
        premultiplied_(premultiplied),
        row_(width * channels) {}

  StorageType storage() const { return deep_ ? ShortPixel : CharPixel; }

  const void* read(const std::uint8_t* in) {
    for (std::size_t i = 0; i < row_.size(); ++i) {
      const std::uint32_t v = deep_ ? in[2 * i] | in[2 * i + 1] << 8 : in[i];
      row_[i] = std::min(v, max_);
    }
    if (premultiplied_) unpremultiply();
    const std::uint32_t out_max = deep_ ? 65535 : 255;
    if (deep_) {
      out16_.resize(row_.size());
      for (std::size_t i = 0; i < row_.size(); ++i)
        out16_[i] = static_cast<std::uint16_t>((row_[i] * out_max + max_ / 2) / max_);
      return out16_.data();
    }
    out8_.resize(row_.size());
    std::ranges::copy(row_, out8_.begin());
    return out8_.data();
  }

 private:
  void unpremultiply() {
    for (std::size_t x = 0; x < width_; ++x) {
      std::uint32_t* pixel = &row_[x * channels_];
      const std::uint32_t alpha = pixel[3];
      for (int c = 0; c < 3; ++c)
        pixel[c] = alpha == 0 ? 0 : std::min(max_, (pixel[c] * max_ + alpha / 2) / alpha);
    }
  }

  bool deep_;
  std::uint32_t max_;
  std::size_t width_, channels_;
  bool premultiplied_;
  std::vector<std::uint32_t> row_;
  std::vector<std::uint8_t> out8_;
  std::vector<std::uint16_t> out16_;
};

std::expected<Decoded, std::string> decode(const heif_image_handle* handle, bool alpha, bool deep) {
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  // A picture that does not decode whole (an alpha plane that fails, say)
  // is an error, not a warning beside a part of the picture.
  options->strict_decoding = 1;
  const heif_chroma chroma =
      alpha ? (deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA)
            : (deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB);
  heif_image* image = nullptr;
  const heif_error e =
      heif_decode_image(handle, &image, heif_colorspace_RGB, chroma, options.get());
  Decoded decoded(image);
  if (e.code != heif_error_Ok) return std::unexpected(heif_text(e));
  if (!decoded) return std::unexpected("HEIF: the decoder gave no picture");
  return decoded;
}

// The decoded picture imported into a new wand: in one call, with no
// background drawn first, where libheif's rows lie back to back as
// ImageMagick takes them (as they do for most widths).
std::expected<Wand, std::string> import(heif_image* image, bool alpha, const ReadOptions& options) {
  const int width = heif_image_get_primary_width(image);
  const int height = heif_image_get_primary_height(image);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  if (plane == nullptr || width <= 0 || height <= 0 || stride <= 0)
    return std::unexpected("HEIF: the decoder gave no picture");
  const int bits = heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
  const std::size_t w = static_cast<std::size_t>(width), channels = alpha ? 4 : 3;
  const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(image) != 0;
  Wand wand = new_wand();
  const char* map = alpha ? "RGBA" : "RGB";
  const bool plain = bits <= 8 && !premultiplied;
  const Extent full{w, static_cast<std::size_t>(height)};
  const Extent target = options.lanczos_size ? options.lanczos_size(full) : full;
  if (foreign::reduces(full, target)) {
    // Only the picture as the resize makes it goes into ImageMagick.
    RowReader rows(bits, w, channels, premultiplied);
    const auto reduced =
        foreign::Reducer(full, target).run({channels, alpha, bits > 8}, [&](std::size_t y) {
          const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * stride;
          return plain ? static_cast<const void*>(in) : rows.read(in);
        });
    if (MagickConstituteImage(wand.get(), target.width, target.height, map, rows.storage(),
                              reduced.data()) == MagickFalse)
      return std::unexpected(wand_error(wand.get(), "MagickConstituteImage"));
  } else if (plain && static_cast<std::size_t>(stride) == w * channels) {
    if (MagickConstituteImage(wand.get(), w, static_cast<std::size_t>(height), map, CharPixel,
                              plane) == MagickFalse)
      return std::unexpected(wand_error(wand.get(), "MagickConstituteImage"));
  } else {
    auto background = make_color(alpha ? "transparent" : "black", "");
    if (!background) return std::unexpected(background.error());
    if (MagickNewImage(wand.get(), w, static_cast<std::size_t>(height), background->get()) ==
        MagickFalse)
      return std::unexpected(wand_error(wand.get(), "MagickNewImage"));
    RowReader rows(bits, w, channels, premultiplied);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * stride;
      if (MagickImportImagePixels(wand.get(), 0, y, w, 1, map, rows.storage(),
                                  plain ? in : rows.read(in)) == MagickFalse)
        return std::unexpected(wand_error(wand.get(), "MagickImportImagePixels"));
    }
  }
  MagickSetImageDepth(wand.get(), bits > 8 ? 16 : 8);
  // The later steps and the encode ask it, as they ask a read image's.
  if (options.progress != nullptr) {
    MagickSetProgressMonitor(wand.get(), options.progress, options.progress_data);
    MagickSetImageProgressMonitor(wand.get(), options.progress, options.progress_data);
  }
  return wand;
}

// The item's pixels, once its size has passed the limits every read holds.
std::expected<Wand, std::string> decoded_wand(const std::string& path,
                                              const heif_image_handle* handle,
                                              std::string_view format, const ReadOptions& options) {
  auto header = header_of(handle, format);
  if (!header) return std::unexpected(header.error());
  if (auto cause = header_limit_cause(*header, path)) return std::unexpected(*cause);
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
  auto image = decode(handle, alpha, deep);
  if (!image) return std::unexpected(image.error());
  return import(image->get(), alpha, options);
}

std::string metadata_block(const heif_image_handle* handle, heif_item_id id) {
  const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size == 0 || size > kMetadataLimit) return {};
  std::string block(size, '\0');
  if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
  return block;
}

// HEIF puts before the EXIF block the offset of its TIFF header, which may
// follow an "Exif\0\0" name; the profile holds the TIFF structure alone.
std::string exif_structure(std::string_view block) {
  if (block.size() < 4) return {};
  const std::uint32_t offset = static_cast<std::uint32_t>(bytes_of(block)[0]) << 24 |
                               static_cast<std::uint32_t>(bytes_of(block)[1]) << 16 |
                               static_cast<std::uint32_t>(bytes_of(block)[2]) << 8 |
                               bytes_of(block)[3];
  if (offset > block.size() - 4) return {};
  std::string_view tiff = block.substr(4 + offset);
  if (tiff.starts_with(kExifName)) tiff.remove_prefix(kExifName.size());
  if (!tiff.starts_with(std::string_view("II*\0", 4)) &&
      !tiff.starts_with(std::string_view("MM\0*", 4)))
    return {};
  return std::string(tiff);
}

// The primary image's EXIF block as the "exif" profile and its XMP packet
// as the "xmp" profile; the first of each kind counts.
void attach_metadata(MagickWand* wand, const heif_image_handle* primary) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(primary, nullptr);
  if (count <= 0) return;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  ids.resize(static_cast<std::size_t>(
      heif_image_handle_get_list_of_metadata_block_IDs(primary, nullptr, ids.data(), count)));
  bool exif_found = false, xmp_found = false;
  for (const heif_item_id id : ids) {
    const std::string_view type = heif_image_handle_get_metadata_type(primary, id);
    const std::string_view content = heif_image_handle_get_metadata_content_type(primary, id);
    if (type == "Exif" && !exif_found) {
      const std::string exif = exif_structure(metadata_block(primary, id));
      if (exif.empty()) continue;
      exif_found = MagickSetImageProfile(wand, "exif", exif.data(), exif.size()) != MagickFalse;
    } else if (type == "mime" && content == "application/rdf+xml" && !xmp_found) {
      const std::string xmp = metadata_block(primary, id);
      if (xmp.empty()) continue;
      xmp_found = MagickSetImageProfile(wand, "xmp", xmp.data(), xmp.size()) != MagickFalse;
    }
  }
}

}  // namespace

bool is_heif_file(std::string_view head) {
  return head.size() >= 12 &&
         heif_check_filetype(bytes_of(head), static_cast<int>(std::min<std::size_t>(
                                                 head.size(), 1u << 20))) != heif_filetype_no;
}

std::expected<PingInfo, std::string> ping_heif(const std::string& path, std::string_view head) {
  auto opened = open_primary(path);
  if (!opened) return std::unexpected(opened.error());
  return header_of(opened->primary.get(), magick_format(head));
}

std::expected<Wand, std::string> read_heif(const std::string& path, std::string_view head,
                                           const ReadOptions& options) {
  auto opened = open_primary(path);
  if (!opened) return std::unexpected(opened.error());
  const heif_image_handle* primary = opened->primary.get();
  const char* format = magick_format(head);
  // A thumbnail item that fails to decode leaves the primary image to try.
  std::expected<Wand, std::string> wand = std::unexpected(std::string());
  if (Handle thumb = thumbnail_at_least(primary, options.heif_thumb_side))
    wand = decoded_wand(path, thumb.get(), format, options);
  if (!wand) wand = decoded_wand(path, primary, format, options);
  if (!wand) return wand;
  MagickWand* w = wand->get();
  MagickSetImageFormat(w, format);
  MagickSetImageOrientation(w, TopLeftOrientation);
  if (const std::string icc = heif_colour_icc(primary); !icc.empty())
    MagickSetImageProfile(w, "icc", icc.data(), icc.size());
  attach_metadata(w, primary);
  return wand;
}

}  // namespace velto::image
