#include "image_processing/metadata.h"

#include <webp/mux.h>
#include <zlib.h>

#include <exiv2/exiv2.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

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

void set_profile(MagickWand* wand, const char* name, std::string_view bytes) {
  if (bytes.empty()) {
    std::size_t length = 0;
    if (unsigned char* removed = MagickRemoveImageProfile(wand, name, &length))
      MagickRelinquishMemory(removed);
    return;
  }
  MagickSetImageProfile(wand, name, bytes.data(), bytes.size());
}

bool is_tiff_header(std::string_view bytes) {
  return bytes.starts_with(std::string_view("II*\0", 4)) ||
         bytes.starts_with(std::string_view("MM\0*", 4));
}

void lock_xmp(void* mutex, bool lock) {
  auto* held = static_cast<std::recursive_mutex*>(mutex);
  if (lock)
    held->lock();
  else
    held->unlock();
}

// Exiv2 reports what it skips on the standard error stream, which tells a
// user nothing; its XMP toolkit wants one set-up before any use, and a lock
// when threads use it at once (a folder scan reads several PNG files).
void ready_exiv2() {
  static std::once_flag once;
  static std::recursive_mutex xmp_toolkit;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(lock_xmp, &xmp_toolkit);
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
  if (parsed.data.empty()) throw std::runtime_error("the EXIF block holds no tags");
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

// The blocks being added, for a failure to name.
std::string block_names(const KeptMetadata& kept) {
  std::string names;
  for (auto [block, name] :
       {std::pair{&kept.exif, "the EXIF block"}, std::pair{&kept.xmp, "the XMP packet"},
        std::pair{&kept.iptc, "the IPTC records"}})
    if (!block->empty()) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

// The kept block's tags join those the encoder wrote, but for those that
// describe the TIFF's own pixels. The source's description wins over the
// one the encoder made of the image's comment.
void merge_exif(Exiv2::ExifData& merged, std::string_view tiff) {
  Exiv2::ExifData source;
  Exiv2::ExifParser::decode(source, bytes_of(tiff), static_cast<std::uint32_t>(tiff.size()));
  const Exiv2::ExifKey description("Exif.Image.ImageDescription");
  for (const auto& datum : source) {
    if (datum.groupName() == "Thumbnail" || describes_tiff_pixels(datum)) continue;
    const Exiv2::ExifKey key(datum.key());
    auto at = merged.findKey(key);
    if (at != merged.end() && datum.key() == description.key())
      merged.erase(at);
    else if (at != merged.end())
      continue;
    merged.add(datum);
  }
}

// ImageMagick's TIFF encoder writes no EXIF directory, and the IPTC records
// in a form exiv2 does not take, so that it would drop them: the kept
// block's tags join those the encoder wrote, and the XMP packet and IPTC
// records go in as the image holds them. Where Photoshop resources remain
// (describe_output took the IPTC records out of them), exiv2 puts the
// records there as well: their own tag then goes, so that they are once in
// the file.
std::string tiff_with_metadata(const std::string& bytes, const KeptMetadata& kept) {
  ready_exiv2();
  auto image = Exiv2::ImageFactory::open(bytes_of(bytes), static_cast<long>(bytes.size()));
  image->readMetadata();
  Exiv2::ExifData merged = image->exifData();
  if (!kept.exif.empty()) merge_exif(merged, kept.exif);
  Exiv2::IptcData iptc;
  if (!kept.iptc.empty() &&
      Exiv2::IptcParser::decode(iptc, bytes_of(kept.iptc),
                                static_cast<std::uint32_t>(kept.iptc.size())) == 0) {
    if (merged.findKey(Exiv2::ExifKey("Exif.Image.ImageResources")) != merged.end())
      if (auto at = merged.findKey(Exiv2::ExifKey("Exif.Image.IPTCNAA")); at != merged.end())
        merged.erase(at);
    image->setIptcData(iptc);
  }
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

// A PNG file's chunks: each with its type and data, and its whole bytes.
struct PngChunk {
  std::string_view type, data, whole;
};

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t be32(std::string_view b) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

std::optional<std::vector<PngChunk>> png_chunks(std::string_view png) {
  if (!png.starts_with(kPngSignature)) return std::nullopt;
  std::vector<PngChunk> chunks;
  for (std::size_t at = kPngSignature.size(); at < png.size();) {
    if (png.size() - at < 12) return std::nullopt;
    const std::size_t length = be32(png.substr(at));
    if (length > png.size() - at - 12) return std::nullopt;
    chunks.push_back(
        {png.substr(at + 4, 4), png.substr(at + 8, length), png.substr(at, length + 12)});
    at += length + 12;
  }
  return chunks;
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto put32 = [&](std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(v >> shift);
  };
  put32(static_cast<std::uint32_t>(data.size()));
  out.append(type).append(data);
  put32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), static_cast<uInt>(out.size() - 4))));
  return out;
}

bool is_text_chunk(std::string_view type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

// The text chunks in which ImageMagick writes profiles as hex, and the
// standard XMP chunk: the kept blocks take their place.
bool holds_a_kept_block(const PngChunk& chunk) {
  if (chunk.type == "eXIf") return true;
  if (!is_text_chunk(chunk.type)) return false;
  const std::string_view keyword = chunk.data.substr(0, chunk.data.find('\0'));
  return keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type exif" ||
         keyword == "Raw profile type APP1" || keyword == "Raw profile type xmp";
}

// ImageMagick 6 writes the EXIF block after the image data, where readers
// do not look for it, and the XMP packet as hex text that only ImageMagick
// reads. The EXIF block goes into its eXIf chunk and the XMP packet into
// the standard iTXt chunk, both before the image data with every other text
// chunk (a reader may stop at the image data).
std::expected<std::string, std::string> png_with_metadata(const std::string& bytes,
                                                          const KeptMetadata& kept) {
  const auto chunks = png_chunks(bytes);
  if (!chunks) return std::unexpected("could not read the encoded PNG file");
  std::string head, late_text, rest;
  bool in_data = false;
  for (const PngChunk& chunk : *chunks) {
    if (holds_a_kept_block(chunk)) continue;
    in_data = in_data || chunk.type == "IDAT";
    std::string& into = !in_data ? head : is_text_chunk(chunk.type) ? late_text : rest;
    into.append(chunk.whole);
  }
  if (!kept.exif.empty()) head += png_chunk("eXIf", kept.exif);
  // Keyword, no compression, no language and no translated keyword.
  if (!kept.xmp.empty())
    head += png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + kept.xmp);
  return std::string(kPngSignature) + head + late_text + rest;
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

// The XMP copy of the pixel size, where the packet gives one.
constexpr std::pair<const char*, bool> kXmpSides[] = {{"Xmp.exif.PixelXDimension", true},
                                                      {"Xmp.exif.PixelYDimension", false},
                                                      {"Xmp.tiff.ImageWidth", true},
                                                      {"Xmp.tiff.ImageLength", false}};

// The packet wrapper that readers look for; exiv2 would pad it with 2 KiB.
std::string wrapped(const std::string& xmp) {
  return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" + xmp +
         "<?xpacket end=\"w\"?>";
}

// `xmp` with the pixel size it records made `width` x `height`; "" for a
// packet that exiv2 cannot parse (malformed, or with a DOCTYPE, whose
// entities could pull in a file).
std::string xmp_describing(const std::string& xmp, std::size_t width, std::size_t height) {
  ready_exiv2();
  Exiv2::XmpData data;
  try {
    if (Exiv2::XmpParser::decode(data, xmp) != 0) return {};
    bool changed = false;
    for (auto [key, across] : kXmpSides) {
      auto at = data.findKey(Exiv2::XmpKey(key));
      const std::string side = std::to_string(across ? width : height);
      if (at == data.end() || at->toString() == side) continue;
      at->setValue(side);
      changed = true;
    }
    if (!changed) return xmp;
    std::string packet;
    if (Exiv2::XmpParser::encode(
            packet, data,
            Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat) != 0)
      return {};
    return wrapped(packet);
  } catch (const std::exception&) {
    return {};
  }
}

bool iptc_parses(std::string_view iptc) {
  Exiv2::IptcData data;
  try {
    return Exiv2::IptcParser::decode(data, bytes_of(iptc),
                                     static_cast<std::uint32_t>(iptc.size())) == 0 &&
           !data.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// ImageMagick 6's PNG reader leaves the eXIf chunk and the standard iTXt XMP
// chunk unread; exiv2 reads both, from the one file named.
void attach_png_metadata(MagickWand* wand, const std::string& path) {
  ready_exiv2();
  std::string exif, xmp;
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (image.get() == nullptr || image->imageType() != Exiv2::ImageType::png) return;
    image->readMetadata();
    if (!image->exifData().empty()) {
      Exiv2::Blob blob;
      const Exiv2::ByteOrder order = image->byteOrder();
      Exiv2::ExifParser::encode(
          blob, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, image->exifData());
      exif = std::string(kExifName) + std::string(blob.begin(), blob.end());
    }
    xmp = image->xmpPacket();
  } catch (const std::exception&) {
    return;  // what cannot be read is not kept
  }
  for (auto [name, bytes] : {std::pair{"exif", &exif}, std::pair{"xmp", &xmp}})
    if (!bytes->empty() && profile(wand, name).empty())
      MagickSetImageProfile(wand, name, bytes->data(), bytes->size());
}

// The frame's EXIF block (in ImageMagick's own form, named, which its JPEG,
// MIFF and PSD encoders write as it stands), XMP packet and IPTC records made
// to describe it; a block that cannot be parsed is dropped. The block's tags
// as properties, stale copies of the source's, would go into a PNG as text.
void describe_frame(MagickWand* wand) {
  const std::size_t width = MagickGetImageWidth(wand), height = MagickGetImageHeight(wand);
  if (const std::string exif = profile(wand, "exif"); !exif.empty()) {
    const std::string tiff = exif_describing(exif, width, height);
    set_profile(wand, "exif", tiff.empty() ? tiff : std::string(kExifName) + tiff);
  }
  if (const std::string xmp = profile(wand, "xmp"); !xmp.empty())
    if (const std::string described = xmp_describing(xmp, width, height); described != xmp)
      set_profile(wand, "xmp", described);
  if (const std::string iptc = profile(wand, "iptc"); !iptc.empty() && !iptc_parses(iptc))
    set_profile(wand, "iptc", "");
  drop_exif_properties(wand);
}

// ImageMagick's TIFF encoder writes the IPTC records in their own tag and
// again in the Photoshop resources it keeps: the resources go without them.
void iptc_once_in_tiff(MagickWand* wand) {
  const std::string resources = profile(wand, "8bim");
  if (resources.empty() || profile(wand, "iptc").empty()) return;
  try {
    const Exiv2::DataBuf without = Exiv2::Photoshop::setIptcIrb(
        bytes_of(resources), static_cast<long>(resources.size()), Exiv2::IptcData());
    set_profile(wand, "8bim",
                std::string_view(reinterpret_cast<const char*>(without.pData_),
                                 static_cast<std::size_t>(without.size_)));
  } catch (const std::exception&) {
    set_profile(wand, "8bim", "");
  }
}

// ImageMagick's GIF encoder writes each frame's comment, which the frames of
// an animation all hold once coalesced: the file's comment goes once, first.
void comment_once(MagickWand* wand) {
  std::string comment;
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    char* text = MagickGetImageProperty(wand, "comment");
    if (text != nullptr && comment.empty()) comment = text;
    if (text != nullptr) MagickRelinquishMemory(text);
    MagickDeleteImageProperty(wand, "comment");
  }
  MagickSetIteratorIndex(wand, 0);
  if (!comment.empty()) MagickSetImageProperty(wand, "comment", comment.c_str());
}

}  // namespace

void drop_exif_properties(MagickWand* wand) {
  std::size_t count = 0;
  char** names = MagickGetImageProperties(wand, "exif:*", &count);
  if (names == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    MagickDeleteImageProperty(wand, names[i]);
    MagickRelinquishMemory(names[i]);
  }
  MagickRelinquishMemory(names);
}

std::string_view exif_tiff(std::string_view exif) {
  if (exif.size() >= 4 && !is_tiff_header(exif) && !exif.starts_with(kExifName)) {
    const std::uint32_t offset = be32(exif);
    if (offset <= exif.size() - 4) exif.remove_prefix(4 + offset);
  }
  if (exif.starts_with(kExifName)) exif.remove_prefix(kExifName.size());
  return is_tiff_header(exif) ? exif : std::string_view();
}

void attach_file_metadata(MagickWand* wand, const std::string& path) {
  if (image_format_lower(wand) == "png") attach_png_metadata(wand, path);
}

KeptMetadata kept_metadata(MagickWand* wand) {
  KeptMetadata kept;
  kept.icc = profile(wand, "icc");
  kept.exif = std::string(exif_tiff(profile(wand, "exif")));
  kept.xmp = profile(wand, "xmp");
  kept.iptc = profile(wand, "iptc");
  return kept;
}

std::string exif_describing(std::string_view exif, std::size_t width, std::size_t height) {
  const std::string_view tiff = exif_tiff(exif);
  if (tiff.empty()) return {};
  try {
    return encoded(parse_describing(tiff, width, height));
  } catch (const std::exception&) {
    return {};
  }
}

void describe_output(MagickWand* wand) {
  const ssize_t current = MagickGetIteratorIndex(wand);
  MagickSetIteratorIndex(wand, 0);
  const std::string format = image_format_lower(wand);
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse) {
    describe_frame(wand);
    if (format == "tiff") iptc_once_in_tiff(wand);
  }
  if (format == "gif") comment_once(wand);
  MagickSetIteratorIndex(wand, current);
}

int frame_duration_ms(MagickWand* wand) {
  const ssize_t ticks = MagickGetImageTicksPerSecond(wand);
  const std::size_t delay = MagickGetImageDelay(wand);
  return static_cast<int>(std::min<std::size_t>(delay * 1000 / (ticks > 0 ? ticks : 100), 1 << 23));
}

Timing timing_of(MagickWand* wand) {
  Timing timing;
  const ssize_t current = MagickGetIteratorIndex(wand);
  MagickSetIteratorIndex(wand, 0);
  timing.loops = MagickGetImageIterations(wand);
  MagickResetIterator(wand);
  while (MagickNextImage(wand) != MagickFalse)
    timing.durations_ms.push_back(frame_duration_ms(wand));
  MagickSetIteratorIndex(wand, current);
  return timing;
}

std::expected<std::string, std::string> with_metadata(std::string bytes,
                                                      std::string_view magick_name,
                                                      const KeptMetadata& kept) {
  if (magick_name == "WEBP") return webp_with_metadata(bytes, kept);
  if (magick_name == "PNG") return png_with_metadata(bytes, kept);
  if (magick_name != "TIFF" || (kept.exif.empty() && kept.iptc.empty() && kept.xmp.empty()))
    return bytes;
  try {
    return tiff_with_metadata(bytes, kept);
  } catch (const std::exception& e) {
    return std::unexpected("could not add " + block_names(kept) + ": " + e.what());
  }
}

}  // namespace velto::image
