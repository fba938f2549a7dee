// The upload server over real loopback connections: lifecycle, routes,
// uploads, listings and the icon.
#include <gmock/gmock.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "http_test_support.h"

namespace velto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The first header name that a response carries more than once.
std::string repeated_header(const RawResponse& r) {
  // Names are lowercased because HTTP header names ignore case. A line without a colon counts
  // whole, and the blank line ending the head, left as a lone CR by getline, is skipped. Returns
  // "" when no name repeats.
  std::set<std::string> names;
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);  // the status line
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(':'));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.empty() || name == "\r") continue;
    if (!names.insert(name).second) return name;
  }
  return "";
}

class HttpServerTest : public ServerFixture {
 protected:
  // Built on each call, so it uses whatever token() gives at that moment.
  std::string upload_target() { return "/upload?t=" + token(); }
  RawResponse upload(int port, const std::vector<FormPart>& parts) {
    return exchange(port, "POST", upload_target(), form_body(parts));
  }
};

// Commands that need a running server fail with a fixed message before the first start and after a
// stop. A stopped server refuses connections, two stops both answer null, and a restart on the
// same port begins with an empty listing.
TEST_F(HttpServerTest, StartServeStopAndStartAgainOnTheSamePort) {
  const int port = free_port();
  EXPECT_EQ(run("get_uploaded_files").error(), "HTTP server not started");
  EXPECT_EQ(run("get_server_qr_code").error(), "HTTP server not started");

  auto started = run("start_http_server", {{"port", port}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, "http://localhost:" + std::to_string(port));
  EXPECT_EQ(exchange(port, "GET", "/", "", "").status, 200);
  ASSERT_EQ(upload(port, {{"file", "a.png", "x"}}).status, 200);
  EXPECT_THAT(*run("get_uploaded_files"), SizeIs(1));

  EXPECT_EQ(*run("stop_http_server"), nullptr);
  EXPECT_FALSE(Connection(port).connected());
  EXPECT_EQ(run("get_uploaded_files").error(), "HTTP server not started");

  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  EXPECT_EQ(exchange(port, "GET", "/", "", "").status, 200);
  EXPECT_THAT(*run("get_uploaded_files"), IsEmpty());
  EXPECT_EQ(exchange(port, "GET", "/api/uploaded-files?t=" + token()).body, "[]");

  EXPECT_EQ(*run("stop_http_server"), nullptr);
  EXPECT_EQ(*run("stop_http_server"), nullptr);
  EXPECT_EQ(run("get_server_qr_code").error(), "HTTP server not started");
}

// Starting again without a stop drops the earlier uploads from the listing and makes the earlier
// token answer 403.
TEST_F(HttpServerTest, AStartWhileServingReplacesTheServerAndItsToken) {
  const int port = free_port();
  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
  const std::string first_token = token();
  ASSERT_EQ(upload(port, {{"file", "a.png", "x"}}).status, 200);

  auto again = run("start_http_server", {{"port", port}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(token(), first_token);
  EXPECT_EQ(exchange(port, "GET", "/api/uploaded-files?t=" + first_token).status, 403);
  EXPECT_THAT(*run("get_uploaded_files"), IsEmpty());
}

TEST_F(HttpServerTest, APortHeldByAnotherListenerFailsTheStart) {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back into addr.
  // While that port is held and listening, the start fails with the system's text for EADDRINUSE
  // and leaves the server unstarted.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  auto answer = run("start_http_server", {{"port", ntohs(addr.sin_port)}});
  ::close(holder);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Failed to start HTTP server: Address already in use");
  EXPECT_EQ(run("get_uploaded_files").error(), "HTTP server not started");
}

TEST_F(HttpServerTest, NoOtherListenerCanShareTheServersPort) {
  const int port = start();
  // Even an intruder that asks for both SO_REUSEPORT and SO_REUSEADDR must fail to bind while the
  // server holds the port.
  int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(intruder, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is saved at once, before close can change it.
  const int error = errno;
  ::close(intruder);
  EXPECT_EQ(bound, -1);
  EXPECT_EQ(error, EADDRINUSE);
}

TEST_F(HttpServerTest, RoutesAnswerByExactPathAndMethodWithCrossOriginHeaders) {
  const int port = start();
  const std::string t = "?t=" + token();
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // Paths match exactly, so a trailing slash, another file name or a percent-encoded character
  // gives 404 rather than a decoded match. A known path with another method gives 405 and lists
  // its methods in Allow. An unknown path gives 404 even with an unknown method. The listing and
  // the upload answer a missing or wrong token with 403.
  const Case cases[] = {
      {"GET", "/", 200, ""},
      {"HEAD", "/", 200, ""},
      {"GET", "/api/uploaded-files" + t, 200, ""},
      {"POST", "/", 405, "GET,HEAD"},
      {"GET", "/upload", 405, "POST"},
      {"DELETE", "/upload", 405, "POST"},
      {"PUT", "/api/uploaded-files", 405, "GET,HEAD"},
      {"GET", "/upload/", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/uploaded-files/", 404, ""},
      {"GET", "/api/uploaded-files", 403, ""},
      {"GET", "/api/uploaded-files?t=0123456789abcdef0123456789abcdef", 403, ""},
      {"POST", "/upload", 403, ""},
      {"FOO", "/upload", 405, "POST"},
      {"PATCH", "/", 405, "GET,HEAD"},
      {"FOO", "/nowhere", 404, ""},
      {"GET", "/api%2Fuploaded-files" + t, 404, ""},
      {"GET", "/%69con.png", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // POST gets an empty form, so a refusal cannot come from a bad body.
    const auto r = exchange(port, c.method, c.target, c.method == "POST" ? form_body({}) : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header_value(r, "allow"), c.allow);
    // The cross-origin headers and Vary appear on every answer, refusals included.
    EXPECT_EQ(header_value(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_value(r, "access-control-expose-headers"), "*");
    EXPECT_EQ(header_value(r, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
    // Every refusal says why, but for HEAD, whose answer has no body.
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    } else if (c.status != 200) {
      EXPECT_NE(r.body, "");
    }
    EXPECT_EQ(repeated_header(r), "");
  }

  // The page is served exactly as it is kept in the source tree, CR LF and all.
  const auto page = exchange(port, "GET", "/", "", "");
  EXPECT_EQ(header_value(page, "content-type"), "text/html; charset=utf-8");
  // Found relative to this test's own source, so the test needs the source tree it was built from.
  const std::string source = read_file(std::filesystem::path(__FILE__).parent_path() /
                                       "../../src/http_server/upload_page.html");
  EXPECT_EQ(page.body, source);
  // Equal counts of LF and CR, with at least one CRLF present, show the CRLF endings reach the
  // served page.
  EXPECT_EQ(std::count(source.begin(), source.end(), '\n'),
            std::count(source.begin(), source.end(), '\r'));
  EXPECT_NE(source.find("\r\n"), std::string::npos);
  const auto head = exchange(port, "HEAD", "/", "", "");
  // HEAD carries no body but announces the same length the GET body has.
  EXPECT_EQ(header_value(head, "content-length"), std::to_string(page.body.size()));

  // OPTIONS is answered 200 on any path, known or not, with wildcard allow-methods and
  // allow-headers.
  for (const std::string path : {"/upload", "/nowhere", "/"}) {
    const auto r = exchange(port, "OPTIONS", path, "", "");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(header_value(r, "access-control-allow-methods"), "*");
    EXPECT_EQ(header_value(r, "access-control-allow-headers"), "*");
    EXPECT_EQ(header_value(r, "access-control-allow-origin"), "*");
  }
  // None of these requests announces anything to the app.
  EXPECT_THAT(app_->events(), IsEmpty());
}

TEST_F(HttpServerTest, RepliesAreNeitherCompressedNorSentBeforeTheTokenIsChecked) {
  const int port = start();
  Connection page(port);
  page.send(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n\r\n");
  // Even when the client offers gzip, deflate and br, the page comes back with no Content-Encoding
  // and readable HTML.
  const auto r = parse_response(page.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_value(r, "content-encoding"), "");
  EXPECT_NE(r.body.find("<html"), std::string::npos);

  // A client that waits for the go-ahead before its body learns at once
  // that it is refused, and is never told to go on.
  for (const std::string target : {"/upload", "/upload?t=wrong", "/api/uploaded-files"}) {
    // The 1000 promised body bytes are never sent, yet the 403 arrives anyway, so the token is
    // judged from the head alone.
    Connection c(port);
    c.send((target.starts_with("/upload") ? "POST " : "GET ") + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
           kBoundary + "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
    const std::string answer = c.read_all();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << target;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << target;
  }
  EXPECT_THAT(app_->events(), IsEmpty());
}

TEST_F(HttpServerTest, CurlUploadIsStoredRecordedAndAnnounced) {
  const int port = start();
  // 70,000 bytes of i * 7 cut to char make a repeating pattern with NUL and high bytes, so any
  // text handling or truncation would show in the stored copy.
  const std::string photo = base_.path() / "IMG_0001.HEIC";
  std::string content(70'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(photo, std::ios::binary) << content;

  const std::string reply_file = base_.path() / "reply";
  const std::string command = "curl -s -o " + reply_file + " -F 'file=@" + photo +
                              "' 'http://127.0.0.1:" + std::to_string(port) + upload_target() + "'";
  // curl sends the file as a multipart part named file, with its base name as filename, and writes
  // the reply to reply_file.
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto listing = run("get_uploaded_files");
  ASSERT_THAT(*listing, SizeIs(1));
  const OJson record = (*listing)[0];
  const std::string id = record["id"];
  // The stored file lies in the uploads folder, named as the id plus the declared extension.
  const std::string path = (uploads() / (id + ".HEIC")).string();
  EXPECT_THAT(std::vector<std::string>({record.items().begin().key()}), ElementsAre("id"));
  EXPECT_EQ(record["filename"], "IMG_0001.HEIC");
  EXPECT_EQ(record["file_path"], path);
  // The id has the form of a version-4 UUID: 4 as the version digit, and 8 to b as the variant
  // digit.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const std::string time = record["upload_time"];
  // UTC time ending in Z, with no fraction or with 3, 6 or 9 fraction digits.
  EXPECT_TRUE(std::regex_match(
      time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << time;

  // The reply's keys come out sorted, and files holds the same record the listing gives.
  EXPECT_EQ(read_file(reply_file),
            R"({"file_count":1,"files":[{"file_path":")" + path +
                R"(","filename":"IMG_0001.HEIC","id":")" + id + R"(","upload_time":")" + time +
                R"x("}],"message":"Successfully uploaded 1 file(s)","success":true})x");
  EXPECT_EQ(read_file(path), content);
  EXPECT_THAT(stored_files(), SizeIs(1));

  const auto events = app_->events();
  ASSERT_THAT(app_->names(), ElementsAre("file-upload-started", "file-uploaded"));
  // The started event begins with file_id, file_path, filename and start_time in that order. The
  // uploaded event has exactly four keys.
  EXPECT_EQ(dump_json(events[0].payload)
                .find(R"({"file_id":")" + id + R"(","file_path":")" + path +
                      R"(","filename":"IMG_0001.HEIC","start_time":")"),
            0u);
  EXPECT_EQ(events[1].payload["file_id"], id);
  EXPECT_EQ(events[1].payload["file_path"], path);
  EXPECT_EQ(events[1].payload.size(), 4u);
  EXPECT_TRUE(events[1].payload.contains("upload_time"));

  // The HTTP listing is byte for byte the command's listing.
  const auto route = exchange(port, "GET", "/api/uploaded-files?t=" + token());
  EXPECT_EQ(header_value(route, "content-type"), "application/json");
  EXPECT_EQ(route.body, dump_json(*listing));
}

TEST_F(HttpServerTest, OnlyPartsNamedFileAreStoredInTheirOrder) {
  const int port = start();
  // Only parts named exactly file are stored, in the order sent, so caption, photo and File are
  // passed over. A file part without a filename is reported as unknown and stored with .jpg.
  const auto r = upload(port, {{"caption", std::nullopt, "hello"},
                               {"file", "one.jpg", "first"},
                               {"photo", "x.jpg", "ignored"},
                               {"File", "y.jpg", "ignored too"},
                               {"file", std::nullopt, "second"}});
  ASSERT_EQ(r.status, 200);
  const auto reply = Json::parse(r.body);
  EXPECT_EQ(reply["file_count"], 2);
  EXPECT_EQ(reply["message"], "Successfully uploaded 2 file(s)");
  EXPECT_EQ(reply["files"][0]["filename"], "one.jpg");
  EXPECT_EQ(reply["files"][1]["filename"], "unknown");
  const std::string second = reply["files"][1]["file_path"];
  EXPECT_EQ(std::filesystem::path(second).extension(), ".jpg");
  EXPECT_EQ(read_file(second), "second");
  EXPECT_THAT(app_->names(), ElementsAre("file-upload-started", "file-uploaded",
                                         "file-upload-started", "file-uploaded"));
  EXPECT_THAT(stored_files(), SizeIs(2));
}

TEST_F(HttpServerTest, StoredExtensionIsTakenFromTheDeclaredNameAsSent) {
  const int port = start();
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.HEIC", ".HEIC"},
      {"archive.tar.gz", ".gz"},
      {".profile", ".jpg"},
      {"photo", ".jpg"},
      {"dir/shot.png", ".png"},
      {"c:\\pics\\a.JPeG", ".JPeG"},
      {"x.png/", ".png"},
      {"ends.", "."},
      {"../../escape.sh", ".sh"},
      // An extension that could not be part of the stored name: a NUL would
      // cut it short, and the name may have at most 255 bytes.
      {std::string("a.jp\0g", 6), ".jpg"},
      {"a." + std::string(300, 'e'), ".jpg"},
      {"a." + std::string(218, 'e'), "." + std::string(218, 'e')},
      {"a." + std::string(219, 'e'), ".jpg"},
  };
  // The extension comes from the last dot of the last name segment, a trailing separator ignored,
  // with its case kept. A name with only a leading dot, or no dot, gets .jpg, while "ends." keeps
  // its bare dot. The 36-character id plus a dot plus 218 e's makes 255 bytes, the longest stored
  // name. With 219 e's it would be 256, so .jpg is used instead.
  for (const auto& [declared, ext] : cases) {
    SCOPED_TRACE(declared);
    const auto r = upload(port, {{"file", declared, "data"}});
    ASSERT_EQ(r.status, 200);
    const auto file = Json::parse(r.body)["files"][0];
    EXPECT_EQ(file["filename"], declared);
    const std::filesystem::path stored = file["file_path"].get<std::string>();
    // Whatever separators or ".." the declared name holds, the stored file sits directly in the
    // uploads folder.
    EXPECT_EQ(stored.parent_path(), uploads());
    EXPECT_EQ(stored.filename().string(), file["id"].get<std::string>() + ext);
    EXPECT_EQ(read_file(stored), "data");
  }
  EXPECT_THAT(stored_files(), SizeIs(std::size(cases)));
}

// A name with a quote or a last backslash is stored as the client meant it:
// browsers and curl send a quote as %22 and a backslash as it stands, so a
// name ending in one reads at first as an escaped quote; other clients
// escape both.
TEST_F(HttpServerTest, NamesWithQuotesAndBackslashesAreStored) {
  const int port = start();
  const std::string photo = base_.path() / "x.jpg";
  std::ofstream(photo, std::ios::binary) << "sent by curl";
  const std::string reply_file = base_.path() / "reply";
  const std::string command =
      "curl -s -o " + reply_file + " -F 'file=@" + photo +
      ";filename=say \"hi\".png\\' 'http://127.0.0.1:" + std::to_string(port) + upload_target() +
      "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto by_curl = Json::parse(read_file(reply_file))["files"][0];
  EXPECT_EQ(by_curl["filename"], "say %22hi%22.png\\");
  EXPECT_EQ(read_file(by_curl["file_path"].get<std::string>()), "sent by curl");

  struct Case {
    std::string sent, filename, ext;  // the name as the header carries it
  };
  const Case cases[] = {
      {"c:\\pics\\", "c:\\pics\\", ".jpg"},
      {"shot.png\\", "shot.png\\", ".png"},
      {"a\\\"b.png", "a\"b.png", ".png"},
      {"back\\\\slash.gif", "back\\slash.gif", ".gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto r = upload(port, {{"file", c.sent, "data"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto file = Json::parse(r.body)["files"][0];
    EXPECT_EQ(file["filename"], c.filename);
    const std::filesystem::path stored = file["file_path"].get<std::string>();
    EXPECT_EQ(stored.filename().string(), file["id"].get<std::string>() + c.ext);
  }
}

TEST_F(HttpServerTest, BadRequestsStoreNothing) {
  const int port = start();
  const std::string target = upload_target();
  const std::string no_boundary_text = "Invalid `boundary` for `multipart/form-data` request";
  struct Case {
    std::string what, body, content_type;
    int status;
    std::string reply;
    std::vector<std::string> events;
  };
  // Bodies refused before any part is read store and announce nothing. An empty file part, or a
  // body cut before its closing boundary, has already announced file-upload-started but still
  // stores nothing. A bare quote inside a quoted file name is refused with a hint on how to send
  // it.
  const Case cases[] = {
      {"no boundary",
       form_body({{"file", "a.jpg", "x"}}),
       "multipart/form-data",
       400,
       no_boundary_text,
       {}},
      {"a JSON body", R"({"file":"a.jpg"})", "application/json", 400, no_boundary_text, {}},
      {"no content type", "x", "", 400, no_boundary_text, {}},
      {"another multipart type",
       form_body({{"file", "a.jpg", "x"}}),
       "multipart/mixed; boundary=" + kBoundary,
       400,
       no_boundary_text,
       {}},
      {"an empty boundary",
       form_body({{"file", "a.jpg", "x"}}),
       "multipart/form-data; boundary=\"\"",
       400,
       no_boundary_text,
       {}},
      {"no file part",
       form_body({{"photo", "a.jpg", "x"}}),
       "multipart/form-data; boundary=" + kBoundary,
       400,
       "The form holds no part named \"file\"",
       {}},
      {"an empty file part",
       form_body({{"file", "a.jpg", ""}}),
       "multipart/form-data; boundary=" + kBoundary,
       400,
       "The file sent is empty",
       {"file-upload-started"}},
      {"a body without its closing boundary",
       "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\nabc",
       "multipart/form-data; boundary=" + kBoundary,
       400,
       "The request body ended before the file in it was whole",
       {"file-upload-started"}},
      {"a quote inside a quoted file name",
       form_body({{"file", "a\"b.jpg", "x"}}),
       "multipart/form-data; boundary=" + kBoundary,
       400,
       "The form cannot be read: a part's headers cannot be read (a \" in a quoted file name "
       "must be sent as \\\" or %22)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = app_->events().size();
    const auto r = exchange(port, "POST", target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // A refusal's text comes as UTF-8 plain text.
    EXPECT_EQ(header_value(r, "content-type"), c.reply.empty() ? "" : "text/plain; charset=utf-8");
    std::vector<std::string> names = app_->names();
    // Only the events this request raised are compared, sliced from the count taken before it.
    EXPECT_EQ(std::vector<std::string>(names.begin() + before, names.end()), c.events);
  }
  EXPECT_THAT(stored_files(), IsEmpty());
  EXPECT_THAT(*run("get_uploaded_files"), IsEmpty());
}

TEST_F(HttpServerTest, APartOverTwentyMebibytesIsAnswered413) {
  const int port = start();
  // 20 MiB is 20,971,520 bytes: one byte more gives 413, and exactly that many gives 200.
  const auto just_over = upload(port, {{"file", "big.jpg", std::string(20'971'521, 'a')}});
  EXPECT_EQ(just_over.status, 413);
  EXPECT_EQ(just_over.body, "The file is larger than 20 MiB (20971520 bytes)");
  EXPECT_EQ(repeated_header(just_over), "");
  EXPECT_THAT(stored_files(), IsEmpty());

  const auto at_limit = upload(port, {{"file", "edge.jpg", std::string(20'971'520, 'b')}});
  EXPECT_EQ(at_limit.status, 200);

  // What was stored before the large part stays stored and announced.
  const auto after_small =
      upload(port, {{"file", "small.jpg", "1"}, {"file", "big.jpg", std::string(21'000'000, 'c')}});
  EXPECT_EQ(after_small.status, 413);
  // The at-limit file and the small part make the two listed entries. The big part announced its
  // start but never file-uploaded.
  EXPECT_THAT(*run("get_uploaded_files"), SizeIs(2));
  EXPECT_THAT(stored_files(), SizeIs(2));
  EXPECT_EQ(app_->names().back(), "file-upload-started");
}

TEST_F(HttpServerTest, ABodyOverThirtyMebibytesIsRefused) {
  const int port = start();
  // 30 MiB is 31,457,280 bytes, so a Content-Length of 40,000,000 is refused with 400 before the
  // body is read.
  const auto with_length = upload(port, {{"file", "huge.jpg", std::string(40'000'000, 'd')}});
  EXPECT_EQ(with_length.status, 400);
  EXPECT_EQ(with_length.body, "The request body is larger than 30 MiB (31457280 bytes)");
  EXPECT_EQ(repeated_header(with_length), "");

  // Without a length the body is cut at the limit, and answered when it ends soon after.
  const std::string body = form_body({{"photo", "huge.jpg", std::string(32'000'000, 'd')}});
  Connection c(port);
  c.send("POST " + upload_target() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "multipart/form-data; boundary=" +
         kBoundary + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunks of 1 MiB with hex size lines. A send fails once the server stops reading, which ends
  // the loop early. The part is named photo, so nothing would be stored even if read.
  for (std::size_t offset = 0; offset < body.size(); offset += 1 << 20) {
    const std::string chunk = body.substr(offset, 1 << 20);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    if (!c.send(size + chunk + "\r\n")) break;
  }
  c.send("0\r\n\r\n");
  const auto chunked = parse_response(c.read_all());
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "The request body is larger than 30 MiB (31457280 bytes)");
  EXPECT_EQ(repeated_header(chunked), "");

  EXPECT_THAT(stored_files(), IsEmpty());
  EXPECT_THAT(*run("get_uploaded_files"), IsEmpty());
}

TEST_F(HttpServerTest, NamesThatCannotBeStoredOrShownAreHandled) {
  const int port = start();
  const auto latin1 = upload(port, {{"file", "caf\xe9.png", "x"}});
  ASSERT_EQ(latin1.status, 200);
  EXPECT_EQ(Json::parse(latin1.body)["files"][0]["filename"], "caf\xef\xbf\xbd.png");
  EXPECT_EQ(app_->events().back().payload["filename"], "caf\xef\xbf\xbd.png");

  // The announced path names the stored file, whatever bytes the extension holds.
  const auto raw_extension = upload(port, {{"file", "a.\xff\xfe", "bytes sent"}});
  ASSERT_EQ(raw_extension.status, 200);
  const auto announced = app_->events().back().payload["file_path"].get<std::string>();
  EXPECT_EQ(Json::parse(raw_extension.body)["files"][0]["file_path"], announced);
  EXPECT_TRUE(announced.ends_with(".\xef\xbf\xbd\xef\xbf\xbd")) << announced;
  EXPECT_EQ(read_file(announced), "bytes sent");

  // Each replaced byte takes three: 73 of them no longer fit beside the id.
  const auto grown = upload(port, {{"file", "a." + std::string(73, '\xff'), "grown"}});
  ASSERT_EQ(grown.status, 200);
  const auto grown_path = Json::parse(grown.body)["files"][0]["file_path"].get<std::string>();
  EXPECT_TRUE(grown_path.ends_with(".jpg")) << grown_path;
  EXPECT_EQ(read_file(grown_path), "grown");
}

// 32 clients at once, each with its own size and fill letter, so every stored file can be matched
// to the upload that made it.
TEST_F(HttpServerTest, ParallelUploadsAreAllStored) {
  const int port = start();
  constexpr int kUploads = 32;
  std::vector<std::thread> clients;
  std::vector<int> statuses(kUploads);
  for (int i = 0; i < kUploads; ++i)
    clients.emplace_back([&, i] {
      statuses[i] = upload(port, {{"file", "p" + std::to_string(i) + ".jpg",
                                   std::string(100'000 + i, static_cast<char>('A' + i % 26))}})
                        .status;
    });
  for (auto& t : clients) t.join();
  EXPECT_THAT(statuses, ::testing::Each(200));
  auto listing = run("get_uploaded_files");
  ASSERT_THAT(*listing, SizeIs(kUploads));
  for (const auto& record : *listing) {
    // Names are p<i>.jpg, so the digits after p give i back.
    const int i = std::stoi(record["filename"].get<std::string>().substr(1));
    EXPECT_EQ(read_file(record["file_path"].get<std::string>()),
              std::string(100'000 + i, static_cast<char>('A' + i % 26)));
  }
  EXPECT_THAT(stored_files(), SizeIs(kUploads));
}

TEST_F(HttpServerTest, StopDuringASlowUploadEndsItWithoutATrace) {
  const int port = start();
  Connection c(port);
  const std::string head = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"slow.jpg\"\r\n\r\n";
  // The head promises 10,000,000 bytes but the body only trickles in at 1000 bytes every 20 ms, so
  // the upload is still running when the stop comes.
  c.send("POST " + upload_target() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: 10000000\r\n\r\n" + head);
  std::atomic<bool> sending = true;
  std::thread trickle([&] {
    while (sending && c.send(std::string(1000, 's')))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  while (app_->names().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The stop comes after the first event shows the upload has begun. It must leave no stored file,
  // close the port and end the open connection.
  EXPECT_EQ(*run("stop_http_server"), nullptr);
  const std::size_t events_at_stop = app_->events().size();
  EXPECT_THAT(stored_files(), IsEmpty());
  EXPECT_FALSE(Connection(port).connected());
  c.read_all();  // the server ends the connection
  sending = false;
  trickle.join();
  // No event arrives after the stop, so the upload's started event stays the only one.
  EXPECT_EQ(app_->events().size(), events_at_stop);
  EXPECT_THAT(app_->names(), ElementsAre("file-upload-started"));

  // A fresh start on the same port must succeed after such a stop.
  ASSERT_TRUE(run("start_http_server", {{"port", port}}).has_value());
}

class IconTest : public HttpServerTest {
 protected:
  // The icon candidates are relative paths, so each test moves the working directory into its own
  // folder and moves it back afterwards.
  IconTest() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(base_.path());
  }
  ~IconTest() override { std::filesystem::current_path(previous_); }
  std::filesystem::path previous_;
};

// Candidates, first to last: src/platform/icons/icon.png, icons/icon.png, icon.png. A directory at
// a candidate's path does not count. A file is served as it stands with image/png, whatever it
// holds. With no candidate readable the answer is 404.
TEST_F(IconTest, IconComesFromTheFirstCandidateThatReads) {
  const int port = start();
  EXPECT_EQ(exchange(port, "GET", "/icon.png", "", "").status, 404);

  std::filesystem::create_directory("icon.png");
  EXPECT_EQ(exchange(port, "GET", "/icon.png", "", "").status, 404);
  std::filesystem::remove("icon.png");

  std::ofstream("icon.png", std::ios::binary) << std::string("not\0really a png", 16);
  auto r = exchange(port, "GET", "/icon.png", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_value(r, "content-type"), "image/png");
  EXPECT_EQ(r.body, std::string("not\0really a png", 16));

  std::filesystem::create_directories("icons/icon.png");  // a folder: passed over
  EXPECT_EQ(exchange(port, "GET", "/icon.png", "", "").body, std::string("not\0really a png", 16));
  std::filesystem::remove("icons/icon.png");
  std::ofstream("icons/icon.png") << "second";
  EXPECT_EQ(exchange(port, "GET", "/icon.png", "", "").body, "second");
  std::filesystem::create_directories("src/platform/icons");
  std::ofstream("src/platform/icons/icon.png") << "first";
  EXPECT_EQ(exchange(port, "GET", "/icon.png", "", "").body, "first");
}

}  // namespace
}  // namespace velto::testing
