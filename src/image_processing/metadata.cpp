#include "image_processing/metadata.h"

#include <webp/mux.h>

#include <exiv2/exiv2.hpp>
#include <memory>
#include <mutex>

namespace velto::image {

namespace {

constexpr std::string_view kExifName("Exif\0\0", 6);

std::string profile(MagickWand* wand, const char* name) {
  std::size_t length = 0;
  unsigned char* data = MagickGetImageProfile(wand, name, &length);
  if (data == nullptr) return {};
  std::string bytes(reinterpret_cast<char*>(data), length);
  MagickRelinquishMemory(data);
  return bytes;
}

std::string_view without_name(std::string_view exif) {
  if (exif.starts_with(kExifName)) exif.remove_prefix(kExifName.size());
  return exif;
}

// Exiv2 reports what it skips on the standard error stream, which tells a
// user nothing; its XMP toolkit wants one set-up before any use.
void ready_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

const auto* bytes_of(std::string_view text) {
  return reinterpret_cast<const Exiv2::byte*>(text.data());
}

// The parsed block with its byte order, made to describe the output.
struct ParsedExif {
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
};

ParsedExif parse_describing(std::string_view tiff, std::size_t width, std::size_t height) {
  ready_exiv2();
  ParsedExif parsed;
  parsed.order = Exiv2::ExifParser::decode(parsed.data, bytes_of(tiff),
                                           static_cast<std::uint32_t>(tiff.size()));
  // The thumbnail shows the source as it was stored, before any turn, crop or
  // watermark.
  Exiv2::ExifThumb(parsed.data).erase();
  // The pixel dimensions as LONG: EXIF allows SHORT too, which libtiff
  // warns of when it reads a TIFF's EXIF directory.
  for (auto [key, side] : {std::pair{"Exif.Photo.PixelXDimension", width},
                           std::pair{"Exif.Photo.PixelYDimension", height}}) {
    auto at = parsed.data.findKey(Exiv2::ExifKey(key));
    if (at != parsed.data.end()) *at = static_cast<std::uint32_t>(side);
  }
  auto orientation = parsed.data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (orientation != parsed.data.end()) *orientation = static_cast<std::uint16_t>(1);
  return parsed;
}

std::string encoded(const ParsedExif& parsed) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, parsed.order, parsed.data);
  return std::string(blob.begin(), blob.end());
}

// The tags of a TIFF's first directory that describe its own pixels: the
// encoder's, never a source's.
bool describes_tiff_pixels(const Exiv2::Exifdatum& datum) {
  if (datum.groupName() != "Image") return false;
  switch (datum.tag()) {
    case 0x00fe:
    case 0x0100:
    case 0x0101:
    case 0x0102:
    case 0x0103:
    case 0x0106:
    case 0x0111:
    case 0x0115:
    case 0x0116:
    case 0x0117:
    case 0x011a:
    case 0x011b:
    case 0x011c:
    case 0x0128:
    case 0x013d:
    case 0x0140:
    case 0x0142:
    case 0x0143:
    case 0x0144:
    case 0x0145:
    case 0x0152:
    case 0x0153:
    case 0x0201:
    case 0x0202:
    case 0x0211:
    case 0x0212:
    case 0x0213:
    case 0x0214:
    case 0x8773:
      return true;
    default:
      return false;
  }
}

// ImageMagick's TIFF encoder writes no EXIF directory, and the IPTC records
// in a form exiv2 does not take, so that it would drop them: the kept
// block's tags join those the encoder wrote, and the XMP packet and IPTC
// records go in as the image holds them.
std::string tiff_with_metadata(const std::string& bytes, const KeptMetadata& kept) {
  ready_exiv2();
  auto image = Exiv2::ImageFactory::open(bytes_of(bytes), static_cast<long>(bytes.size()));
  image->readMetadata();
  Exiv2::ExifData merged = image->exifData();
  Exiv2::ExifData source;
  Exiv2::ExifParser::decode(source, bytes_of(kept.exif),
                            static_cast<std::uint32_t>(kept.exif.size()));
  for (const auto& datum : source)
    if (datum.groupName() != "Thumbnail" && !describes_tiff_pixels(datum) &&
        merged.findKey(Exiv2::ExifKey(datum.key())) == merged.end())
      merged.add(datum);
  Exiv2::IptcData iptc;
  if (!kept.iptc.empty() &&
      Exiv2::IptcParser::decode(iptc, bytes_of(kept.iptc),
                                static_cast<std::uint32_t>(kept.iptc.size())) == 0)
    image->setIptcData(iptc);
  if (!kept.xmp.empty()) {
    image->setXmpPacket(kept.xmp);
    image->writeXmpFromPacket(true);
  }
  image->setExifData(merged);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf written = io.read(static_cast<long>(io.size()));
  return std::string(reinterpret_cast<const char*>(written.pData_),
                     static_cast<std::size_t>(written.size_));
}

struct MuxRelease {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

std::string mux_problem(const char* what, WebPMuxError error) {
  return std::string("could not ") + what + " (WebP container error " + std::to_string(error) + ")";
}

// ImageMagick 6's WebP encoder keeps the EXIF block alone, as a JPEG's APP1
// holds it. An animation comes from libwebp's own encoder, with its timing
// and loop count, and gets its metadata here as a still does.
std::expected<std::string, std::string> webp_with_metadata(const std::string& bytes,
                                                           const KeptMetadata& kept) {
  // The file ends where its RIFF header says: after an animation ImageMagick
  // 6 writes the last frame again, as a file of its own.
  std::size_t length = bytes.size();
  if (length >= 8 && bytes.starts_with("RIFF")) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t riff = 8 + (std::size_t{b[4]} | std::size_t{b[5]} << 8 |
                                  std::size_t{b[6]} << 16 | std::size_t{b[7]} << 24);
    length = std::min(length, riff);
  }
  const WebPData in{reinterpret_cast<const std::uint8_t*>(bytes.data()), length};
  std::unique_ptr<WebPMux, MuxRelease> mux(WebPMuxCreate(&in, 0));
  if (!mux) return std::unexpected("could not read the encoded WebP container");
  const auto chunk = [&](const char* id, std::string_view data) -> WebPMuxError {
    WebPMuxDeleteChunk(mux.get(), id);
    if (data.empty()) return WEBP_MUX_OK;
    const WebPData d{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
    return WebPMuxSetChunk(mux.get(), id, &d, 1);
  };
  if (auto e = chunk("EXIF", kept.exif); e != WEBP_MUX_OK)
    return std::unexpected(mux_problem("add the EXIF block", e));
  if (auto e = chunk("XMP ", kept.xmp); e != WEBP_MUX_OK)
    return std::unexpected(mux_problem("add the XMP packet", e));
  if (auto e = chunk("ICCP", kept.icc); e != WEBP_MUX_OK)
    return std::unexpected(mux_problem("add the colour profile", e));
  WebPData out{};
  if (auto e = WebPMuxAssemble(mux.get(), &out); e != WEBP_MUX_OK)
    return std::unexpected(mux_problem("assemble the file", e));
  std::string assembled(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  return assembled;
}

}  // namespace

KeptMetadata kept_metadata(MagickWand* wand) {
  KeptMetadata kept;
  kept.icc = profile(wand, "icc");
  kept.exif = std::string(without_name(profile(wand, "exif")));
  kept.xmp = profile(wand, "xmp");
  kept.iptc = profile(wand, "iptc");
  return kept;
}

std::string exif_describing(std::string_view exif, std::size_t width, std::size_t height) {
  const bool named = exif.starts_with(kExifName);
  try {
    const std::string tiff = encoded(parse_describing(without_name(exif), width, height));
    return named ? std::string(kExifName) + tiff : tiff;
  } catch (const std::exception&) {
    return std::string(exif);
  }
}

void describe_output(MagickWand* wand) {
  const ssize_t current = MagickGetIteratorIndex(wand);
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    const std::string exif = profile(wand, "exif");
    if (exif.empty()) continue;
    const std::string described =
        exif_describing(exif, MagickGetImageWidth(wand), MagickGetImageHeight(wand));
    if (described != exif) MagickSetImageProfile(wand, "exif", described.data(), described.size());
  }
  MagickSetIteratorIndex(wand, current);
}

Timing timing_of(MagickWand* wand) {
  Timing timing;
  const ssize_t current = MagickGetIteratorIndex(wand);
  MagickSetIteratorIndex(wand, 0);
  timing.loops = MagickGetImageIterations(wand);
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    const ssize_t ticks = MagickGetImageTicksPerSecond(wand);
    const std::size_t delay = MagickGetImageDelay(wand);
    timing.durations_ms.push_back(
        static_cast<int>(std::min<std::size_t>(delay * 1000 / (ticks > 0 ? ticks : 100), 1 << 23)));
  }
  MagickSetIteratorIndex(wand, current);
  return timing;
}

std::expected<std::string, std::string> with_metadata(std::string bytes,
                                                      std::string_view magick_name,
                                                      const KeptMetadata& kept) {
  if (magick_name == "WEBP") return webp_with_metadata(bytes, kept);
  if (magick_name != "TIFF" || kept.exif.empty()) return bytes;
  try {
    return tiff_with_metadata(bytes, kept);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not add the EXIF block: ") + e.what());
  }
}

}  // namespace velto::image
