// The data store's figures: one save_file_items of 10,000 items, pages of 20
// out of 100,000 items, and eight threads of mixed writes and reads, each
// through the real dispatcher (JSON in and out, a fresh connection with its
// schema set-up per command). Beside each, from the same run, the bare SQLite
// C API doing the same statements on one open connection without JSON.
// Figures are medians of several rounds; the targets are printed alongside.
// Each ratio is the median of the rounds' own ratios: a round measures ours
// and the bare engine back to back, so both meet the same load on the machine.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/paths.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sends one command through the dispatcher and blocks until its reply arrives. The callback
// captures the promise by reference, which holds only because future.get keeps this frame alive
// until the callback has filled it.
Outcome run(const std::string& name, Json args) {
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{name, std::move(args), [&](Outcome o) { answer.set_value(std::move(o)); }, nullptr,
                http_server::make_app_state_slot()});
  return future.get();
}

// Elapsed time as a double in milliseconds, so sub-millisecond timings keep their fraction.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy and returns the upper middle for even counts: 20 values give index 10, the 11th
// smallest. The vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Pairs entries by round index, so both vectors must be equally long and in round order. For
// example, ours {10, 12} and bare {8, 6} give ratios {1.25, 2.0}, and the median at index 1 is
// 2.0.
double median_ratio(const std::vector<double>& ours, const std::vector<double>& bare) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / bare[i]);
  return median(ratios);
}

// A temporary directory that the store's base directory points to while the object lives; the
// destructor clears that setting and removes the tree, ignoring errors through the error_code
// overload.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    path = mkdtemp(pattern.data());
    set_base_dir_for_tests(path);
  }
  ~Folder() {
    set_base_dir_for_tests(std::nullopt);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Builds `count` records numbered first to first+count-1, e.g. items(2, 5) gives IMG_5 and IMG_6.
// Distinct numbers give distinct filepaths, which the bare upsert uses as its conflict key.
Json items(int count, int first = 0) {
  Json list = Json::array();
  for (int i = first; i < first + count; ++i) {
    std::string path = "/photos/2024/IMG_" + std::to_string(i) + ".jpg";
    list.push_back({{"filename", "IMG_" + std::to_string(i) + ".jpg"},
                    {"filepath", path},
                    {"width", 6000},
                    {"height", 4000},
                    {"size", 8123456},
                    {"format", "jpg"},
                    {"file_created_at", "2024-05-06T07:08:09.000Z"},
                    {"thumbnail_name", ""},
                    {"processing_status", "pending"},
                    {"created_at", ""},
                    {"updated_at", ""}});
  }
  return list;
}

// Ends the whole process on the first failed command, so a failure stops every benchmark rather
// than skewing a median.
void check(const Outcome& outcome, const char* what) {
  if (!outcome) {
    std::fprintf(stderr, "%s failed: %s\n", what, outcome.error().c_str());
    std::exit(1);
  }
}

// The bare engine: the same upsert for every item in one transaction.
double raw_insert(const fs::path& db_file, const Json& list) {
  // The timer starts after the open, so only the transaction is timed. All rows reuse one prepared
  // statement, reset after each step.
  sqlite3* db = nullptr;
  sqlite3_open(db_file.c_str(), &db);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO file_items (filename, filepath, width, height, size, format, "
                     "file_created_at, thumbnail_name, processing_status, processing_error, "
                     "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
                     "CONFLICT(filepath) DO UPDATE SET filename = excluded.filename",
                     -1, &stmt, nullptr);
  for (const auto& item : list) {
    const std::string& name = item["filename"].get_ref<const std::string&>();
    const std::string& path = item["filepath"].get_ref<const std::string&>();
    // SQLITE_TRANSIENT makes SQLite copy the text; the fixed literals below use SQLITE_STATIC
    // since they outlive the statement.
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, 6000);
    sqlite3_bind_int64(stmt, 4, 4000);
    sqlite3_bind_int64(stmt, 5, 8123456);
    sqlite3_bind_text(stmt, 6, "jpg", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 7, "2024-05-06T07:08:09.000Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 8, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 9, "pending", -1, SQLITE_STATIC);
    // processing_error is bound as NULL for every row.
    sqlite3_bind_null(stmt, 10);
    sqlite3_bind_text(stmt, 11, "2024-05-06T07:08:09+00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 12, "2024-05-06T07:08:09+00:00", -1, SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double ms = ms_since(start);
  sqlite3_close(db);
  return ms;
}

// Nine rounds, each with two fresh folders, one for ours and one for the bare engine.
void bench_save() {
  const Json list = items(10'000);
  std::vector<double> ours, bare;
  for (int round = 0; round < 9; ++round) {
    Folder folder;
    // The set-up command runs before the timer so that database creation and schema set-up fall
    // outside the timed save.
    check(run("get_processing_logs_count", Json::object()), "set-up");
    // The arguments are built before the timer starts, so building the JSON is not counted.
    Json args = {{"items", list}};  // arrives parsed, as from the page
    auto start = Clock::now();
    check(run("save_file_items", std::move(args)), "save_file_items");
    ours.push_back(ms_since(start));

    // The second Folder repoints the base directory at itself, so this set-up creates the velto.db
    // that raw_insert then opens.
    Folder peer;
    check(run("get_processing_logs_count", Json::object()), "set-up");
    bare.push_back(raw_insert(peer.path / "velto.db", list));
  }
  std::printf(
      "save_file_items, 10,000 items:   %8.2f ms   bare SQLite: %8.2f ms   (target < 100 ms)\n"
      "  ratio to bare SQLite: %.2f (target at most 1.5)\n",
      median(ours), median(bare), median_ratio(ours, bare));
}

// The bare engine: open, count, one page, close; no schema set-up, no JSON.
double raw_page(const fs::path& db_file, int page) {
  // Unlike raw_insert, the timer here includes the open and close, matching ours opening a
  // connection per command.
  auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(db_file.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM file_items", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db,
                     "SELECT id, filename, filepath, width, height, size, format, "
                     "file_created_at, thumbnail_name, processing_status, processing_error, "
                     "created_at, updated_at FROM file_items ORDER BY id DESC LIMIT ? OFFSET ?",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, 20);
  // Page 1 reads rows 0 to 19, page 2500 skips 49,980 rows, and page 5000 skips 99,980, leaving
  // the last 20 of 100,000.
  sqlite3_bind_int64(stmt, 2, (page - 1) * 20);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    for (int c = 0; c < 13; ++c) (void)sqlite3_column_text(stmt, c);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ms_since(start);
}

void bench_page() {
  Folder folder;
  // Ten chunks starting at 0, 10,000 and so on give 100,000 distinct filepaths.
  for (int chunk = 0; chunk < 10; ++chunk)
    check(run("save_file_items", {{"items", items(10'000, chunk * 10'000)}}), "fill");
  for (int page : {1, 2500, 5000}) {
    std::vector<double> ours, bare;
    // Ours and the bare query alternate within each round, so both meet the same load.
    for (int round = 0; round < 20; ++round) {
      auto start = Clock::now();
      check(run("get_file_items_paginated", {{"page", page}, {"perPage", 20}}), "page");
      ours.push_back(ms_since(start));
      bare.push_back(raw_page(folder.path / "velto.db", page));
    }
    std::printf(
        "page %4d of 20 from 100,000 items: %6.2f ms   bare SQLite: %6.2f ms   (target < 5 ms)\n",
        page, median(ours), median(bare));
    // The bare figure opens a connection too but sets up no schema: the ratio
    // holds the per-command connection and schema set-up.
    if (page == 1)
      std::printf("  ratio to bare SQLite: %.2f (target at most 1.5)\n", median_ratio(ours, bare));
  }
}

// Thread t uses numbers t*1000 + r with r below 40, so threads never share an item. A braced array
// initialises its elements in order, so each update follows the save of its own path.
void bench_mixed() {
  Folder folder;
  check(run("get_processing_logs_count", Json::object()), "set-up");
  constexpr int kThreads = 8, kRounds = 40;
  // Atomic because all eight threads increment them.
  std::atomic<int> failures = 0, locked = 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string path = "/photos/2024/IMG_" + std::to_string(t * 1000 + r) + ".jpg";
        Outcome outcomes[] = {
            run("save_file_items", {{"items", items(1, t * 1000 + r)}}),
            run("update_file_processing_status", {{"filepath", path}, {"status", "completed"}}),
            run("save_processing_log", {{"log",
                                         {{"totalFiles", 1},
                                          {"processedFiles", 1},
                                          {"successfulFiles", 1},
                                          {"failedFiles", 0},
                                          {"startTime", "a"},
                                          {"endTime", "b"},
                                          {"settingsSummary", "s"}}}}),
            run("get_file_items_paginated", {{"page", 1}, {"perPage", 20}}),
            run("get_processing_logs", {{"offset", 0}, {"limit", 100}}),
        };
        for (const auto& o : outcomes) {
          if (o) continue;
          ++failures;
          // failures counts every error; locked counts only those whose message contains the busy
          // text.
          if (o.error().find("database is locked") != std::string::npos) ++locked;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double ms = ms_since(start);
  // The per-command figure divides wall time by 8 x 40 x 5 = 1,600 commands run across threads, so
  // it measures throughput rather than the latency of one command.
  std::printf(
      "8 threads x %d x 5 mixed commands: %8.2f ms total, %.2f ms per command, "
      "%d failed, %d \"database is locked\" (target 0)\n",
      kRounds, ms, ms / (kThreads * kRounds * 5), failures.load(), locked.load());
}

}  // namespace

// The three benchmarks run one after another, each in its own temporary folder.
int main() {
  bench_save();
  bench_page();
  bench_mixed();
}
