// Thumbnail names: the base name of each library entry's cached thumbnail.
#include "lib/uuid.h"

#include <string>

#include "store/clock.h"
#include "store/store.h"

namespace velto::store {

namespace {

// The name becomes a file name inside `thumbs`, so it must be exactly one
// plain component there: anything else is treated as no name at all.
bool is_plain_name(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// The stored name of the path's row, or none when there is no row.
DbResult<std::optional<std::string>> stored_name(Database& db, const std::string& filepath) {
  auto row = db.query("SELECT thumbnail_name FROM file_items WHERE filepath = ?", filepath);
  if (!row) return std::unexpected(row.error());
  auto found = row->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>{};
  auto name = row->column_text(0);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(std::move(*name));
}

}  // namespace

DbResult<std::string> ensure_thumbnail_name(Database& db, const std::string& filepath) {
  auto current = stored_name(db, filepath);
  if (!current) return std::unexpected(current.error());
  if (*current && is_plain_name(**current)) return **current;

  const std::string fresh = random_uuid();
  if (!*current) return fresh;  // no row: the name is stored nowhere
  // Only replaces the name that was read, so that of two overlapping first
  // requests the later one finds and answers the earlier one's name.
  auto updated = db.execute(
      "UPDATE file_items SET thumbnail_name = ?, updated_at = ? WHERE filepath = ? AND "
      "thumbnail_name = ?",
      fresh, now_text(), filepath, **current);
  if (!updated) return std::unexpected(updated.error());
  auto after = stored_name(db, filepath);
  if (!after) return std::unexpected(after.error());
  if (*after && is_plain_name(**after)) return **after;
  return fresh;
}

Outcome get_or_generate_thumbnail_name(CommandContext&, std::string filepath) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto name = ensure_thumbnail_name(*db, filepath);
  if (!name) return std::unexpected("Failed to get or generate thumbnail name: " + name.error());
  return OJson(*name);
}

}  // namespace velto::store
