/*
 * Decodes a PNG file again with libpng only to capture the message its failure gives, and reads a
 * JPEG 2000 header to name a size limit it exceeds. png_cause sets up a PngReader whose error
 * callback stores libpng's message and longjmps back to the setjmp in png_cause. read_png_rows
 * then decodes every row into a single row buffer. Whether the read ends normally or by the jump,
 * the reader's destructor frees the row and libpng's structures.
 */
#include "image_processing/decoder_cause.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include "image_processing/jpeg2000.h"
#include "image_processing/magick_env.h"
#include "image_processing/wand.h"

namespace velto::image {

namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reached through pointers only, so that what the jump back leaves in it is
// what was stored.
struct PngReader {
  std::FILE* file;
  std::string message;
  std::jmp_buf jump;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytep row = nullptr;
  // Lets png_cause return the limit text unprefixed, while decoder errors get a "PNG: " prefix.
  bool over_limit = false;  // `message` is then the limit's cause
  ~PngReader() {
    if (row != nullptr) png_free(png, row);
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

// libpng's error handler must not return, so control jumps back to the setjmp in png_cause.
void png_failed(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
  reader->message = message != nullptr ? message : "";
  std::longjmp(reader->jump, 1);
}

// Warnings are dropped, so only a fatal error's text is recorded.
void png_warned(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // A short read becomes a libpng error and yields "PNG: unexpected end of file".
  if (std::fread(data, 1, length, reader->file) != length) png_error(png, "unexpected end of file");
}

// Every row, one at a time, so that memory stays at one row's width.
void read_png_rows(PngReader& r, const std::string& path) {
  png_set_read_fn(r.png, &r, png_read_bytes);
  png_read_info(r.png, r.info);
  const png_uint_32 height = png_get_image_height(r.png, r.info);
  // ImageMagick refuses a PNG over the size limits without a word, too.
  if (auto cause = size_limit_cause(png_get_image_width(r.png, r.info), height, path)) {
    r.message = *cause;
    r.over_limit = true;
    return;
  }
  // One pass for a plain image, seven for an Adam7-interlaced one. Every row is read in each pass.
  const int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  // Allocated after png_read_update_info so the width reflects the set transformations. It is held
  // in the reader so a jump still frees it.
  r.row = static_cast<png_bytep>(png_malloc(r.png, png_get_rowbytes(r.png, r.info)));
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(r.png, r.row, nullptr);
  png_read_end(r.png, nullptr);
}

std::optional<std::string> png_cause(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  // A file that does not open gives no cause.
  if (!file) return std::nullopt;
  auto reader = std::make_unique<PngReader>();
  reader->file = file.get();
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader.get(), png_failed, png_warned);
  if (reader->png == nullptr) return std::nullopt;
  reader->info = png_create_info_struct(reader->png);
  if (reader->info == nullptr) return std::nullopt;
  if (setjmp(reader->jump) != 0) return "PNG: " + reader->message;
  read_png_rows(*reader, path);
  if (reader->over_limit) return reader->message;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> header_cause(const std::string& path, std::string_view head) {
  if (const auto header = jpeg2000_header(path, head))
    return size_limit_cause(header->width, header->height, path);
  return std::nullopt;
}

std::optional<std::string> decoder_cause(const std::string& path, std::string_view head) {
  // Only files with the PNG signature are decoded again.
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return png_cause(path);
  return std::nullopt;
}

}  // namespace velto::image
