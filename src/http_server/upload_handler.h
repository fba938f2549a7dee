// POST /upload: stores every non-empty part named "file" of a multipart form
// in the uploads folder under a new random name, records and announces it.
#pragma once

#include <httplib.h>

#include "http_server/serve_context.h"

namespace velto::http_server {

void handle_upload(ServeContext& context, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader& reader);

}  // namespace velto::http_server
