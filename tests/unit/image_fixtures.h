// Images made at test time through MagickWand, and the settings record in
// the form the page sends.
#pragma once

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <openjpeg.h>
#include <openssl/evp.h>
#include <webp/demux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "image_processing/magick_env.h"
#include "image_processing/wand.h"
#include "image_processing/workers/workers.h"
#include "lib/json.h"
#include "test_support.h"

namespace velto::image::fixtures {

namespace fs = std::filesystem;

// Why a test of what the kernel's data limit holds does not run in a build
// with AddressSanitizer (scripts/sanitize.sh).
inline constexpr const char* kNeedsTheDataLimit =
    "needs the kernel's data limit, which counts AddressSanitizer's shadow memory: in this build "
    "the sanitizer's allocator holds memory instead";

inline Wand solid(std::size_t width, std::size_t height, const char* color) {
  ensure_magick();
  Wand wand = new_wand();
  auto pixel = make_color(color, "");
  MagickNewImage(wand.get(), width, height, pixel->get());
  return wand;
}

// A smooth gradient with a few shapes: an image that compresses, so that a
// codec's quality or compression level shows in the encoded size.
inline Wand gradient(std::size_t width, std::size_t height) {
  ensure_magick();
  // From #d04010 at the top to #1040d0 at the bottom in 16 bits, as
  // ImageMagick's "gradient:" reader draws it (which the program refuses).
  std::vector<std::uint16_t> rgb(width * height * 3);
  const auto mix = [](double from, double to, double t) {
    return static_cast<std::uint16_t>((from + (to - from) * t) * 257 + 0.5);
  };
  for (std::size_t y = 0; y < height; ++y) {
    const double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0;
    const std::uint16_t row[3] = {mix(0xd0, 0x10, t), mix(0x40, 0x40, t), mix(0x10, 0xd0, t)};
    for (std::size_t x = 0; x < width; ++x)
      std::copy(row, row + 3, rgb.begin() + static_cast<std::ptrdiff_t>((y * width + x) * 3));
  }
  Wand wand = new_wand();
  MagickConstituteImage(wand.get(), width, height, "RGB", ShortPixel, rgb.data());
  Wand spot = solid(width / 3, height / 3, "#20c040");
  MagickCompositeImage(wand.get(), spot.get(), OverCompositeOp, width / 4, height / 4);
  return wand;
}

// Left half `left`, right half `right`: shows a turn or a mirror.
inline Wand halves(std::size_t width, std::size_t height, const char* left, const char* right) {
  Wand wand = solid(width, height, left);
  Wand half = solid(width / 2, height, right);
  MagickCompositeImage(wand.get(), half.get(), OverCompositeOp, width - width / 2, 0);
  return wand;
}

// A black disc of `diameter` in the middle of a white `width` x `height`.
inline Wand disc(std::size_t width, std::size_t height, double diameter) {
  Wand wand = solid(width, height, "white");
  Drawing drawing(NewDrawingWand());
  auto black = make_color("black", "");
  DrawSetFillColor(drawing.get(), black->get());
  const double cx = width / 2.0, cy = height / 2.0;
  DrawCircle(drawing.get(), cx, cy, cx + diameter / 2, cy);
  MagickDrawImage(wand.get(), drawing.get());
  return wand;
}

// The dark pixels across the middle row and down the middle column: a
// disc's width and height where the image shows it.
inline std::pair<std::size_t, std::size_t> dark_extent(MagickWand* wand) {
  const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
  std::vector<float> row(w), column(h);
  MagickExportImagePixels(wand, 0, static_cast<ssize_t>(h / 2), w, 1, "I", FloatPixel, row.data());
  MagickExportImagePixels(wand, static_cast<ssize_t>(w / 2), 0, 1, h, "I", FloatPixel,
                          column.data());
  const auto dark = [](const std::vector<float>& line) {
    return static_cast<std::size_t>(std::ranges::count_if(line, [](float v) { return v < 0.5f; }));
  };
  return {dark(row), dark(column)};
}

// Written through our own file: ImageMagick would interpret "%d" or "x:" in
// the name.
inline void save(MagickWand* wand, const fs::path& path, const char* format) {
  MagickSetImageFormat(wand, format);
  MagickSetImageFilename(wand, "");
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  const bool written = MagickWriteImageFile(wand, file) == MagickTrue;
  std::fclose(file);
  ASSERT_TRUE(written) << wand_error(wand, "write");
}

inline fs::path make_image(const fs::path& path, std::size_t w, std::size_t h, const char* format,
                           const char* color = "#3366cc") {
  Wand wand = solid(w, h, color);
  save(wand.get(), path, format);
  return path;
}

// A PNG whose left half is transparent and right half opaque red.
inline fs::path make_transparent_png(const fs::path& path, std::size_t w, std::size_t h) {
  Wand wand = halves(w, h, "transparent", "red");
  save(wand.get(), path, "PNG");
  return path;
}

// A JPEG of `w` x `h`, left half red and right half blue, with the EXIF
// orientation `orientation` (1 to 8).
inline fs::path make_oriented_jpeg(const fs::path& path, std::size_t w, std::size_t h,
                                   unsigned char orientation) {
  Wand wand = halves(w, h, "red", "blue");
  const unsigned char exif[] = {'E', 'x', 'i',         'f', 0, 0,    'I',  'I', 42, 0, 8,
                                0,   0,   0,           1,   0, 0x12, 0x01, 3,   0,  1, 0,
                                0,   0,   orientation, 0,   0, 0,    0,    0,   0,  0};
  MagickSetImageProfile(wand.get(), "exif", exif, sizeof exif);
  MagickSetImageOrientation(wand.get(), static_cast<OrientationType>(orientation));
  save(wand.get(), path, "JPEG");
  return path;
}

// What a viewer shows of the turned photos below: `w` x `h`, grey, with a
// green square in the top-left corner.
inline Wand upright_scene(std::size_t w, std::size_t h) {
  Wand wand = solid(w, h, "#808080");
  const std::size_t side = std::min(w, h) / 4;
  Wand mark = solid(side, side, "#00ff00");
  MagickCompositeImage(wand.get(), mark.get(), OverCompositeOp, 0, 0);
  return wand;
}

// The stored pixels from which the orientation `orientation` (1 to 8, as the
// EXIF tag counts them) shows `scene`.
inline Wand stored_for(Wand scene, unsigned char orientation) {
  auto none = make_color("none", "");
  MagickWand* w = scene.get();
  switch (orientation) {
    case 2:
      MagickFlopImage(w);
      break;
    case 3:
      MagickRotateImage(w, none->get(), 180);
      break;
    case 4:
      MagickFlipImage(w);
      break;
    case 5:
      MagickTransposeImage(w);
      break;
    case 6:
      MagickRotateImage(w, none->get(), 270);
      break;
    case 7:
      MagickTransverseImage(w);
      break;
    case 8:
      MagickRotateImage(w, none->get(), 90);
      break;
  }
  MagickSetImagePage(w, 0, 0, 0, 0);
  return scene;
}

// An EXIF block as a JPEG's APP1 holds it, with only the orientation tag.
inline std::string exif_orientation(unsigned char orientation) {
  const char exif[] = {'E', 'x',  'i',  'f', 0,
                       0,   'I',  'I',  42,  0,
                       8,   0,    0,    0,   1,
                       0,   0x12, 0x01, 3,   0,
                       1,   0,    0,    0,   static_cast<char>(orientation),
                       0,   0,    0,    0,   0,
                       0,   0};
  return std::string(exif, sizeof exif);
}

// An XMP packet that records the orientation too, as cameras write it.
inline std::string xmp_orientation(unsigned char orientation) {
  return R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">)"
         R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description )"
         R"(rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:Orientation=")" +
         std::to_string(orientation) + R"("/></rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";
}

// A JPEG of the upright scene of `w` x `h` stored turned, with the EXIF and
// XMP orientation `orientation` that shows it upright.
inline fs::path make_turned_jpeg(const fs::path& path, std::size_t w, std::size_t h,
                                 unsigned char orientation) {
  Wand wand = stored_for(upright_scene(w, h), orientation);
  const std::string exif = exif_orientation(orientation), xmp = xmp_orientation(orientation);
  MagickSetImageProfile(wand.get(), "exif", exif.data(), exif.size());
  MagickSetImageProfile(wand.get(), "xmp", xmp.data(), xmp.size());
  MagickSetImageOrientation(wand.get(), static_cast<OrientationType>(orientation));
  save(wand.get(), path, "JPEG");
  return path;
}

// A libheif context with an encoder for `format` (null where libheif has
// none), both freed on leaving the scope.
struct HeifEncoding {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  explicit HeifEncoding(heif_compression_format format) {
    heif_context_get_encoder_for_format(context, format, &encoder);
  }
  ~HeifEncoding() {
    if (encoder != nullptr) heif_encoder_release(encoder);
    heif_context_free(context);
  }
  HeifEncoding(const HeifEncoding&) = delete;
  HeifEncoding& operator=(const HeifEncoding&) = delete;
};

// The wand's current image as an 8-bit interleaved RGB libheif image (the
// caller releases it).
inline heif_image* heif_rgb_of(MagickWand* wand) {
  const int width = static_cast<int>(MagickGetImageWidth(wand));
  const int height = static_cast<int>(MagickGetImageHeight(wand));
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    MagickExportImagePixels(wand, 0, y, width, 1, "RGB", CharPixel, plane + y * stride);
  return image;
}

// The same scene as a HEIC or AVIF file the way phones write one: the
// stored pixels with the rotation and mirroring that show them upright, and
// an EXIF block that records the orientation again. Written by libheif.
inline fs::path make_turned_heif(const fs::path& path, bool avif, std::size_t w, std::size_t h,
                                 unsigned char orientation) {
  Wand wand = stored_for(upright_scene(w, h), orientation);
  HeifEncoding heif(avif ? heif_compression_AV1 : heif_compression_HEVC);
  EXPECT_NE(heif.encoder, nullptr) << "no " << (avif ? "AV1" : "HEVC") << " encoder in libheif";
  heif_encoder_set_lossless(heif.encoder, 1);
  heif_image* image = heif_rgb_of(wand.get());
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = static_cast<heif_orientation>(orientation);
  heif_image_handle* handle = nullptr;
  EXPECT_EQ(heif_context_encode_image(heif.context, image, heif.encoder, options, &handle).code,
            heif_error_Ok);
  // libheif takes the TIFF structure without the APP1 name.
  const std::string exif = exif_orientation(orientation).substr(6);
  heif_context_add_exif_metadata(heif.context, handle, exif.data(), static_cast<int>(exif.size()));
  EXPECT_EQ(heif_context_write_to_file(heif.context, path.c_str()).code, heif_error_Ok);
  heif_image_handle_release(handle);
  heif_encoding_options_free(options);
  heif_image_release(image);
  return path;
}

// A JPEG stored sideways with EXIF orientation 6 (turn clockwise to view).
inline fs::path make_rotated_jpeg(const fs::path& path) {
  return make_oriented_jpeg(path, 60, 40, 6);
}

// Frames of the given sizes in one file (GIF or PSD).
inline fs::path make_frames(const fs::path& path, const char* format,
                            std::vector<std::pair<std::size_t, std::size_t>> sizes) {
  ensure_magick();
  Wand wand = new_wand();
  const char* colors[] = {"red", "lime", "blue", "yellow"};
  int i = 0;
  for (auto [w, h] : sizes) {
    Wand frame = solid(w, h, colors[i++ % 4]);
    MagickAddImage(wand.get(), frame.get());
  }
  MagickSetFirstIterator(wand.get());
  MagickSetImageFormat(wand.get(), format);
  // The format named before the path: the extension ("tif") is not one the
  // program writes.
  const std::string target = std::string(format) + ":" + path.string();
  EXPECT_EQ(MagickWriteImages(wand.get(), target.c_str(), MagickTrue), MagickTrue)
      << wand_error(wand.get(), "MagickWriteImages");
  return path;
}

inline fs::path write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A PNG written by hand: a real header for `width` x `height` grey pixels of
// `bits` each and `idat` as the compressed pixel data.
inline std::string png_bytes(std::uint32_t width, std::uint32_t height, int bits,
                             std::string_view idat) {
  const auto put32 = [](std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(v >> shift);
  };
  const auto chunk = [&](std::string_view type, std::string_view data) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.append(type).append(data);
    put32(out, crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), out.size() - 4));
    return out;
  };
  std::string header;
  put32(header, width);
  put32(header, height);
  header += static_cast<char>(bits);
  header += std::string(4, '\0');  // grey, no interlace
  return std::string("\x89PNG\r\n\x1a\n") + chunk("IHDR", header) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

// Black rows of `row_bytes` each, with their filter bytes, compressed as PNG
// wants.
inline std::string zlib_rows(std::size_t row_bytes, std::uint32_t height) {
  const std::string raw((row_bytes + 1) * height, '\0');
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 9);
  out.resize(size);
  return out;
}

// A JPEG whose frame header claims `width` x `height`, with tables and a
// scan of a few hundred bytes: what a decoder allocates comes from the header.
inline std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  const auto be16 = [](std::uint16_t v) { return std::string{char(v >> 8), char(v & 0xff)}; };
  std::string out("\xff\xd8", 2);
  out += std::string("\xff\xdb", 2) + be16(67) + '\0' + std::string(64, '\1');
  out += std::string("\xff\xc0", 2) + be16(11) + '\x08' + be16(height) + be16(width) + '\x01' +
         std::string("\x01\x11\x00", 3);
  for (char table : {'\x00', '\x10'})
    out += std::string("\xff\xc4", 2) + be16(20) + table + '\x01' + std::string(15, '\0') + '\0';
  out += std::string("\xff\xda", 2) + be16(8) + '\x01' + std::string("\x01\x00\x00\x3f\x00", 5);
  return out + std::string(300, '\0') + "\xff\xd9";
}

// One gzip member holding each piece the given number of times over, so that
// what it inflates to need never be held whole.
inline std::string gzip(const std::vector<std::pair<std::string_view, std::size_t>>& pieces) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);  // 16: a gzip header
  std::string out;
  char buffer[1 << 16];
  const auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  for (const auto& [piece, times] : pieces)
    for (std::size_t i = 0; i < times; ++i) pump(piece, Z_NO_FLUSH);
  pump({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A JPEG of `width` x `height` written by libjpeg a row at a time: a size
// that ImageMagick's width limit keeps it from holding. Left to right it
// goes from red to blue, with a green band across the middle third.
inline fs::path make_wide_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr) << path;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error{};
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(std::size_t{width} * 3);
  while (cinfo.next_scanline < height) {
    const bool band = cinfo.next_scanline >= height / 3 && cinfo.next_scanline < 2 * height / 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto blue = static_cast<JSAMPLE>(255ull * x / width);
      row[3 * x] = band ? 0 : static_cast<JSAMPLE>(255 - blue);
      row[3 * x + 1] = band ? 255 : 0;
      row[3 * x + 2] = band ? 0 : blue;
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
  return path;
}

// A flat grey JPEG 2000 of `width` x `height` in one tile, written by
// OpenJPEG itself: a size that ImageMagick's width limit keeps it from
// holding.
inline fs::path make_wide_jp2(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // lossless
  parameters.cp_disto_alloc = 1;
  opj_image_cmptparm_t component{};
  component.dx = component.dy = 1;
  component.w = width;
  component.h = height;
  component.prec = 8;
  opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  image->x1 = width;
  image->y1 = height;
  std::fill_n(image->comps[0].data, std::size_t{width} * height, 128);
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  opj_setup_encoder(codec, &parameters, image);
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool written = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                       opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  EXPECT_TRUE(written) << path;
  return path;
}

// `size` bytes of reproducible noise, which no format takes for its own.
inline std::string noise(std::size_t size) {
  std::string out;
  for (std::uint32_t x = 12345; out.size() < size;)
    out += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return out;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Rgba {
  double r, g, b, a;
};

// A frame as a viewer shows it: the whole canvas, 8-bit RGBA.
struct Shown {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  int duration_ms = 0;
  const std::uint8_t* at(std::size_t x, std::size_t y) const { return &rgba[(y * width + x) * 4]; }
};

// An animation as played: its frames as shown, the loop count (0: for ever)
// and, for WebP, its ICCP chunk.
struct Playback {
  std::vector<Shown> frames;
  std::size_t loops = 0;
  std::string icc;
};

// A WebP animation as libwebp's own decoder plays it.
inline Playback libwebp_playback(std::string_view bytes) {
  Playback out;
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  EXPECT_NE(decoder, nullptr);
  if (decoder == nullptr) return out;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  out.loops = info.loop_count;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(WebPAnimDecoderGetDemuxer(decoder), "ICCP", 1, &chunk) != 0) {
    out.icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  int before = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    EXPECT_TRUE(WebPAnimDecoderGetNext(decoder, &pixels, &timestamp));
    Shown f{info.canvas_width, info.canvas_height, {}, timestamp - before};
    f.rgba.assign(pixels, pixels + f.width * f.height * 4);
    out.frames.push_back(std::move(f));
    before = timestamp;
  }
  WebPAnimDecoderDelete(decoder);
  return out;
}

// What runs `command` in the shell printed on its standard output; the test
// fails where it exits with another status than 0.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Every tag exiftool finds in the file, duplicates included, by group and
// name ("ExifIFD:DateTimeOriginal"), with numbers as numbers.
inline Json tags_of(const fs::path& path) {
  return Json::parse(run("exiftool -j -a -n -G1 " + quoted(path))).at(0);
}

// The bytes of a Base64 text or a JPEG data URL, as the thumbnail and
// preview commands answer.
inline std::string base64_bytes(std::string_view text) {
  if (text.starts_with("data:image/jpeg;base64,")) text.remove_prefix(23);
  std::string bytes(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  bytes.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return bytes;
}

inline Wand from_base64(std::string_view text) {
  const std::string bytes = base64_bytes(text);
  Wand wand = new_wand();
  EXPECT_EQ(MagickReadImageBlob(wand.get(), bytes.data(), bytes.size()), MagickTrue);
  return wand;
}

// The orientation a viewer finds in an encoded image: the tag in the first
// TIFF structure it holds (the EXIF block of a JPEG, PNG or WebP, a TIFF's
// own first directory); 0 when there is none.
inline unsigned orientation_tag(std::string_view bytes) {
  const std::size_t le = bytes.find(std::string_view("II*\0", 4));
  const std::size_t be = bytes.find(std::string_view("MM\0*", 4));
  const std::size_t at = std::min(le, be);
  if (at == std::string_view::npos) return 0;
  const auto u16 = [&](std::size_t i) -> unsigned {
    if (i + 2 > bytes.size()) return 0;
    const unsigned a = static_cast<unsigned char>(bytes[i]),
                   b = static_cast<unsigned char>(bytes[i + 1]);
    return at == le ? a | b << 8 : a << 8 | b;
  };
  const std::size_t ifd = at + (at == le ? u16(at + 4) | std::size_t{u16(at + 6)} << 16
                                         : std::size_t{u16(at + 4)} << 16 | u16(at + 6));
  for (unsigned entry = 0, count = u16(ifd); entry < count; ++entry)
    if (u16(ifd + 2 + 12 * entry) == 0x112) return u16(ifd + 2 + 12 * entry + 8);
  return 0;
}

// True for the bytes of a HEIC or AVIF file (an ISO media file's "ftyp").
inline bool is_heif_bytes(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

// A HEIC or AVIF file as heif-convert (libheif's own tool) shows it: its PNG,
// with the file's ICC profile where it has one. The program's policy refuses
// ImageMagick's reader of these formats.
inline std::string heif_convert_png(std::string_view heif) {
  char pattern[] = "/tmp/velto-heif-shown-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  {
    std::ofstream(dir / "in.heic", std::ios::binary)
        .write(heif.data(), static_cast<std::streamsize>(heif.size()));
  }
  const std::string command = "heif-convert '" + (dir / "in.heic").string() + "' '" +
                              (dir / "shown.png").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "heif-convert failed";
  std::ifstream in(dir / "shown.png", std::ios::binary);
  std::string png{std::istreambuf_iterator<char>(in), {}};
  fs::remove_all(dir);
  return png;
}

// An encoded image as a viewer shows it: turned by the orientation it keeps,
// in sRGB.
inline Wand as_shown(std::string_view bytes) {
  ensure_magick();
  Wand wand = new_wand();
  const std::string png = is_heif_bytes(bytes) ? heif_convert_png(bytes) : std::string();
  if (!png.empty()) bytes = png;
  EXPECT_EQ(MagickReadImageBlob(wand.get(), bytes.data(), bytes.size()), MagickTrue);
  if (const unsigned tag = orientation_tag(bytes); tag >= 1 && tag <= 8)
    MagickSetImageOrientation(wand.get(), static_cast<OrientationType>(tag));
  MagickAutoOrientImage(wand.get());
  MagickTransformImageColorspace(wand.get(), sRGBColorspace);
  return wand;
}

inline Wand load(const fs::path& path) {
  ensure_magick();
  Wand wand = new_wand();
  if (const std::string bytes = read_bytes(path); is_heif_bytes(bytes)) {
    const std::string png = heif_convert_png(bytes);
    EXPECT_EQ(MagickReadImageBlob(wand.get(), png.data(), png.size()), MagickTrue) << path;
    return wand;
  }
  EXPECT_EQ(MagickReadImage(wand.get(), path.c_str()), MagickTrue) << path;
  return wand;
}

inline Rgba pixel_at(MagickWand* wand, std::size_t x, std::size_t y) {
  Pixel p(NewPixelWand());
  MagickGetImagePixelColor(wand, static_cast<ssize_t>(x), static_cast<ssize_t>(y), p.get());
  return {PixelGetRed(p.get()), PixelGetGreen(p.get()), PixelGetBlue(p.get()),
          PixelGetAlpha(p.get())};
}

// Where the pixels that `match` picks lie on average, as fractions of the
// image's width and height; -1 when there are none.
template <typename Match>
std::pair<double, double> centroid(MagickWand* wand, Match match) {
  const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
  std::vector<float> rgb(w * h * 3);
  MagickExportImagePixels(wand, 0, 0, w, h, "RGB", FloatPixel, rgb.data());
  double x_sum = 0, y_sum = 0, count = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float* p = &rgb[(y * w + x) * 3];
      if (!match(Rgba{p[0], p[1], p[2], 1})) continue;
      x_sum += x, y_sum += y, ++count;
    }
  if (count == 0) return {-1, -1};
  return {x_sum / count / w, y_sum / count / h};
}

// The number of pixels that differ between two images of one size.
inline double different_pixels(MagickWand* a, MagickWand* b) {
  double distance = -1;
  Wand difference(MagickCompareImages(a, b, AbsoluteErrorMetric, &distance));
  return distance;
}

inline std::pair<std::size_t, std::size_t> size_of(const fs::path& path) {
  Wand wand = load(path);
  return {MagickGetImageWidth(wand.get()), MagickGetImageHeight(wand.get())};
}

// The Default profile's values as the page sends them, with `changes` applied.
inline Json settings(const fs::path& output_folder,
                     std::initializer_list<std::pair<const char*, Json>> changes = {}) {
  Json s = {{"resize_enabled", false},
            {"resize_preset", "custom"},
            {"resize_width", 1920},
            {"resize_height", 1080},
            {"resize_mode", "fit"},
            {"resize_filter", "Lanczos"},
            {"dpi", 72},
            {"watermark_enabled", false},
            {"watermark_type", "text"},
            {"watermark_text", "Velto"},
            {"watermark_font_family", ""},
            {"watermark_font_size", 24},
            {"watermark_color", "#FFFFFF"},
            {"watermark_position", "bottom-right"},
            {"watermark_opacity", 0.5},
            {"watermark_rotation", 0},
            {"watermark_image_path", ""},
            {"output_format", "jpg"},
            {"output_quality", 85},
            {"output_folder", output_folder.string()},
            {"remove_exif", false},
            {"rename_enabled", false},
            {"rename_pattern", ""},
            {"overwrite_existing", false},
            {"open_output_folder_after_process", false},
            {"clear_list_after_process", false}};
  for (const auto& [key, value] : changes) s[key] = value;
  return s;
}

// A profile lcms2 made, as the bytes a file embeds; the profile is closed.
inline std::string profile_bytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// A test that runs process_image on files it makes in a folder of its own.
class ProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_magick();
    fs::create_directory(out());
  }
  fs::path in(const std::string& name) const { return dir_.path() / name; }
  fs::path out() const { return dir_.path() / "out"; }
  fs::path dir() const { return dir_.path(); }
  // The written file's path; the call must succeed.
  fs::path process(const fs::path& input, const Json& s) {
    Outcome r = testing::call("process_image", {{"inputPath", input.string()}, {"settings", s}});
    EXPECT_TRUE(r && (*r)["success"].get<bool>()) << (r ? r->dump() : r.error());
    return r ? fs::path((*r)["outputPath"].get<std::string>()) : fs::path();
  }

 private:
  testing::TempDir dir_;
};

}  // namespace velto::image::fixtures
