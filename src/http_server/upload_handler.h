// POST /upload: stores every non-empty part named "file" of a multipart form
// in the uploads folder under a new random name, records and announces it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "http_server/serve_context.h"

namespace velto::http_server {

// One upload request, fed its body as it arrives. Each part named "file" is
// written to a hidden part file beside its stored name and renamed once
// whole, so memory stays small whatever the upload; a part that does not
// arrive whole leaves nothing behind.
class UploadRequest {
 public:
  // The reply at once when the content type is not a form with a boundary.
  static std::expected<std::unique_ptr<UploadRequest>, Reply> begin(ServeContext& context,
                                                                    std::string_view content_type);
  ~UploadRequest();

  // The next bytes of the body. Past the body limit the body is cut: the
  // part in progress fails and the rest is dropped unread. False once the
  // answer has been known for more than kOverrunMargin bytes of the body
  // without the body ending: the connection is to be closed.
  bool take(std::string_view bytes);

  // The body has ended; the answer to the request.
  Reply finish();

  class Session;

 private:
  explicit UploadRequest(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

// Removes the part files of uploads that no running server is writing: those
// a process left behind when it died. Only names the server gives are looked at.
void remove_abandoned_part_files(const std::filesystem::path& upload_dir);

// ".{uuid}.part", the name of a part file while it arrives.
bool is_part_file_name(std::string_view name);

}  // namespace velto::http_server
