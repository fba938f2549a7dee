// Images made at test time through MagickWand, and the settings record in
// the form the page sends.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openjpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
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

// The image in a Base64 text or a JPEG data URL, as the thumbnail and
// preview commands answer.
inline Wand from_base64(std::string_view text) {
  if (text.starts_with("data:image/jpeg;base64,")) text.remove_prefix(23);
  std::string bytes(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  bytes.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  Wand wand = new_wand();
  EXPECT_EQ(MagickReadImageBlob(wand.get(), bytes.data(), bytes.size()), MagickTrue);
  return wand;
}

inline Wand load(const fs::path& path) {
  ensure_magick();
  Wand wand = new_wand();
  EXPECT_EQ(MagickReadImage(wand.get(), path.c_str()), MagickTrue) << path;
  return wand;
}

inline Rgba pixel_at(MagickWand* wand, std::size_t x, std::size_t y) {
  Pixel p(NewPixelWand());
  MagickGetImagePixelColor(wand, static_cast<ssize_t>(x), static_cast<ssize_t>(y), p.get());
  return {PixelGetRed(p.get()), PixelGetGreen(p.get()), PixelGetBlue(p.get()),
          PixelGetAlpha(p.get())};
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

}  // namespace velto::image::fixtures
