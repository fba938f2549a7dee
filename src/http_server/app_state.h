// The upload server's state record and the managed slot that holds it.
//
// A copy of an AppState shares the map of received files with the record it
// was copied from, so the slot, the server and every request it serves see
// the same uploads of one start.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/app_handle.h"

namespace velto::http_server {

// One received file.
struct UploadedFile {
  std::string id;  // random version-4 UUID, lower case
  std::string filename;
  std::string file_path;
  std::string upload_time;  // RFC 3339, UTC, ending in Z
};

// The files received since one start, by id. Entries are only ever added.
struct UploadedFiles {
  std::mutex mutex;
  std::unordered_map<std::string, UploadedFile> by_id;
};

struct AppState {
  std::shared_ptr<AppHandle> app_handle;
  std::filesystem::path upload_dir;
  std::shared_ptr<UploadedFiles> uploaded_files = std::make_shared<UploadedFiles>();
  // The secret of this start: the address in the QR code carries it and the
  // upload and listing routes refuse requests without it.
  std::string access_token;
};

class UploadServer;

// Empty until the first start and after a stop. The four server commands
// hold `mutex` while they look at or replace the record.
struct AppStateSlot {
  std::mutex mutex;
  std::optional<AppState> state;
  std::shared_ptr<UploadServer> server;  // the running server of `state`
};

inline std::shared_ptr<AppStateSlot> make_app_state_slot() {
  return std::make_shared<AppStateSlot>();
}

}  // namespace velto::http_server
