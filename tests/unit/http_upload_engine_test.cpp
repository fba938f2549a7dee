// The upload server under what a network and its clients bring: bodies split
// anywhere, forms written in every legal way, slow and silent clients, stops
// while they are connected, and part files that a dead process left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>

#include <random>

#include "http_server/upload_handler.h"
#include "http_server/upload_server.h"
#include "http_test_support.h"

namespace velto::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

class UploadEngineTest : public ServerFixture {
 protected:
  std::string upload_target() { return "/upload?t=" + token(); }

  // A body whose parts declare themselves with these Content-Disposition values.
  static std::string body_with_dispositions(const std::vector<std::string>& dispositions) {
    std::string body;
    for (const auto& disposition : dispositions)
      body += "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\ndata\r\n";
    return body + "--" + kBoundary + "--\r\n";
  }
};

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
  std::vector<std::size_t> cuts;
  for (std::size_t cut = 1; cut <= 100; ++cut) cuts.push_back(cut);
  std::mt19937 random(14);
  for (int i = 0; i < 20; ++i) cuts.push_back(100 + random() % (body.size() - 100));

  std::size_t stored = 0;
  for (const bool chunked : {false, true}) {
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE((chunked ? "chunked, cut at " : "cut at ") + std::to_string(cut));
      Connection c(port);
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
      wait_until_server_read(port, c);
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
  EXPECT_THAT(stored_files(), SizeIs(stored));
}

TEST_F(UploadEngineTest, TheBoundaryIsFoundInAnyFormOfTheContentType) {
  const int port = start();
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
    EXPECT_EQ(r.status, 200) << content_type;
  }
  EXPECT_THAT(stored_files(), SizeIs(std::size(cases)));
}

TEST_F(UploadEngineTest, ContentDispositionParametersAreReadInAnyForm) {
  const int port = start();
  struct Case {
    std::string disposition, filename, extension;
  };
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
    EXPECT_EQ(stored.filename(), file["id"].get<std::string>() + c.extension);
    EXPECT_EQ(read_file(stored), "data");
  }
  // Parts named otherwise, in any form, are passed over.
  const auto others = exchange(port, "POST", upload_target(),
                               body_with_dispositions({R"(form-data; filename="file"; name="x")",
                                                       "form-data; name=files", "form-data"}));
  EXPECT_EQ(others.status, 400);
  EXPECT_THAT(stored_files(), SizeIs(std::size(cases)));
}

TEST_F(UploadEngineTest, TheBodyLimitCountsTheWholeBodyWithItsFraming) {
  const int port = start();
  constexpr std::size_t kLimit = 31'457'280;
  constexpr std::size_t kCaption = 12'000'000;
  // A caption and a file (under the part limit) that fill a body of `total`
  // bytes, framing included.
  const auto body_of_size = [](std::size_t total) {
    const std::size_t framing =
        form_body({{"caption", std::nullopt, ""}, {"file", "f.jpg", ""}}).size();
    return form_body({{"caption", std::nullopt, std::string(kCaption, 'c')},
                      {"file", "f.jpg", std::string(total - framing - kCaption, 'f')}});
  };
  // The parts' contents add up to less than the limit; with their framing the
  // body passes it inside the file's data.
  EXPECT_EQ(exchange(port, "POST", upload_target(), body_of_size(kLimit + 64)).status, 400);
  EXPECT_THAT(stored_files(), IsEmpty());
  EXPECT_EQ(exchange(port, "POST", upload_target(), body_of_size(kLimit)).status, 200);
  EXPECT_THAT(stored_files(), SizeIs(1));
}

TEST_F(UploadEngineTest, AtStartPartFilesThatNoWriterHoldsAreRemoved) {
  const auto dir = uploads();
  std::filesystem::create_directories(dir);
  const std::string abandoned = ".0b9f5f3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b.part";
  const std::string in_use = ".1b9f5f3e-1c2d-4e5f-9a9b-0c1d2e3f4a5b.part";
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
  std::filesystem::create_directory(dir / folder);
  // A writer at work elsewhere holds the lock on its part file.
  const int writer = ::open((dir / in_use).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  const int port = start();
  EXPECT_FALSE(std::filesystem::exists(dir / abandoned));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / folder));
  ::close(writer);

  // This server's own upload in progress is such a writer too.
  Connection c(port);
  const std::string body = form_body({{"file", "slow.jpg", "slow data"}});
  const std::size_t half = body.size() - 20;
  c.send("POST " + upload_target() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body.substr(0, half));
  while (app_->names().empty()) std::this_thread::yield();
  const std::string id = app_->events()[0].payload["file_id"];
  const auto part_file = dir / ("." + id + ".part");
  ASSERT_TRUE(std::filesystem::exists(part_file));
  http_server::remove_abandoned_part_files(dir);
  EXPECT_TRUE(std::filesystem::exists(part_file));
  c.send(body.substr(half));
  EXPECT_EQ(parse_response(c.read_all()).status, 200);
  EXPECT_FALSE(std::filesystem::exists(part_file));
}

TEST_F(UploadEngineTest, TwoHundredTricklingClientsHoldUpNobody) {
  const int port = start();
  Tricklers slow(port, 200);
  slow.wait_until_trickling();
  EXPECT_EQ(exchange(port, "GET", "/", "", "").status, 200);
  EXPECT_EQ(exchange(port, "POST", upload_target(), form_body({{"file", "a.jpg", "x"}})).status,
            200);
  EXPECT_FALSE(slow.gave_up());  // they were still at it when both were answered
  EXPECT_THAT(stored_files(), SizeIs(1));
}

TEST_F(UploadEngineTest, StopAndRestartDoNotWaitForConnectedClients) {
  const int port = free_port();
  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  Tricklers before_restart(port, 40);
  before_restart.wait_until_trickling();
  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  EXPECT_FALSE(before_restart.gave_up());

  Tricklers before_stop(port, 40);
  Connection uploading(port);
  uploading.send("POST " + upload_target() +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                 kBoundary + "\r\nContent-Length: 1000000\r\n\r\n--" + kBoundary);
  before_stop.wait_until_trickling();
  EXPECT_EQ(*run("stop_http_server"), nullptr);
  EXPECT_FALSE(before_stop.gave_up());
  EXPECT_FALSE(Connection(port).connected());

  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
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
  auto server = http_server::UploadServer::start("127.0.0.1", 0, state, {.idle_timeout = 1s});
  ASSERT_TRUE(server.has_value()) << server.error();
  const int port = (*server)->port();

  Connection silent(port);
  Connection after_a_request(port);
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
  for (std::size_t at = 0; at < body.size(); at += 10'000) {
    steady.send(std::string_view(body).substr(at, 10'000));
    std::this_thread::sleep_for(100ms);  // the client's pace
  }
  const auto r = parse_response(steady.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["file_count"], 1);
}

}  // namespace
}  // namespace velto::testing
