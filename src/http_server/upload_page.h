// The phone upload page, compiled in from upload_page.html byte for byte.
#pragma once

#include <string_view>

namespace velto::http_server {

std::string_view upload_page();

}  // namespace velto::http_server
