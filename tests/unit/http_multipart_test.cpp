// The multipart reader and the header parameters it relies on, fed bodies in
// every split a network could make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http_server/multipart.h"

namespace velto::http_server {
namespace {

using ::testing::ElementsAre;

// One part as the sink saw it: the name and filename parsed from Content-Disposition, the data
// joined across every part_data call, and whole set only once part_end arrived. The defaulted ==
// compares all four fields, so a part cut short differs from the same bytes closed properly.
struct SeenPart {
  std::optional<std::string> name, filename;
  std::string data;
  bool whole = false;
  bool operator==(const SeenPart&) const = default;
};

// Writes down what the reader hands over.
class RecordingSink final : public MultipartSink {
 public:
  // Each part_begin opens a new record, and part_data and part_end then write to the last one.
  // They rely on the reader calling part_begin first for each part. Returning true every time lets
  // the reader go on.
  bool part_begin(const PartHead& head) override {
    parts.push_back({head.name, head.filename, "", false});
    return true;
  }
  // Appending means data split over many tiny pieces adds up to the same string as one call would
  // give.
  bool part_data(std::string_view data) override {
    parts.back().data += data;
    return true;
  }
  bool part_end() override {
    parts.back().whole = true;
    return true;
  }
  std::vector<SeenPart> parts;
};

// What a run ends with: the parts seen, and whether the reader reached the closing delimiter.
struct Outcome {
  std::vector<SeenPart> parts;
  bool complete = false;
};

// Feeds `body` in the pieces that `cuts` (ascending offsets) mark.
Outcome read_in_pieces(const std::string& boundary, std::string_view body,
                       const std::vector<std::size_t>& cuts) {
  RecordingSink sink;
  MultipartReader reader(boundary, sink);
  // Cuts must ascend: each piece runs from the previous cut to this one, and the last piece runs
  // from the final cut to the end. With no cuts the body goes in as one piece.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.feed(body.substr(from, cut - from));
    from = cut;
  }
  reader.feed(body.substr(from));
  return {sink.parts, reader.complete()};
}

// Cuts after every byte of a body `size` bytes long.
std::vector<std::size_t> every_byte(std::size_t size) {
  // For size 4 the cuts are 1, 2 and 3, which gives four one-byte pieces. Sizes 0 and 1 give no
  // cuts at all.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Both parts hold near-delimiters. The first carries a CRLF, then "--" with text that is not the
// boundary, then a lone "-". The second starts with blank lines and ends in a CR right before the
// delimiter's own CRLF. Only the CRLF directly before the real boundary may be taken as framing,
// wherever a cut falls.
const std::string kTwoFiles =
    "--" + kBoundary +
    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.jpg\"\r\n"
    "Content-Type: image/jpeg\r\n\r\n"
    "first\r\n--not the boundary\r\n-" +
    "\r\n--" + kBoundary +
    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.png\"\r\n\r\n"
    "\r\n\r\nsecond\r" +
    "\r\n--" + kBoundary + "--\r\n";

const std::vector<SeenPart> kTwoFilesParts = {
    {"file", "one.jpg", "first\r\n--not the boundary\r\n-", true},
    {"file", "two.png", "\r\n\r\nsecond\r", true},
};

// The whole body, every single cut position, one byte at a time, and 200 random splits must all
// give the same two finished parts.
TEST(MultipartReaderTest, ReadsTheSameBodyWhereverItIsCut) {
  const Outcome whole = read_in_pieces(kBoundary, kTwoFiles, {});
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.parts, kTwoFilesParts);

  for (std::size_t cut = 1; cut < kTwoFiles.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome once = read_in_pieces(kBoundary, kTwoFiles, {cut});
    EXPECT_TRUE(once.complete);
    EXPECT_EQ(once.parts, kTwoFilesParts);
  }

  EXPECT_EQ(read_in_pieces(kBoundary, kTwoFiles, every_byte(kTwoFiles.size())).parts,
            kTwoFilesParts);

  // The fixed seed keeps the random splits the same on each run. Gaps are 1 to 40 bytes, and the
  // loop stops before a cut reaches the body's end, so cuts stay strictly ascending inside the
  // body.
  std::mt19937 random(14);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      at += 1 + random() % 40;
      if (at >= kTwoFiles.size()) break;
      cuts.push_back(at);
    }
    EXPECT_EQ(read_in_pieces(kBoundary, kTwoFiles, cuts).parts, kTwoFilesParts) << round;
  }
}

TEST(MultipartReaderTest, FramingVariantsAndMalformedBodies) {
  const std::string b = "XyZ";
  const std::string head = "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  struct Case {
    std::string what, body;
    std::vector<SeenPart> parts;
    bool complete;
  };
  // Spaces and tabs may follow a delimiter, and header lines may be folded onto lines that start
  // with whitespace. A header line without a colon, an unclosed quote, or a 20,000-byte header
  // line with no end yields no part at all.
  const Case cases[] = {
      {"a preamble and an epilogue",
       "ignored preamble\r\n--" + b + head + "data\r\n--" + b + "--\r\nignored epilogue",
       {{"file", std::nullopt, "data", true}},
       true},
      {"padding after the delimiters",
       "--" + b + " \t" + head + "data\r\n--" + b + "\t--",
       {{"file", std::nullopt, "data", true}},
       true},
      {"a part without headers",
       "--" + b + "\r\n\r\nbare\r\n--" + b + "--",
       {{std::nullopt, std::nullopt, "bare", true}},
       true},
      {"folded header lines",
       "--" + b + "\r\nContent-Disposition: form-data;\r\n name=\"file\";\r\n\tfilename=\"f.jpg\"" +
           "\r\n\r\nx\r\n--" + b + "--",
       {{"file", "f.jpg", "x", true}},
       true},
      {"an empty part",
       "--" + b + head + "\r\n--" + b + "--",
       {{"file", std::nullopt, "", true}},
       true},
      {"no closing delimiter",
       "--" + b + head + "cut",
       {{"file", std::nullopt, "cut", false}},
       false},
      {"a delimiter followed by junk",
       "--" + b + head + "a\r\n--" + b + "junk",
       {{"file", std::nullopt, "a", true}},
       false},
      {"a header line without a colon",
       "--" + b + "\r\nnot a header\r\n\r\nx\r\n--" + b + "--",
       {},
       false},
      {"an unclosed quote",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx",
       {},
       false},
      {"a header block that never ends",
       "--" + b + "\r\nX-Long: " + std::string(20'000, 'h'),
       {},
       false},
      {"no boundary at all", "just text", {}, false},
  };
  // Every case runs whole and byte by byte, and must give the same parts and completeness both
  // ways. Data read before a fault still reaches the sink: without a closing delimiter the part
  // stays open with whole false, while junk after a delimiter keeps the finished part but leaves
  // complete false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome whole = read_in_pieces(b, c.body, {});
    EXPECT_EQ(whole.parts, c.parts);
    EXPECT_EQ(whole.complete, c.complete);
    const Outcome bytewise = read_in_pieces(b, c.body, every_byte(c.body.size()));
    EXPECT_EQ(bytewise.parts, c.parts);
    EXPECT_EQ(bytewise.complete, c.complete);
  }
}

// A sink that refuses its first data stops the reader. That feed returns false, every later feed
// does too, and complete() stays false even though the whole body was given.
TEST(MultipartReaderTest, ASinkThatStopsEndsTheReading) {
  class StopAtFirstData final : public MultipartSink {
   public:
    bool part_begin(const PartHead&) override { return true; }
    bool part_data(std::string_view) override { return false; }
    bool part_end() override { return true; }
  } sink;
  MultipartReader reader(kBoundary, sink);
  EXPECT_FALSE(reader.feed(kTwoFiles));
  EXPECT_FALSE(reader.feed("more"));
  EXPECT_FALSE(reader.complete());
}

// The parameter name matches in any case, but only as a whole word, so xboundary is passed over.
// Quoted values may hold spaces, semicolons and backslash-escaped quotes. An empty or unclosed
// value, a type other than multipart/form-data, or no boundary at all gives nullopt.
TEST(HeaderParametersTest, BoundaryIsFoundInAnyOrderCaseAndQuoting) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=X", "X"},
      {"multipart/form-data; boundary=X; charset=utf-8", "X"},
      {"multipart/form-data; charset=utf-8; boundary=X", "X"},
      {"multipart/form-data; Boundary=X", "X"},
      {"multipart/form-data; xboundary=z; boundary=X", "X"},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=X", "X"},
      {"  multipart/form-data ; boundary = X ;", "X"},
      {"multipart/form-data; boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; xboundary=X", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"X", std::nullopt},
      {"multipart/mixed; boundary=X", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content_type, boundary] : cases)
    EXPECT_EQ(form_boundary(content_type), boundary) << content_type;
}

// Names match in any case, spaces may surround '=', and unquoted tokens are read too. A backslash
// escapes only a quote or another backslash; in c:\pics\a.JPeG it stays as it is. filename* is not
// taken for filename, and a second name leaves the first in place.
TEST(HeaderParametersTest, ContentDispositionParametersInAnyFormRead) {
  struct Case {
    std::string disposition;
    std::optional<std::string> name, filename;
  };
  const Case cases[] = {
      {R"(form-data; name="file"; filename="a.jpg"; x="y")", "file", "a.jpg"},
      {R"(form-data; filename="a.jpg"; name="file")", "file", "a.jpg"},
      {"form-data; name=file; filename=a.jpg", "file", "a.jpg"},
      {R"(form-data; name ="file"; filename= "a.jpg")", "file", "a.jpg"},
      {R"(form-data;name="file";filename="a.jpg")", "file", "a.jpg"},
      {R"(form-data; NAME="file"; FileName="a.jpg")", "file", "a.jpg"},
      {R"(form-data; name="file"; filename="say \"hi\".jpg")", "file", "say \"hi\".jpg"},
      {R"(form-data; name="file"; filename="back\\slash.jpg")", "file", "back\\slash.jpg"},
      {R"(form-data; name="file"; filename="c:\pics\a.JPeG")", "file", R"(c:\pics\a.JPeG)"},
      {R"(form-data; name="file"; filename="semi;colon.jpg")", "file", "semi;colon.jpg"},
      {R"(form-data; name="file"; filename*=UTF-8''x.jpg)", "file", std::nullopt},
      {R"(form-data; name="file"; name="other")", "file", std::nullopt},
      {"form-data", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // Each disposition is wrapped in a one-part body with boundary B and read back through the
    // reader, so this checks the parameters as the reader hands them on.
    const std::string body = "--B\r\nContent-Disposition: " + c.disposition + "\r\n\r\nx\r\n--B--";
    const Outcome read = read_in_pieces("B", body, {});
    ASSERT_EQ(read.parts.size(), 1u);
    EXPECT_EQ(read.parts[0].name, c.name);
    EXPECT_EQ(read.parts[0].filename, c.filename);
  }
  // Parameters come back in the order written, with their quotes stripped.
  EXPECT_THAT(parse_header_value("form-data; a=1; b=\"2\"")->params,
              ElementsAre(std::pair<std::string, std::string>{"a", "1"},
                          std::pair<std::string, std::string>{"b", "2"}));
  // Text after a quoted value, or a parameter without a name, makes the whole header value
  // unreadable.
  EXPECT_FALSE(parse_header_value("form-data; name=\"x\" junk"));
  EXPECT_FALSE(parse_header_value("form-data; =x"));
}

}  // namespace
}  // namespace velto::http_server
