// The QR code of the upload server's address, as a PNG data URL.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velto::http_server {

// The local IPv4 address the system would send from to reach `probe_host`,
// in dotted form; "localhost" when there is no route. Connecting a UDP socket
// only selects the route: nothing is sent.
std::string detect_local_ip(const std::string& probe_host);

// The QR symbol of `text` at error-correction level M in the smallest
// version that holds it: `width` modules a side, row by row, true = dark.
struct QrMatrix {
  int version = 0;
  int width = 0;
  std::vector<bool> dark;
};
std::expected<QrMatrix, std::string> encode_qr(const std::string& text);

// 8 x 8 pixels a module, no quiet zone, 8-bit greyscale PNG.
std::expected<std::vector<std::uint8_t>, std::string> render_qr_png(const QrMatrix& matrix);

// "data:image/png;base64," and the PNG of `text`'s QR code.
std::expected<std::string, std::string> qr_data_url(const std::string& text);

}  // namespace velto::http_server
