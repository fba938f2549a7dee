// The address QR code: the picture's format, the symbol's level and size,
// and what a real decoder reads from it.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstdio>

#include "http_server/qr_code.h"
#include "http_test_support.h"

namespace velto::testing {
namespace {

// EVP_DecodeBlock writes three bytes per four characters and counts the zero bytes that padding
// stands for. The result is therefore cut by one byte per trailing '='. For "QQ==" it reports 3,
// and the string keeps 1.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==")  ? 2
                                            : text.ends_with("=") ? 1
                                                                  : 0));
  return out;
}

// Eight-bit grey pixels, row by row, one byte each. bit_depth and color_type hold the file's own
// header values, not those of the converted pixels.
struct GreyImage {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = -1;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

GreyImage read_png(const std::string& bytes) {
  GreyImage image;
  png_image simple{};
  simple.version = PNG_IMAGE_VERSION;
  // Unreadable input returns an empty image with color_type -1, which fails the later checks.
  if (!png_image_begin_read_from_memory(&simple, bytes.data(), bytes.size())) return image;
  simple.format = PNG_FORMAT_GRAY;
  image.width = simple.width;
  image.height = simple.height;
  image.pixels.resize(PNG_IMAGE_SIZE(simple));
  png_image_finish_read(&simple, nullptr, image.pixels.data(), 0, nullptr);
  // The header fields as written, straight from IHDR.
  image.bit_depth = static_cast<unsigned char>(bytes[24]);
  // Offset 24 is the bit depth: 8 signature bytes, then IHDR's 4-byte length, 4-byte type, 4-byte
  // width and 4-byte height come first. The color type follows at 25.
  image.color_type = static_cast<unsigned char>(bytes[25]);
  return image;
}

// The smallest version whose byte-mode capacity at level M holds `length`
// bytes; mixed segments never need more.
int smallest_byte_mode_version(std::size_t length) {
  // Returns 0 when even version 10 is too small, a value no measured symbol size can equal.
  const std::size_t capacity[] = {14, 26, 42, 62, 84, 106, 122, 152, 180, 213};
  for (int v = 1; v <= 10; ++v)
    if (capacity[v - 1] >= length) return v;
  return 0;
}

// The error-correction level of the format bits beside the top-left finder:
// 0 = M, 1 = L, 2 = H, 3 = Q; -1 when the bits are not a valid format word.
int format_level(const std::function<bool(int row, int col)>& dark) {
  // Gathers the 15 format bits of the top-left copy, bit i from its own module, stepping over the
  // timing row and column at index 6.
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= dark(i, 8) << i;
  bits |= dark(7, 8) << 6;
  bits |= dark(8, 8) << 7;
  bits |= dark(8, 7) << 8;
  for (int i = 9; i < 15; ++i) bits |= dark(8, 14 - i) << i;
  // XOR with 0x5412 removes the format mask of the QR standard. The top 5 bits are data, and the
  // 10 below must equal the BCH remainder recomputed with generator 0x537, or the word is
  // rejected. data >> 3 keeps the 2 level bits.
  const int data = (bits ^ 0x5412) >> 10;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if (((data << 10 | rem) ^ 0x5412) != bits) return -1;
  return data >> 3;
}

class QrCodeTest : public ServerFixture {};

TEST_F(QrCodeTest, AnswersTheAddressWithTokenAsASmallestLevelMCode) {
  start();
  auto answer = run("get_server_qr_code");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string url = *answer;
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  const std::string png = base64_decode(url.substr(prefix.size()));
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

  const std::string address = "http://127.0.0.1:9188/?t=" + token();
  const GreyImage image = read_png(png);
  EXPECT_EQ(image.bit_depth, 8);
  EXPECT_EQ(image.color_type, 0);
  ASSERT_EQ(image.width, image.height);
  ASSERT_EQ(image.width % 8, 0u);
  // Each module is 8 pixels wide, so a 200-pixel image is 25 modules, and (25 - 17) / 4 gives
  // version 2.
  const int modules = static_cast<int>(image.width / 8);
  EXPECT_EQ((modules - 17) / 4, smallest_byte_mode_version(address.size()));

  // Every module is one flat 8 x 8 block; the finder touches the corner.
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      ASSERT_EQ(image.at(x, y), image.at(x / 8 * 8, y / 8 * 8)) << x << "," << y;
  // A module counts as dark when its top-left pixel is black. The corner finder has a dark
  // 7-module border, a light ring at (1,1) and a dark centre at (3,3).
  auto dark = [&](int row, int col) { return image.at(col * 8, row * 8) == 0; };
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(dark(0, i) && dark(i, 0) && dark(6, i) && dark(i, 6));
  EXPECT_FALSE(dark(1, 1));
  EXPECT_TRUE(dark(3, 3));
  EXPECT_EQ(format_level(dark), 0);

  const std::string file = (base_.path() / "qr.png").string();
  std::ofstream(file, std::ios::binary) << png;
  // zbarimg with -q and --raw prints only the decoded text and a newline, so the output must be
  // the address and one "\n".
  FILE* decoder = popen(("zbarimg -q --raw " + file).c_str(), "r");
  ASSERT_NE(decoder, nullptr);
  char text[256] = {};
  const std::size_t n = fread(text, 1, sizeof text - 1, decoder);
  pclose(decoder);
  EXPECT_EQ(std::string(text, n), address + "\n");
}

TEST(QrCodeParts, SymbolSizeAndLocalAddress) {
  // Version 2 is 25 modules, and the PNG is 200 pixels, which is 8 pixels per module.
  auto symbol = http_server::encode_qr("http://192.168.1.23:9188");
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(symbol->version, 2);
  EXPECT_EQ(symbol->width, 25);
  auto png = http_server::render_qr_png(*symbol);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(read_png(std::string(png->begin(), png->end())).width, 200u);

  // An IPv4 literal comes back unchanged, and an address that cannot be read falls back to
  // localhost.
  EXPECT_EQ(http_server::detect_local_ip("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(http_server::detect_local_ip("no address"), "localhost");
}

}  // namespace
}  // namespace velto::testing
