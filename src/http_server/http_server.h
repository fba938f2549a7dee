// The phone upload server: what the rest of the program may call.
//
// start_http_server binds the port and serves the phone page, /upload,
// /api/uploaded-files and /icon.png until stop_http_server or the next start.
// The listener takes every IPv4 interface; VELTO_UPLOAD_HOST, when set, names
// the one address to listen on instead (tests use 127.0.0.1) and is also the
// address the QR code's local-address probe routes to.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/dispatcher.h"

namespace velto::http_server {

using Slot = std::shared_ptr<AppStateSlot>;

Outcome start_http_server(CommandContext& context, std::uint16_t port, Slot slot);
Outcome stop_http_server(CommandContext& context, Slot slot);
Outcome get_uploaded_files(CommandContext& context, Slot slot);
Outcome get_server_qr_code(CommandContext& context, Slot slot);

// The port the slot's server listens on (the chosen one after a start on
// port 0), or 0 when no server runs.
std::uint16_t listening_port(const Slot& slot);

}  // namespace velto::http_server
