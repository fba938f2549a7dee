/*
 * Wraps the process_image command so that each file of a run is recorded in the store's run log as
 * soon as its outcome is known. The wrapper counts the call as in hand for its whole duration. An
 * answered call is recorded in process_run_file from the image result. An error outcome is
 * recorded by record_refused_call from whatever of the raw arguments can still be read. At exit,
 * end_run_files cancels processing and then waits on the shared counter until it reaches zero or
 * kRunFilesEndWait has passed.
 */
#include "lib/run_files.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "image_processing/image_processing.h"
#include "lib/args.h"
#include "lib/quick_commands.h"
#include "store/store.h"

namespace velto::commands {

namespace {

using OptionalI64 = Optional<std::int64_t>;

// The page's text for a file whose call failed as a call (a refused
// argument): the log shows what the page marks the file with.
constexpr const char* kUnknownError = "Unknown error";

std::mutex in_hand_mutex;
std::condition_variable in_hand_done;
// Goes up when a call starts and down when it finishes, always under in_hand_mutex; end_run_files
// waits on in_hand_done until it is zero.
std::size_t in_hand = 0;  // under in_hand_mutex

// Counts a call from its start until its file is recorded.
class FileInHand {
 public:
  FileInHand() {
    std::lock_guard lock(in_hand_mutex);
    ++in_hand;
  }
  ~FileInHand() {
    std::lock_guard lock(in_hand_mutex);
    // Waiters only care about the count reaching zero, so only that transition wakes them.
    if (--in_hand == 0) in_hand_done.notify_all();
  }
  FileInHand(const FileInHand&) = delete;
  FileInHand& operator=(const FileInHand&) = delete;
};

std::optional<std::string> failure_message(const OJson& result) {
  auto message = result.find("errorMessage");
  // A missing, non-string or empty errorMessage all fall back to kUnknownError; for example
  // {"success": false} records "Unknown error".
  if (message == result.end() || !message->is_string() || message->empty()) return kUnknownError;
  return message->get<std::string>();
}

store::RunFileOutcome answered_outcome(const std::string& path,
                                       const image::ProcessingSettings& settings,
                                       const OJson& result) {
  store::RunFileOutcome outcome;
  outcome.filepath = path;
  outcome.resize_applied = settings.resize_enabled;
  outcome.watermark_applied = settings.watermark_enabled;
  outcome.output_format = settings.output_format;
  auto success = result.find("success");
  // Only a boolean true counts as success, so {"success": "true"} or a missing member records a
  // failure with its message.
  outcome.success = success != result.end() && success->is_boolean() && success->get<bool>();
  if (!outcome.success) outcome.error_message = failure_message(result);
  return outcome;
}

// A refused call's settings may not read as a record: what of them does.
store::RunFileOutcome refused_outcome(const Json& args, const std::string& path) {
  store::RunFileOutcome outcome;
  outcome.filepath = path;
  outcome.error_message = kUnknownError;
  auto settings = args.find("settings");
  // Without a settings object, the outcome keeps only the path, the unknown-error text and the
  // default flags and format.
  if (settings == args.end() || !settings->is_object()) return outcome;
  const auto flag = [&](const char* key) {
    auto value = settings->find(key);
    return value != settings->end() && value->is_boolean() && value->get<bool>();
  };
  // Each flag is set only by a boolean true, so a missing or non-boolean value reads as not
  // applied.
  outcome.resize_applied = flag("resize_enabled");
  outcome.watermark_applied = flag("watermark_enabled");
  if (auto format = settings->find("output_format");
      format != settings->end() && format->is_string())
    outcome.output_format = format->get<std::string>();
  return outcome;
}

void record_refused_call(const CallBody& body, const std::string& command,
                         CommandContext& context) {
  auto log_id = read_argument(OptionalI64{"logId"}, body, command, context);
  // Records nothing when logId cannot be read or is absent, or when the body is not JSON, because
  // there is then no log to write into.
  if (!log_id || !*log_id || !std::holds_alternative<Json>(body)) return;
  const Json& args = std::get<Json>(body);
  if (!args.is_object()) return;
  // When inputPath cannot be read, the file is recorded with an empty path.
  auto path = read_argument(Text{"inputPath"}, body, command, context);
  (void)store::record_run_file(**log_id, refused_outcome(args, path ? *path : std::string()));
}

// A failure to record is not the file's: the run goes on, as it does when the
// page fails to write its log.
Outcome process_run_file(CommandContext& context, std::string input_path,
                         image::ProcessingSettings settings,
                         std::optional<std::uint64_t> batch_index,
                         std::optional<std::int64_t> log_id) {
  Outcome answer = image::process_image(context, input_path, settings, batch_index);
  // Only a successful answer is recorded here; an error from process_image goes back to the
  // wrapper, which records it through record_refused_call.
  if (answer && log_id)
    (void)store::record_run_file(*log_id, answered_outcome(input_path, settings, *answer));
  return answer;
}

}  // namespace

Handler process_image_handler() {
  Handler read_and_run = handler(&process_run_file, Text{"inputPath"},
                                 RecordArg<image::ProcessingSettings>{"settings"},
                                 OptionalU64{"batchIndex"}, OptionalI64{"logId"});
  return [read_and_run](const CallBody& body, const std::string& command,
                        CommandContext& context) -> Outcome {
    // Held across both running the call and recording a refusal, so end_run_files also waits for a
    // refused file's record.
    FileInHand in_hand;
    Outcome answer = read_and_run(body, command, context);
    if (!answer) record_refused_call(body, command, context);
    return answer;
  };
}

void end_run_files() {
  CommandContext none;
  (void)cancel_processing(none);
  std::unique_lock lock(in_hand_mutex);
  // Returns at zero or at the timeout, whichever comes first; files still unrecorded after that
  // are not waited for.
  in_hand_done.wait_for(lock, kRunFilesEndWait, [] { return in_hand == 0; });
}

}  // namespace velto::commands
