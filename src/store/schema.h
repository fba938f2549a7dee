// Pieces of the schema set-up that the profile commands share.
#pragma once

#include <string>

#include "store/sqlite.h"

namespace velto::store {

// One profile detail row; the id goes in as decimal text, which the
// column's integer affinity stores as an integer.
DbStatus insert_setting_detail(Database& db, const std::string& setting_id, const std::string& key,
                               const std::string& value, const std::string& created_at,
                               const std::string& updated_at);

}  // namespace velto::store
