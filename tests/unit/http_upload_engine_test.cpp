// The upload server under what a network and its clients bring: bodies split
// anywhere, forms written in every legal way, slow and silent clients, stops
// while they are connected, and part files that a dead process left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <fstream>
#include <random>

#include "http_server/upload_handler.h"
#include "http_server/upload_server.h"
#include "http_test_support.h"

namespace velto::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Fixture for the upload engine's tests; it adds raw request heads and bodies to ServerFixture,
// plus servers with limits of their own.
class UploadEngineTest : public ServerFixture {
 protected:
  // token() reads the fixture's slot and gives an empty string until start() has run, so this
  // target is only usable after start().
  std::string upload_target() { return "/upload?t=" + token(); }

  // A server of its own with these limits; the fixture's slot stays empty.
  std::shared_ptr<http_server::UploadServer> start_with(http_server::ServerLimits limits) {
    // The state is built by hand instead of through start_http_server, so requests to this server
    // must carry kToken, not token(), which stays empty.
    http_server::AppState state;
    state.app_handle = app_;
    state.upload_dir = uploads();
    state.access_token = kToken;
    // Port 0 lets the system choose; callers read it back through port().
    auto server = http_server::UploadServer::start("127.0.0.1", 0, state, limits);
    EXPECT_TRUE(server.has_value()) << server.error();
    // On failure the expectation is recorded and nullptr is returned.
    return server ? *server : nullptr;
  }
  // The access token of every server made by start_with and of the hand-started server in the idle
  // test.
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

  // A POST to /upload up to its body, which `length` announces (chunked
  // without one).
  static std::string upload_head(const std::string& token, std::optional<std::size_t> length) {
    // Connection: close makes the server close after answering, so read_all returns. For example,
    // length 5 adds "Content-Length: 5"; with nullopt the body must go through chunk() and end
    // with "0\r\n\r\n".
    return "POST /upload?t=" + token +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
           "multipart/form-data; boundary=" +
           kBoundary + "\r\n" +
           (length ? "Content-Length: " + std::to_string(*length)
                   : std::string("Transfer-Encoding: chunked")) +
           "\r\n\r\n";
  }
  // Only the opening of a file part, with no Content-Type line; the caller adds the data, then
  // "\r\n--" + kBoundary + "--\r\n".
  static std::string file_part_head(const std::string& filename) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           filename + "\"\r\n\r\n";
  }

  // Files in the upload folder whose bare names is_part_file_name accepts: uploads still being
  // written or left behind. stored_files ignores errors, so a missing folder gives an empty list.
  std::vector<std::filesystem::path> part_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& path : stored_files())
      if (http_server::is_part_file_name(path.filename().native())) out.push_back(path);
    return out;
  }

  // A body whose parts declare themselves with these Content-Disposition values.
  static std::string body_with_dispositions(const std::vector<std::string>& dispositions) {
    // Every part carries the four bytes "data" and no Content-Type line, unlike form_body.
    std::string body;
    for (const auto& disposition : dispositions)
      body += "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\ndata\r\n";
    return body + "--" + kBoundary + "--\r\n";
  }
};

// One chunk of a chunked body: the size in lowercase hex, then the bytes. For example, "abc"
// becomes "3\r\nabc\r\n". An empty view would give "0\r\n\r\n", the chunk that ends the body.
std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

TEST_F(UploadEngineTest, AValidBodyIsReadWholeHoweverTheNetworkSplitsIt) {
  const int port = start();
  const std::string second(5000, 's');
  const std::string body =
      form_body({{"file", "first.jpg", "one"}, {"file", "second.png", second}});
  // Cuts 1 to 100 split the first part's boundary, headers and data at every byte.
  std::vector<std::size_t> cuts;
  for (std::size_t cut = 1; cut <= 100; ++cut) cuts.push_back(cut);
  // A fixed seed makes the twenty further cuts the same on every run.
  std::mt19937 random(14);
  // Each cut lies in [100, body.size() - 1], so both halves are non-empty and neither chunk(first)
  // nor chunk(rest) is the terminating empty chunk.
  for (int i = 0; i < 20; ++i) cuts.push_back(100 + random() % (body.size() - 100));

  std::size_t stored = 0;
  // 120 cuts, each with Content-Length and then chunked: 240 uploads of two files each.
  for (const bool chunked : {false, true}) {
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE((chunked ? "chunked, cut at " : "cut at ") + std::to_string(cut));
      Connection c(port);
      // Without TCP_NODELAY the kernel could hold back the small first piece and join it to the
      // rest.
      c.send_at_once();
      const std::string head = "POST " + upload_target() +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                               "multipart/form-data; boundary=" +
                               kBoundary + "\r\n" +
                               (chunked ? "Transfer-Encoding: chunked"
                                        : "Content-Length: " + std::to_string(body.size())) +
                               "\r\n\r\n";
      const std::string_view first = std::string_view(body).substr(0, cut);
      const std::string_view rest = std::string_view(body).substr(cut);
      // The server's first read of the body ends at the cut.
      c.send(head + (chunked ? chunk(first) : std::string(first)));
      // Sending the rest only after the server has taken the first piece off its socket is what
      // makes the cut fall between two of its reads.
      wait_until_server_read(port, c);
      // For chunked requests the rest is one more chunk followed by the empty chunk that ends the
      // body.
      c.send(chunked ? chunk(rest) + "0\r\n\r\n" : std::string(rest));

      const auto r = parse_response(c.read_all());
      ASSERT_EQ(r.status, 200) << r.body;
      const auto files = Json::parse(r.body)["files"];
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0]["filename"], "first.jpg");
      EXPECT_EQ(read_file(files[0]["file_path"].get<std::string>()), "one");
      EXPECT_EQ(files[1]["filename"], "second.png");
      EXPECT_EQ(read_file(files[1]["file_path"].get<std::string>()), second);
      stored += 2;
    }
  }
  // Every upload is stored under a name of its own, so the folder holds all 480 files.
  EXPECT_THAT(stored_files(), SizeIs(stored));
}

TEST_F(UploadEngineTest, TheBoundaryIsFoundInAnyFormOfTheContentType) {
  const int port = start();
  // Variations: a parameter after the boundary, a capitalised parameter name, a different
  // parameter ending in "boundary" placed first, a quoted value, and capitals with no spaces.
  const std::string cases[] = {
      "multipart/form-data; boundary=" + kBoundary + "; charset=utf-8",
      "multipart/form-data; Boundary=" + kBoundary,
      "multipart/form-data; xboundary=z; boundary=" + kBoundary,
      "Multipart/Form-Data; boundary=\"" + kBoundary + "\"",
      "MULTIPART/FORM-DATA;BOUNDARY=" + kBoundary,
  };
  for (const auto& content_type : cases) {
    const auto r =
        exchange(port, "POST", upload_target(), form_body({{"file", "a.jpg", "x"}}), content_type);
    // Each form carries one file, so the folder ends with one file per case.
    EXPECT_EQ(r.status, 200) << content_type;
  }
  EXPECT_THAT(stored_files(), SizeIs(std::size(cases)));
}

TEST_F(UploadEngineTest, ContentDispositionParametersAreReadInAnyForm) {
  const int port = start();
  struct Case {
    std::string disposition, filename, extension;
  };
  // The last case has no filename; the server then reports "unknown" and stores the file with a
  // .jpg extension.
  const Case cases[] = {
      {R"(form-data; name="file"; filename="a.jpg"; x="y")", "a.jpg", ".jpg"},
      {R"(form-data; filename="b.png"; name="file")", "b.png", ".png"},
      {"form-data; name=file; filename=c.gif", "c.gif", ".gif"},
      {R"(form-data; name ="file"; filename = "d.webp")", "d.webp", ".webp"},
      {R"(form-data;name="file";filename="say \"e\".heic")", "say \"e\".heic", ".heic"},
      {"form-data; name=file", "unknown", ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    const auto r = exchange(port, "POST", upload_target(), body_with_dispositions({c.disposition}));
    ASSERT_EQ(r.status, 200);
    const auto file = Json::parse(r.body)["files"][0];
    EXPECT_EQ(file["filename"], c.filename);
    const std::filesystem::path stored = file["file_path"].get<std::string>();
    // The stored name is the upload's id followed by the extension taken from the reported
    // filename.
    EXPECT_EQ(stored.filename(), file["id"].get<std::string>() + c.extension);
    EXPECT_EQ(read_file(stored), "data");
  }
  // Parts named otherwise, in any form, are passed over.
  const auto others = exchange(port, "POST", upload_target(),
                               body_with_dispositions({R"(form-data; filename="file"; name="x")",
                                                       "form-data; name=files", "form-data"}));
  // None of the three parts is named "file" (the first only has filename="file"), so the form
  // holds no file, is answered 400 and adds nothing to the six stored files.
  EXPECT_EQ(others.status, 400);
  EXPECT_THAT(stored_files(), SizeIs(std::size(cases)));
}

TEST_F(UploadEngineTest, TheBodyLimitCountsTheWholeBodyWithItsFraming) {
  const int port = start();
  // The test relies on this matching the server's body limit; the two bodies below sit 64 bytes
  // above it and exactly at it.
  constexpr std::size_t kLimit = 31'457'280;
  // The caption takes 12,000,000 bytes, so the file part stays under the part limit while the
  // whole body reaches the body limit.
  constexpr std::size_t kCaption = 12'000'000;
  // A caption and a file (under the part limit) that fill a body of `total`
  // bytes, framing included.
  const auto body_of_size = [](std::size_t total) {
    // The size of the same form with empty contents; whatever is not framing or caption goes to
    // the file, so the body is exactly `total` bytes long.
    const std::size_t framing =
        form_body({{"caption", std::nullopt, ""}, {"file", "f.jpg", ""}}).size();
    return form_body({{"caption", std::nullopt, std::string(kCaption, 'c')},
                      {"file", "f.jpg", std::string(total - framing - kCaption, 'f')}});
  };
  // The parts' contents add up to less than the limit; with their framing the
  // body passes it inside the file's data.
  EXPECT_EQ(exchange(port, "POST", upload_target(), body_of_size(kLimit + 64)).status, 400);
  // The rejected upload leaves nothing in the folder, not even its part file.
  EXPECT_THAT(stored_files(), IsEmpty());
  EXPECT_EQ(exchange(port, "POST", upload_target(), body_of_size(kLimit)).status, 200);
  EXPECT_THAT(stored_files(), SizeIs(1));
}

TEST_F(UploadEngineTest, AtStartPartFilesThatNoWriterHoldsAreRemoved) {
  const auto dir = uploads();
  std::filesystem::create_directories(dir);
  // A dot, a lowercase UUID-shaped name and .part: the one name here that the sweep at start
  // removes.
  const std::string abandoned = ".0b9f5f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b.part";
  const std::string in_use = ".1b9f5f3e-1c2d-4e5f-9a9b-0c1d2e3f4a5b.part";
  // Each kept name differs in one way: held by a lock, no leading dot, not UUID-shaped, uppercase,
  // no .part, or a further extension after .part.
  const std::vector<std::string> kept = {
      in_use,
      "photo.part",
      ".notauuid.part",
      ".0B9F5F3E-1C2D-4E5F-8A9B-0C1D2E3F4A5B.part",
      "0b9f5f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b.jpg",
      ".0b9f5f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b.part.jpg",
  };
  for (const auto& name : kept) std::ofstream(dir / name) << "kept";
  std::ofstream(dir / abandoned) << "left by a process that died";
  const std::string folder = ".2b9f5f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b.part";
  // A directory with a removable name must survive too; only files are swept.
  std::filesystem::create_directory(dir / folder);
  // A writer at work elsewhere holds the lock on its part file.
  const int writer = ::open((dir / in_use).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  // The sweep runs when the server starts, before this line returns.
  const int port = start();
  EXPECT_FALSE(std::filesystem::exists(dir / abandoned));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / folder));
  ::close(writer);

  // This server's own upload in progress is such a writer too.
  Connection c(port);
  const std::string body = form_body({{"file", "slow.jpg", "slow data"}});
  // All but the last 20 bytes, so the part's data and closing boundary are unfinished and its part
  // file stays open.
  const std::size_t half = body.size() - 20;
  c.send("POST " + upload_target() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body.substr(0, half));
  while (app_->names().empty()) std::this_thread::yield();
  // The first event's payload carries the upload's file_id, from which the part file's name is
  // built.
  const std::string id = app_->events()[0].payload["file_id"];
  const auto part_file = dir / ("." + id + ".part");
  ASSERT_TRUE(std::filesystem::exists(part_file));
  // The sweep is run again directly while the upload is under way; the server's own lock on its
  // part file must keep it.
  http_server::remove_abandoned_part_files(dir);
  EXPECT_TRUE(std::filesystem::exists(part_file));
  c.send(body.substr(half));
  EXPECT_EQ(parse_response(c.read_all()).status, 200);
  // Once the upload completes, the part file no longer exists under its part name.
  EXPECT_FALSE(std::filesystem::exists(part_file));
}

TEST_F(UploadEngineTest, TwoHundredTricklingClientsHoldUpNobody) {
  const int port = start();
  // Twenty from each address, so that the server takes them all.
  std::vector<std::string> sources;
  std::vector<std::unique_ptr<Tricklers>> slow;
  for (int i = 0; i < 10; ++i) {
    sources.push_back("127.0.1." + std::to_string(i + 1));
    slow.push_back(
        std::make_unique<Tricklers>(port, 20, TrickleOptions{.source = sources[i].c_str()}));
  }
  // Every group has sent at least three rounds of bytes before the real requests go out.
  for (const auto& group : slow) group->wait_until_trickling();
  EXPECT_EQ(exchange(port, "GET", "/", "", "").status, 200);
  EXPECT_EQ(exchange(port, "POST", upload_target(), form_body({{"file", "a.jpg", "x"}})).status,
            200);
  // They were still at it when both were answered.
  for (const auto& group : slow) EXPECT_FALSE(group->gave_up());
  EXPECT_THAT(stored_files(), SizeIs(1));
}

TEST_F(UploadEngineTest, StopAndRestartDoNotWaitForConnectedClients) {
  // A fixed port, so every start and restart below binds the same one.
  const int port = free_port();
  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  Tricklers before_restart(port, 40);
  before_restart.wait_until_trickling();
  // A second start while forty clients are connected; returning at all shows it did not wait for
  // them.
  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  EXPECT_FALSE(before_restart.gave_up());

  Tricklers before_stop(port, 40);
  Connection uploading(port);
  // Announces a million bytes and sends only the start of the first boundary, leaving an upload in
  // the middle of its body.
  uploading.send("POST " + upload_target() +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                 kBoundary + "\r\nContent-Length: 1000000\r\n\r\n--" + kBoundary);
  before_stop.wait_until_trickling();
  // A stop answers a null value.
  EXPECT_EQ(*run("stop_http_server"), nullptr);
  EXPECT_FALSE(before_stop.gave_up());
  // After the stop nothing listens on the port, so the connect fails.
  EXPECT_FALSE(Connection(port).connected());

  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  // The port is free again for a new server at once.
  EXPECT_EQ(exchange(port, "GET", "/", "", "").status, 200);
}

TEST_F(UploadEngineTest, ANewConnectionMayWaitBeforeItsFirstRequest) {
  const int port = start();
  Connection c(port);
  // A client that opens its connection ahead of time and is slow to use it.
  std::this_thread::sleep_for(1500ms);
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_response(c.read_all()).status, 200);
}

TEST_F(UploadEngineTest, AnIdleConnectionIsClosedButASteadySlowUploadIsNot) {
  http_server::AppState state;
  state.app_handle = app_;
  state.upload_dir = uploads();
  state.access_token = "0123456789abcdef0123456789abcdef";
  // Only the idle timeout is set; the other limits keep their defaults.
  auto server = http_server::UploadServer::start("127.0.0.1", 0, state, {.idle_timeout = 1s});
  ASSERT_TRUE(server.has_value()) << server.error();
  const int port = (*server)->port();

  Connection silent(port);
  Connection after_a_request(port);
  // No Connection: close, so after the answer this connection stays open until the idle timeout
  // closes it.
  after_a_request.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Each returns once the server has closed the connection.
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_EQ(parse_response(after_a_request.read_all()).status, 200);

  // Three seconds of upload, never a second without data.
  const std::string body = form_body({{"file", "steady.jpg", std::string(300'000, 'q')}});
  Connection steady(port);
  steady.send("POST /upload?t=" + state.access_token +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
              "multipart/form-data; boundary=" +
              kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // About thirty pieces of 10,000 bytes, 100 ms apart, so no gap comes near the one-second idle
  // timeout.
  for (std::size_t at = 0; at < body.size(); at += 10'000) {
    steady.send(std::string_view(body).substr(at, 10'000));
    std::this_thread::sleep_for(100ms);  // the client's pace
  }
  const auto r = parse_response(steady.read_all());
  EXPECT_EQ(r.status, 200);
  // The answer's file_count confirms the one file was stored.
  EXPECT_EQ(Json::parse(r.body)["file_count"], 1);
}

TEST_F(UploadEngineTest, TricklersFromOneAddressLockNobodyElseOut) {
  const int port = start();
  Tricklers slow(port, 520, {.source = "127.0.0.2"});
  slow.wait_until_trickling();
  EXPECT_EQ(exchange(port, "GET", "/", "", "").status, 200);
  EXPECT_EQ(exchange(port, "POST", upload_target(), form_body({{"file", "a.jpg", "x"}})).status,
            200);
  EXPECT_FALSE(slow.gave_up());
  EXPECT_THAT(stored_files(), SizeIs(1));
}

TEST_F(UploadEngineTest, AHeadThatTakesTooLongIsClosedThoughItNeverIdles) {
  // Bytes come four times as often as the idle timeout would need.
  auto server = start_with({.idle_timeout = 2s, .head_deadline = 1500ms});
  const int port = server->port();
  // A byte every 500 ms keeps the connection from idling under the 2-second timeout, but the head
  // never ends, so the 1.5-second head deadline closes it with no answer.
  Tricklers first_head(port, 1, {.pace = 500ms});
  // The first request is complete and answered; the deadline then applies again to the second
  // head, which trickles until the server closes the connection.
  Tricklers next_head(port, 1,
                      {.pace = 500ms,
                       .opening = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "});
  // Each returns once the server has closed the connection.
  EXPECT_EQ(first_head.connection(0).read_all(), "");
  EXPECT_EQ(parse_response(next_head.connection(0).read_all()).status, 200);
  EXPECT_FALSE(first_head.gave_up());
  EXPECT_FALSE(next_head.gave_up());
}

TEST_F(UploadEngineTest, AnUploadBelowTheMinimumRateIsClosedOneAboveItIsNot) {
  // The minimum rate: 16,384 bytes in each 500 ms window.
  auto server = start_with({.body_window = 500ms, .body_window_bytes = 16 * 1024});
  const int port = server->port();
  const std::string data(300'000, 'r');
  const std::string body = file_part_head("steady.jpg") + data + "\r\n--" + kBoundary + "--\r\n";

  // Announces 10,000,000 bytes, then one byte every 100 ms: about 5 bytes a window, far below
  // 16,384, so it is closed with no answer.
  Tricklers crawling(
      port, 1,
      {.pace = 100ms, .opening = upload_head(kToken, 10'000'000) + file_part_head("crawl.jpg")});
  EXPECT_EQ(crawling.connection(0).read_all(), "");
  EXPECT_FALSE(crawling.gave_up());

  Connection steady(port);
  steady.send(upload_head(kToken, body.size()));
  // 20,000 bytes every 100 ms makes about 100,000 bytes a window, well above the 16,384 required.
  for (std::size_t at = 0; at < body.size(); at += 20'000) {
    steady.send(std::string_view(body).substr(at, 20'000));
    std::this_thread::sleep_for(100ms);  // the client's pace, ten times the minimum
  }
  const auto r = parse_response(steady.read_all());
  EXPECT_EQ(r.status, 200);
  ASSERT_THAT(stored_files(), SizeIs(1));
  // The crawling upload left no file, so the only stored file is the steady one, with its data
  // intact.
  EXPECT_EQ(read_file(stored_files()[0]), data);
}

TEST_F(UploadEngineTest, ABodyAnnouncedOverTheLimitIsAnsweredBeforeItIsSent) {
  const int port = start();
  Connection c(port);
  // Announces 100,000,000 bytes and sends none; the 400 arrives without any body bytes being sent.
  c.send(upload_head(token(), 100'000'000));
  EXPECT_EQ(parse_response(c.read_all()).status, 400);
  // No events: the rejection comes before any upload begins.
  EXPECT_THAT(app_->events(), IsEmpty());
}

// The answer of these is known once a limit is passed; the server reads on
// only a margin further, in case the body ends there.
// The third figure of /proc/sys/net/ipv4/{name}: the most its autotuning gives.
std::size_t largest_tcp_buffer(const char* name) {
  // The file holds three numbers; only the third is used.
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
  std::size_t least = 0, initial = 0, most = 0;
  in >> least >> initial >> most;
  // At least 8 << 20 = 8,388,608 bytes, which is also the result when the file cannot be read and
  // all three stay 0.
  return std::max<std::size_t>(most, 8 << 20);
}

TEST_F(UploadEngineTest, AnEndlessBodyIsReadOnlyAMarginPastTheLimitItPasses) {
  const int port = start();
  // What the kernel's buffers hold between the two ends at most: the largest
  // receive buffer its autotuning may give the server's socket and the
  // largest send buffer of ours.
  const std::size_t kInFlight = largest_tcp_buffer("tcp_rmem") + largest_tcp_buffer("tcp_wmem");
  // Each part carries 1 MiB of data, under the part limit, so only the body limit can stop this
  // case.
  const std::string small_part = file_part_head("small.jpg") + std::string(1 << 20, 's') + "\r\n";
  struct Case {
    const char* what;
    std::string opening;
    std::string repeated;
    std::size_t limit;
  } cases[] = {
      {"one endless part", file_part_head("endless.jpg"), std::string(1 << 16, 'e'),
       http_server::kPartLimit},
      {"endless parts, each under the part limit", "", small_part, http_server::kBodyLimit},
  };
  // Each case streams until the server stops taking data; the 200 MiB cap ends the loop if it
  // never does.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Connection c(port);
    // Chunked with no length, so the server cannot reject the body from its head; the opening,
    // when present, is its own chunk.
    c.send(upload_head(token(), std::nullopt) + (tc.opening.empty() ? "" : chunk(tc.opening)));
    std::size_t sent = 0;
    while (sent < 200u << 20 && c.send(chunk(tc.repeated))) sent += tc.repeated.size();
    // Bytes sent before send failed: the server read at most the limit plus its margin, and the
    // rest sat in kernel buffers.
    EXPECT_LT(sent, tc.limit + http_server::kOverrunMargin + kInFlight);
    // Drains whatever answer was sent until the server closes.
    c.read_all();
  }
  // What each part held before the body limit was stored, the rest left nothing behind.
  EXPECT_THAT(part_files(), IsEmpty());

  // A part that ends within the margin is answered.
  const std::string over_by_half =
      form_body({{"file", "over.jpg",
                  std::string(http_server::kPartLimit + http_server::kOverrunMargin / 2, 'o')}});
  // The data ends halfway into the margin, so the server reads the whole body and answers 413.
  EXPECT_EQ(exchange(port, "POST", upload_target(), over_by_half).status, 413);
}

TEST_F(UploadEngineTest, SixHundredUploadsHeldOpenAtOnceAreAllStored) {
  // The soft open-file limit most systems give a program.
  rlimit limit{};
  // The soft limit is lowered to at most 1024, and the 600 connections plus the server's open part
  // files must fit within it.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const int port = start();

  constexpr int kUploads = 600;
  // The connections the server is expected to hold at once: 600, or its default maximum if that is
  // lower.
  const unsigned held_at_once =
      std::min<unsigned>(kUploads, http_server::ServerLimits{}.max_connections);
  std::vector<std::unique_ptr<Connection>> clients;
  std::vector<std::string> sources;
  for (int i = 0; i < kUploads; ++i) {
    // Each upload's 2000 bytes are one letter chosen by i % 26, so its contents show which client
    // sent it.
    const std::string data(2000, static_cast<char>('a' + i % 26));
    const std::string body = form_body({{"file", std::to_string(i) + ".jpg", data}});
    // Twenty client addresses, thirty uploads from each.
    sources.push_back("127.0.0." + std::to_string(20 + i % 20));
    clients.push_back(std::make_unique<Connection>(port, sources.back().c_str()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Only the first 1000 bytes of the body, so every part is opened but none is finished.
    clients.back()->send(upload_head(token(), body.size()) + body.substr(0, 1000));
  }
  // Every connection the server takes is in the middle of its part.
  for (const auto give_up = std::chrono::steady_clock::now() + 120s;
       part_files().size() < held_at_once && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(10ms);
  // One part file for each connection held, with no part file left over.
  ASSERT_THAT(part_files(), SizeIs(held_at_once));

  for (int i = 0; i < kUploads; ++i) {
    const std::string data(2000, static_cast<char>('a' + i % 26));
    // The rest of each body, from byte 1000 on.
    clients[i]->send(form_body({{"file", std::to_string(i) + ".jpg", data}}).substr(1000));
  }
  for (int i = 0; i < kUploads; ++i)
    EXPECT_EQ(parse_response(clients[i]->read_all()).status, 200) << i;
  // The listing must name all 600 uploads, including those whose connections were held back at
  // first.
  auto listing = run("get_uploaded_files");
  ASSERT_THAT(*listing, SizeIs(kUploads));
  for (const auto& record : *listing) {
    // stoi reads the leading digits of names like "42.jpg" and stops at the dot: 42 gives 'a' + 42
    // % 26 = 'q'.
    const int i = std::stoi(record["filename"].get<std::string>());
    EXPECT_EQ(read_file(record["file_path"].get<std::string>()),
              std::string(2000, static_cast<char>('a' + i % 26)));
  }
}

}  // namespace
}  // namespace velto::testing
