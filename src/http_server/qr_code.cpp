/*
 * Turns text into a QR code image held as a data URL, and finds the local IPv4 address to put in
 * it. qr_data_url runs encode_qr (libqrencode), then render_qr_png (libpng, written to memory),
 * then base64, and prefixes whichever error stops the chain. Inside render_qr_png, libpng errors
 * reach raise_png_error, which longjmps back to the setjmp point, and that point returns the
 * stored message.
 */
#include "http_server/qr_code.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace velto::http_server {

namespace {

// Closes the probe socket on every early return of detect_local_ip; copying is deleted so the
// descriptor is closed once.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using QrCodeHandle = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Also runs after a longjmp return, since that return leaves through the normal scope exit; info
  // may be null when its creation failed.
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Serves libpng as both the I/O pointer and the error pointer, so written bytes and an error
// message land in one object.
struct PngOutput {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void append_png_bytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
  out->bytes.insert(out->bytes.end(), data, data + size);
}

// libpng's error handler must not return, so it records the message and jumps back to
// render_qr_png's setjmp.
void raise_png_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<PngOutput*>(png_get_error_ptr(png));
  out->error = message;
  png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

constexpr int kModulePixels = 8;

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters per three bytes, rounded up: 10 bytes give 4 * 4 = 16.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string detect_local_ip(const std::string& probe_host) {
  SocketHandle sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return "localhost";
  sockaddr_in any{};
  // A zeroed address and port bind to any local address on a port the system picks.
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "localhost";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // probe_host must be a dotted IPv4 address; a host name fails here and yields "localhost".
  if (::inet_pton(AF_INET, probe_host.c_str(), &target.sin_addr) != 1) return "localhost";
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return "localhost";
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Reads the source address the kernel chose for the route that connect selected.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return "localhost";
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return "localhost";
  return text;
}

std::expected<QrMatrix, std::string> encode_qr(const std::string& text) {
  // Version 0 asks for the smallest version; the encoder splits the text into
  // numeric, alphanumeric and byte segments.
  errno = 0;
  QrCodeHandle code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EINVAL)));
  QrMatrix matrix;
  matrix.version = code->version;
  matrix.width = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // In libqrencode's output, bit 0 of each byte marks a dark module; the other bits are dropped.
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::expected<std::vector<std::uint8_t>, std::string> render_qr_png(const QrMatrix& matrix) {
  // Width 25 gives a 200-pixel side and 40,000 bytes, all starting white (255).
  const int side = matrix.width * kModulePixels;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
  for (int r = 0; r < matrix.width; ++r)
    for (int c = 0; c < matrix.width; ++c) {
      if (!matrix.dark[static_cast<std::size_t>(r) * matrix.width + c]) continue;
      // Module (r=1, c=2) blackens rows 8 to 15, bytes 16 to 23 of each.
      for (int y = 0; y < kModulePixels; ++y)
        std::memset(
            &pixels[static_cast<std::size_t>(r * kModulePixels + y) * side + c * kModulePixels], 0,
            kModulePixels);
    }

  PngOutput output;
  PngWriter writer;
  writer.png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, raise_png_error, ignore_png_warning);
  if (!writer.png) return std::unexpected(std::string("cannot create the PNG writer"));
  writer.info = png_create_info_struct(writer.png);
  if (!writer.info) return std::unexpected(std::string("cannot create the PNG header"));
  // Set only after both structs exist, so any later libpng error returns here with the recorded
  // message.
  if (setjmp(png_jmpbuf(writer.png))) return std::unexpected(output.error);
  png_set_write_fn(writer.png, &output, append_png_bytes, nullptr);
  // 8-bit greyscale means one byte per pixel, matching each row of the pixel buffer.
  png_set_IHDR(writer.png, writer.info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer.png, writer.info);
  for (int y = 0; y < side; ++y)
    png_write_row(writer.png, &pixels[static_cast<std::size_t>(y) * side]);
  png_write_end(writer.png, nullptr);
  return std::move(output.bytes);
}

std::expected<std::string, std::string> qr_data_url(const std::string& text) {
  auto matrix = encode_qr(text);
  if (!matrix) return std::unexpected("Failed to generate QR code: " + matrix.error());
  auto png = render_qr_png(*matrix);
  if (!png) return std::unexpected("Failed to encode PNG: " + png.error());
  return "data:image/png;base64," + base64(*png);
}

}  // namespace velto::http_server
