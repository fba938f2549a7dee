// The records that carry profiles, library entries and processing logs
// between the page and the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "image_processing/records.h"
#include "lib/record.h"

namespace velto::store {

// One line of the profile list (written only).
struct SettingOverview {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  // read_overview fills both timestamps through column_timestamp, not as plain column text.
  std::string createdAt;
  std::string updatedAt;
};

// One whole profile: its name and description around the 26 processing
// settings, in their order.
struct SettingDetail : image::ProcessingSettings {
  // Empty for a profile not yet saved, and write_setting then inserts a new settings row. When it
  // is set, write_setting updates that row and replaces all of its detail rows.
  std::optional<std::int64_t> id;
  std::string name;
  std::string description;
  // read_profile fills both from the settings row; write_setting ignores them and stamps the
  // current time instead.
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// One library entry. A save reads its items as FileItemInput, whose texts
// stay where they lie in the call's arguments; reads from the database give
// FileItemView.
template <class Text>
struct BasicFileItem {
  std::optional<std::int64_t> id;
  Text filename;
  Text filepath;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size = 0;
  Text format;
  Text file_created_at;
  Text thumbnail_name;
  // The column defaults to 'pending', and the first writable connection turns every 'processing'
  // row back to 'pending'.
  Text processing_status;
  // The only optional text, matching processing_error, the one nullable column of file_items.
  std::optional<Text> processing_error;
  Text created_at;
  Text updated_at;
};
using FileItemView = BasicFileItem<std::string>;
using FileItemInput = BasicFileItem<std::string_view>;

// One processing run.
struct ProcessingLog {
  std::optional<std::int64_t> id;
  // These map to NOT NULL columns of processing_logs; only id and createdAt may be absent.
  std::int32_t totalFiles = 0;
  std::int32_t processedFiles = 0;
  std::int32_t successfulFiles = 0;
  std::int32_t failedFiles = 0;
  std::string startTime;
  std::string endTime;
  std::string settingsSummary;
  std::optional<std::string> createdAt;
};

// The result for one file of a run.
struct ProcessingLogItem {
  std::optional<std::int64_t> id;
  // The processing_logs row this item belongs to; deleting that row deletes the item through the
  // table's cascade.
  std::int64_t logId = 0;
  std::string filename;
  std::string filepath;
  std::int64_t fileSize = 0;
  // Optional where the processing_log_items column allows NULL; the flags default to false, as
  // their columns do.
  std::optional<std::uint32_t> originalWidth;
  std::optional<std::uint32_t> originalHeight;
  bool resizeApplied = false;
  bool watermarkApplied = false;
  std::optional<std::string> outputFormat;
  bool success = false;
  std::optional<std::string> errorMessage;
  std::optional<std::string> createdAt;
};

}  // namespace velto::store

namespace velto {

// Each RecordSpec gives a record's name and a tuple of fields, each pairing a key with a member
// pointer. encode_settings and decode_settings walk such a tuple in order with std::apply.
template <>
struct RecordSpec<store::SettingOverview> {
  using S = store::SettingOverview;
  static constexpr std::string_view name = "SettingOverview";
  // The keys are camelCase although the columns are snake_case. read_overview fills the members by
  // column position, so the two need not match.
  static constexpr auto fields = std::tuple{
      field("id", &S::id), field("name", &S::name), field("description", &S::description),
      field("createdAt", &S::createdAt), field("updatedAt", &S::updatedAt)};
};

template <>
struct RecordSpec<store::SettingDetail> {
  using S = store::SettingDetail;
  // Keys come out in this order: id, name and description, then the processing settings in their
  // own order, then the two timestamps, which keep snake_case keys here.
  static constexpr std::string_view name = "SettingDetail";
  // The inherited settings' member pointers apply to SettingDetail as well.
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("id", &S::id), field("name", &S::name),
                 field("description", &S::description)},
      RecordSpec<image::ProcessingSettings>::fields,
      std::tuple{field("created_at", &S::created_at), field("updated_at", &S::updated_at)});
};

// One partial specialization serves both FileItemView and FileItemInput, so the field list is
// written once for either text type. Both report the name FileItemView.
template <class Text>
struct RecordSpec<store::BasicFileItem<Text>> {
  using S = store::BasicFileItem<Text>;
  static constexpr std::string_view name = "FileItemView";
  static constexpr auto fields = std::tuple{
      field("id", &S::id),
      field("filename", &S::filename),
      field("filepath", &S::filepath),
      field("width", &S::width),
      field("height", &S::height),
      field("size", &S::size),
      field("format", &S::format),
      field("file_created_at", &S::file_created_at),
      field("thumbnail_name", &S::thumbnail_name),
      field("processing_status", &S::processing_status),
      field("processing_error", &S::processing_error),
      field("created_at", &S::created_at),
      field("updated_at", &S::updated_at),
  };
};

template <>
struct RecordSpec<store::ProcessingLog> {
  using S = store::ProcessingLog;
  static constexpr std::string_view name = "ProcessingLog";
  // Keys are camelCase, unlike the snake_case columns of processing_logs such as total_files.
  static constexpr auto fields = std::tuple{
      field("id", &S::id),
      field("totalFiles", &S::totalFiles),
      field("processedFiles", &S::processedFiles),
      field("successfulFiles", &S::successfulFiles),
      field("failedFiles", &S::failedFiles),
      field("startTime", &S::startTime),
      field("endTime", &S::endTime),
      field("settingsSummary", &S::settingsSummary),
      field("createdAt", &S::createdAt),
  };
};

template <>
struct RecordSpec<store::ProcessingLogItem> {
  using S = store::ProcessingLogItem;
  static constexpr std::string_view name = "ProcessingLogItem";
  // As with ProcessingLog, keys are camelCase while the columns, such as file_size and log_id, are
  // snake_case.
  static constexpr auto fields = std::tuple{
      field("id", &S::id),
      field("logId", &S::logId),
      field("filename", &S::filename),
      field("filepath", &S::filepath),
      field("fileSize", &S::fileSize),
      field("originalWidth", &S::originalWidth),
      field("originalHeight", &S::originalHeight),
      field("resizeApplied", &S::resizeApplied),
      field("watermarkApplied", &S::watermarkApplied),
      field("outputFormat", &S::outputFormat),
      field("success", &S::success),
      field("errorMessage", &S::errorMessage),
      field("createdAt", &S::createdAt),
  };
};

}  // namespace velto
