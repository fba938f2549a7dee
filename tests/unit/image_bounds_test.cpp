// What reading a file may cost and touch: no other program, no other file,
// and the limits met before anything is decoded.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "image_fixtures.h"
#include "image_processing/image_processing.h"
#include "image_processing/workers/in_process.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_magick();
    fs::create_directory(at("out"));
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  Json settings(std::initializer_list<std::pair<const char*, Json>> changes = {}) const {
    Json s =
        fixtures::settings(at("out"), {{"output_format", "png"}, {"overwrite_existing", true}});
    for (const auto& [key, value] : changes) s[key] = value;
    return s;
  }
  // The failure texts of the four commands that decode a file.
  std::vector<std::string> failures(const fs::path& file) const {
    const std::string p = file.string();
    std::vector<std::string> out;
    for (const Outcome& o :
         {testing::call("get_image_file_info", {{"filePath", p}}),
          testing::call("generate_thumbnail_base64", {{"filePath", p}, {"maxSize", 64}}),
          testing::call("generate_preview_image", {{"filePath", p}, {"settings", settings()}})})
      out.push_back(o ? "" : o.error());
    Outcome r = testing::call("process_image", {{"inputPath", p}, {"settings", settings()}});
    out.push_back(r && !(*r)["success"].get<bool>() ? (*r)["errorMessage"].get<std::string>() : "");
    return out;
  }
  testing::TempDir dir_;
};

struct Answer {
  bool ok;
  std::string text;  // standard output and error
};

// Runs velto-invoke through the shell under `limits` (ulimit options, one
// a call, as the shell's ulimit takes them): a command that needs more is
// stopped and fails.
Answer invoke_limited(const std::vector<std::string>& limits, const std::string& name,
                      const Json& args, const std::string& environment = "") {
  std::string command;
  for (const auto& limit : limits) command += "ulimit " + limit + " && ";
  command += "exec env " + environment + " '" + std::string(VELTO_INVOKE_PATH) + "' " + name +
             " '" + args.dump() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {pclose(pipe) == 0, out};
}

// 300 MB of data and 3 s of CPU.
const std::vector<std::string> kBounds = {"-d 307200", "-t 3"};

TEST_F(Bounds, NoReaderStartsAProgramOrOpensAnotherFile) {
  // Programs of the names ImageMagick's delegates run, first on the PATH.
  const fs::path bin = at("bin"), ran = at("ran.log");
  fs::create_directory(bin);
  for (const char* program : {"html2ps", "dot", "hp2xx", "ufraw-batch", "gs"}) {
    fixtures::write_bytes(bin / program, "#!/bin/sh\necho \"$0\" >> '" + ran.string() + "'\n");
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // A pixel cache's header and its companion file, as ImageMagick writes them.
  fixtures::write_bytes(at("real.mpc"),
                        "id=MagickPixelCache\nclass=DirectClass  colors=0  matte=False\n"
                        "columns=2  rows=2 depth=8\ncolorspace=sRGB\n\f\n:\x1a");
  fixtures::write_bytes(at("real.cache"), std::string(2 * 2 * 4, '\xff'));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"page.jpg", "<html><body><p>hello</p></body></html>"},
      {"x.html", "<html><body><p>hello</p></body></html>"},
      {"x.dot", "digraph { a -> b }"},
      {"x.hpgl", "IN;SP1;PU0,0;PD100,100;"},
      {"raw.dng", "II*\0" + std::string(60, '\0')},
  };
  for (const auto& [name, bytes] : files) fixtures::write_bytes(at(name), bytes);
  for (const auto& name : {"page.jpg", "x.html", "x.dot", "x.hpgl", "real.mpc"})
    for (const auto& e : failures(at(name))) {
      ASSERT_FALSE(e.empty()) << name;
      EXPECT_NE(e.find("not allowed by the security policy"), std::string::npos)
          << name << ": " << e;
    }
  // LibRaw reads DNG files; ImageMagick's own reader, which runs ufraw, stays
  // refused.
  for (const auto& e : failures(at("raw.dng")))
    EXPECT_NE(e.find("Input/output error"), std::string::npos) << e;
  Wand wand = new_wand();
  EXPECT_EQ(MagickReadImage(wand.get(), at("raw.dng").c_str()), MagickFalse);
  EXPECT_NE(wand_error(wand.get(), "MagickReadImage").find("not allowed by the security policy"),
            std::string::npos);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(ran)) << fixtures::read_bytes(ran);
}

TEST_F(Bounds, SvgIsDrawnAtTheSizeTheCommandNeeds) {
  if (!workers::kKernelMemoryBound) GTEST_SKIP() << fixtures::kNeedsTheDataLimit;
  const auto big = fixtures::write_bytes(
      at("big.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg" width="11300" height="11300">)"
                     R"(<rect width="100%" height="100%" fill="red"/></svg>)");
  const auto turbulent = fixtures::write_bytes(
      at("turbulent.svg"),
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="3000" height="3000">)svg"
      R"svg(<filter id="f"><feTurbulence baseFrequency="0.01" numOctaves="8"/></filter>)svg"
      R"svg(<rect width="3000" height="3000" filter="url(#f)"/></svg>)svg");
  // A drawing at the document's own size needs more than kBounds.
  const Json thumb = {{"filePath", big.string()}, {"maxSize", 64}};
  EXPECT_TRUE(invoke_limited(kBounds, "generate_thumbnail_base64", thumb).ok);
  EXPECT_TRUE(invoke_limited(kBounds, "generate_thumbnail_base64",
                             {{"filePath", turbulent.string()}, {"maxSize", 64}})
                  .ok);
  const Answer info = invoke_limited(kBounds, "get_image_file_info", {{"filePath", big.string()}});
  EXPECT_NE(info.text.find(R"("width":11300,"height":11300)"), std::string::npos) << info.text;
  const Json fit =
      settings({{"resize_enabled", true}, {"resize_width", 800}, {"resize_height", 600}});
  const Answer fitted =
      invoke_limited(kBounds, "process_image", {{"inputPath", big.string()}, {"settings", fit}});
  EXPECT_NE(fitted.text.find(R"("success":true)"), std::string::npos) << fitted.text;
  EXPECT_EQ(fixtures::size_of(at("out") / "big.png"),
            (std::pair<std::size_t, std::size_t>{600, 600}));
  // At its own size the drawing alone is more than the pixel memory limit.
  Outcome whole =
      testing::call("process_image", {{"inputPath", big.string()}, {"settings", settings()}});
  ASSERT_TRUE(whole);
  EXPECT_NE((*whole)["errorMessage"].get<std::string>().find(
                "11300 x 11300 pixels needs 488 MiB, more than the pixel cache's memory limit"),
            std::string::npos)
      << whole->dump();
}

// A document of no size is as large as what it draws, and a gzip stream as
// large as it inflates to: each is bounded like any other SVG.
TEST_F(Bounds, AnSvgOfNoSizeOrCompressedIsBounded) {
  if (!workers::kKernelMemoryBound) GTEST_SKIP() << fixtures::kNeedsTheDataLimit;
  const auto extent = fixtures::write_bytes(
      at("extent.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg">)"
                        R"(<rect width="11300" height="11300" fill="red"/></svg>)");
  const Answer thumb = invoke_limited(kBounds, "generate_thumbnail_base64",
                                      {{"filePath", extent.string()}, {"maxSize", 64}});
  EXPECT_TRUE(thumb.ok) << thumb.text;
  const auto huge = fixtures::write_bytes(at("huge.svg"),
                                          R"(<svg xmlns="http://www.w3.org/2000/svg">)"
                                          R"(<rect width="70000" height="10" fill="red"/></svg>)");
  // Past the side limit at its own size, which the full reads draw; the
  // information and a thumbnail draw it smaller, inside the limits.
  const auto answers = failures(huge);
  EXPECT_EQ(answers[0], "");
  EXPECT_EQ(answers[1], "");
  for (const auto& e : {answers[2], answers[3]})
    EXPECT_NE(e.find("width or height exceeds limit (70000 x 10 pixels"), std::string::npos) << e;
  // 80 MiB of elements in 80 KB: librsvg would hold every one.
  const auto bomb = fixtures::write_bytes(
      at("bomb.svgz"),
      fixtures::gzip({{R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">)", 1},
                      {std::string(1 << 20, ' ').replace(0, 4, "<g/>"), 80},
                      {"</svg>", 1}}));
  EXPECT_LT(fs::file_size(bomb), 1u << 20);
  const Answer refused =
      invoke_limited(kBounds, "get_image_file_info", {{"filePath", bomb.string()}});
  EXPECT_NE(refused.text.find("the SVG document exceeds limit (more than 64 MiB uncompressed)"),
            std::string::npos)
      << refused.text;
}

// The JPEG that a thumbnail command answered in Base64.
Wand from_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  Wand wand = new_wand();
  EXPECT_EQ(MagickReadImageBlob(wand.get(), bytes.data(), bytes.size()), MagickTrue);
  return wand;
}

std::pair<std::size_t, std::size_t> size_of(MagickWand* wand) {
  return {MagickGetImageWidth(wand), MagickGetImageHeight(wand)};
}

// A phone panorama and a document of its shape: over Debian's policy of
// 16000 pixels a side at their own size, inside it at the size that the
// information, a thumbnail and a fit or fill to a screen decode.
TEST_F(Bounds, ReducedReadsMeetTheLimitsAtTheSizeTheyDecode) {
  const auto pano = fixtures::make_wide_jpeg(at("pano.jpg"), 20000, 5000);
  const auto doc = fixtures::write_bytes(
      at("pano.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="5000">)"
                      R"(<rect width="100%" height="100%" fill="teal"/></svg>)");
  for (const auto& file : {pano, doc}) {
    Outcome info = testing::call("get_image_file_info", {{"filePath", file.string()}});
    ASSERT_TRUE(info) << file << ": " << info.error();
    EXPECT_EQ((*info)["width"], 20000) << file;
    EXPECT_EQ((*info)["height"], 5000) << file;
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", file.string()}, {"maxSize", 200}});
    ASSERT_TRUE(thumb) << file << ": " << thumb.error();
    EXPECT_EQ(size_of(from_base64(thumb->get<std::string>()).get()),
              (std::pair<std::size_t, std::size_t>{200, 50}))
        << file;
  }
  const std::pair<const char*, std::pair<std::size_t, std::size_t>> modes[] = {
      {"fit", {1920, 480}}, {"fill", {1920, 1080}}};
  for (const auto& [mode, size] : modes) {
    const Json s = settings({{"resize_enabled", true}, {"resize_mode", mode}});
    Outcome r = testing::call("process_image", {{"inputPath", pano.string()}, {"settings", s}});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)["success"].get<bool>()) << r->dump();
    EXPECT_EQ(fixtures::size_of((*r)["outputPath"].get<std::string>()), size) << mode;
  }
  // Decoded whole, it is over the system's policy, which the cause names.
  if (GetMagickResourceLimit(WidthResource) < 20000) {
    Outcome whole =
        testing::call("process_image", {{"inputPath", pano.string()}, {"settings", settings()}});
    ASSERT_TRUE(whole);
    const std::string e = (*whole)["errorMessage"].get<std::string>();
    EXPECT_NE(e.find("width or height exceeds limit (20000 x 5000 pixels, at most "),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(", as the system's ImageMagick policy /etc/ImageMagick-6/policy.xml sets "
                     "width 16KP)"),
              std::string::npos)
        << e;
  }
}

// Red, blue and lime quarters, which show a turn, a mirror or a crop.
Wand quarters(std::size_t width, std::size_t height) {
  Wand wand = fixtures::halves(width, height, "red", "blue");
  Wand bottom = fixtures::solid(width / 2, height / 2, "lime");
  MagickCompositeImage(wand.get(), bottom.get(), OverCompositeOp, 0,
                       static_cast<ssize_t>(height - height / 2));
  return wand;
}

// A JPEG 2000 read at a reduced resolution level gives what a full decode
// gives: the same sizes, the same picture the same way up.
TEST_F(Bounds, AReducedJpeg2000LevelShowsTheWholeImage) {
  {
    Wand wand = quarters(1600, 1200);
    fixtures::save(wand.get(), at("q.jp2"), "JP2");
    fixtures::save(wand.get(), at("q.png"), "PNG");
  }
  Outcome info = testing::call("get_image_file_info", {{"filePath", at("q.jp2").string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["width"], 1600);
  EXPECT_EQ((*info)["height"], 1200);
  const auto colours = [](MagickWand* wand) {
    const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
    std::vector<std::string> out;
    for (auto [x, y] : {std::pair{w / 4, h / 4},
                        {3 * w / 4, h / 4},
                        {w / 4, 3 * h / 4},
                        {3 * w / 4, 3 * h / 4}}) {
      const auto p = fixtures::pixel_at(wand, x, y);
      out.push_back(std::to_string(std::lround(p.r)) + std::to_string(std::lround(p.g)) +
                    std::to_string(std::lround(p.b)));
    }
    return out;
  };
  const std::vector<std::string> expected = {"100", "001", "010", "001"};
  const Json fit =
      settings({{"resize_enabled", true}, {"resize_width", 400}, {"resize_height", 400}});
  for (const char* name : {"q.png", "q.jp2"}) {
    const std::string file = at(name).string();
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", file}, {"maxSize", 64}});
    ASSERT_TRUE(thumb) << name << ": " << thumb.error();
    Wand small = from_base64(thumb->get<std::string>());
    EXPECT_EQ(size_of(small.get()), (std::pair<std::size_t, std::size_t>{64, 48})) << name;
    EXPECT_EQ(colours(small.get()), expected) << name << " thumbnail";
    Outcome r = testing::call("process_image", {{"inputPath", file}, {"settings", fit}});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)["success"].get<bool>()) << r->dump();
    Wand fitted = fixtures::load((*r)["outputPath"].get<std::string>());
    EXPECT_EQ(size_of(fitted.get()), (std::pair<std::size_t, std::size_t>{400, 300})) << name;
    EXPECT_EQ(colours(fitted.get()), expected) << name << " fit";
  }
}

// A flat 90-megapixel JPEG 2000 of a few hundred bytes: decoded whole,
// OpenJPEG's own buffers alone are more than kBounds.
TEST_F(Bounds, ALargeJpeg2000IsReadAtTheLevelTheCommandNeeds) {
  if (!workers::kKernelMemoryBound) GTEST_SKIP() << fixtures::kNeedsTheDataLimit;
  {
    Wand flat = fixtures::solid(10000, 9000, "#808080");
    MagickSetImageType(flat.get(), GrayscaleType);
    MagickSetImageDepth(flat.get(), 8);
    fixtures::save(flat.get(), at("flat.jp2"), "JP2");
  }
  const std::string file = at("flat.jp2").string();
  const Answer info = invoke_limited(kBounds, "get_image_file_info", {{"filePath", file}});
  EXPECT_NE(info.text.find(R"("width":10000,"height":9000)"), std::string::npos) << info.text;
  const Answer thumb =
      invoke_limited(kBounds, "generate_thumbnail_base64", {{"filePath", file}, {"maxSize", 200}});
  EXPECT_TRUE(thumb.ok) << thumb.text;
}

// Over Debian's width limit, ImageMagick will not even read the header of a
// JPEG 2000 ("unable to decode image file"): the information and a
// thumbnail need a reduced level only, and a full decode is refused naming
// the limit and the policy that set it.
TEST_F(Bounds, AJpeg2000OverTheWidthLimitIsReadAtAReducedLevel) {
  const auto wide = fixtures::make_wide_jp2(at("wide.jp2"), 20000, 2000);
  Outcome info = testing::call("get_image_file_info", {{"filePath", wide.string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["width"], 20000);
  EXPECT_EQ((*info)["height"], 2000);
  Outcome thumb =
      testing::call("generate_thumbnail_base64", {{"filePath", wide.string()}, {"maxSize", 200}});
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(size_of(from_base64(thumb->get<std::string>()).get()),
            (std::pair<std::size_t, std::size_t>{200, 20}));
  if (GetMagickResourceLimit(WidthResource) >= 20000) return;
  Outcome whole =
      testing::call("process_image", {{"inputPath", wide.string()}, {"settings", settings()}});
  ASSERT_TRUE(whole);
  EXPECT_NE((*whole)["errorMessage"].get<std::string>().find(
                "width or height exceeds limit (20000 x 2000 pixels, at most 16000 x 16000, as the "
                "system's ImageMagick policy /etc/ImageMagick-6/policy.xml sets width 16KP)"),
            std::string::npos)
      << whole->dump();
}

// A lossless WebP of one blue colour: five one-symbol prefix codes, so that
// its pixels take no bits at all and any size fits in a few bytes.
std::string solid_webp(std::uint32_t width, std::uint32_t height) {
  std::string bits;
  const auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bits += static_cast<char>((v >> i) & 1);
  };
  put(width - 1, 14), put(height - 1, 14), put(1, 1), put(0, 3);
  put(0, 1), put(0, 1), put(0, 1);  // no transform, colour cache or meta codes
  for (std::uint32_t symbol : {0u, 0u, 255u, 255u, 0u}) {
    put(1, 1), put(0, 1);  // a simple code of one symbol
    if (symbol < 2)
      put(0, 1), put(symbol, 1);
    else
      put(1, 1), put(symbol, 8);
  }
  std::string payload("\x2f", 1);
  for (std::size_t at = 0; at < bits.size(); at += 8) {
    char byte = 0;
    for (std::size_t i = 0; i < 8 && at + i < bits.size(); ++i) byte |= bits[at + i] << i;
    payload += byte;
  }
  payload.append(8 + payload.size() % 2, '\0');
  const auto le32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  const std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(payload.size())) + payload;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

TEST_F(Bounds, EveryReaderMeetsTheLimitsBeforeItDecodes) {
  if (!workers::kKernelMemoryBound) GTEST_SKIP() << fixtures::kNeedsTheDataLimit;
  const auto small = fixtures::write_bytes(at("small.webp"), solid_webp(30, 20));
  Outcome info = testing::call("get_image_file_info", {{"filePath", small.string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["width"], 30);
  // 268 megapixels: over the area limit, and (under Debian's policy) a side.
  const auto big = fixtures::write_bytes(at("big.webp"), solid_webp(16383, 16383));
  for (const auto& e : failures(big))
    EXPECT_NE(e.find("exceeds limit (16383 x 16383 pixels"), std::string::npos) << e;
  const Answer bounded =
      invoke_limited(kBounds, "get_image_file_info", {{"filePath", big.string()}});
  EXPECT_NE(bounded.text.find("exceeds limit (16383 x 16383 pixels"), std::string::npos)
      << bounded.text;
}

// Pages of `size` in `colorspace`, as TIFF.
fs::path tiff_of(const fs::path& path, std::size_t pages, std::size_t size,
                 ColorspaceType colorspace) {
  Wand wand = new_wand();
  for (std::size_t i = 0; i < pages; ++i) {
    Wand page = fixtures::solid(size, size, "red");
    MagickTransformImageColorspace(page.get(), colorspace);
    MagickAddImage(wand.get(), page.get());
  }
  const std::string target = "TIFF:" + path.string();
  EXPECT_EQ(MagickWriteImages(wand.get(), target.c_str(), MagickTrue), MagickTrue);
  return path;
}

// Fit resizes every frame: a small file of many pages must not make work
// and memory grow past what the pixel cache holds, disk included. Each new
// pixel is counted as the cache keeps it: 8 bytes, 10 with CMYK's black.
TEST_F(Bounds, AResizeThatCannotFitEvenOnDiskFailsAtOnce) {
  struct Case {
    const char* name;
    ColorspaceType colorspace;
    const char* need;
  };
  const Case cases[] = {{"rgb.tif", sRGBColorspace, "1377 MiB"},
                        {"cmyk.tif", CMYKColorspace, "1721 MiB"}};
  // Into TIFF, which keeps every page.
  const Json fit = settings({{"resize_enabled", true},
                             {"resize_width", 800},
                             {"resize_height", 600},
                             {"output_format", "tiff"}});
  for (const auto& c : cases) {
    const auto tiff = tiff_of(at(c.name), 501, 8, c.colorspace);
    Outcome r = testing::call("process_image", {{"inputPath", tiff.string()}, {"settings", fit}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["errorMessage"],
              std::string("Failed to resize image: cache resources exhausted: 501 frames of 600 x "
                          "600 pixels need ") +
                  c.need + ", more than the pixel cache's memory and disk limits leave (1280 MiB)")
        << c.name;
  }
}

// Fill keeps the middle of the image in the box's shape before it scales: a
// strip filled into a box of the other shape scales a few pixels, not a
// cover of the box hundreds of times its size, and the check counts the box.
TEST_F(Bounds, AFillScalesOnlyWhatItKeeps) {
  const auto tall = fixtures::make_image(at("tall.png"), 2, 1000, "PNG");
  const auto wide = fixtures::make_image(at("wide.png"), 2000, 1, "PNG");
  const auto drawn = fixtures::write_bytes(
      at("wide.svg"), R"(<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="1">)"
                      R"(<rect width="100%" height="100%" fill="teal"/></svg>)");
  const auto fill = [&](std::uint32_t w, std::uint32_t h) {
    return settings({{"resize_enabled", true},
                     {"resize_mode", "fill"},
                     {"resize_width", w},
                     {"resize_height", h}});
  };
  const std::pair<fs::path, std::pair<std::uint32_t, std::uint32_t>> strips[] = {
      {tall, {1000, 10}}, {wide, {100, 100}}, {drawn, {100, 100}}};
  for (const auto& [strip, box] : strips) {
    Outcome r = testing::call("process_image", {{"inputPath", strip.string()},
                                                {"settings", fill(box.first, box.second)}});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)["success"].get<bool>()) << r->dump();
    EXPECT_EQ(fixtures::size_of((*r)["outputPath"].get<std::string>()),
              (std::pair<std::size_t, std::size_t>{box.first, box.second}));
  }
  Outcome r = testing::call("process_image",
                            {{"inputPath", tall.string()}, {"settings", fill(15000, 15000)}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["errorMessage"],
            "Failed to resize image: Failed to resize image: cache resources exhausted: 1 frame of "
            "15000 x 15000 pixels need 1717 MiB, more than the pixel cache's memory and disk "
            "limits leave (1280 MiB)");
}

// 24 megapixels stretched to 49 take more than memory and map hold: the
// rest goes to the disk cache, slowly, and the image is written.
TEST_F(Bounds, AResizeThatFitsWithTheDiskCacheGoesAhead) {
  {
    Wand photo = fixtures::gradient(6000, 4000);
    fixtures::save(photo.get(), at("photo.jpg"), "JPEG");
  }
  const Json stretch = settings({{"resize_enabled", true},
                                 {"resize_mode", "stretch"},
                                 {"resize_width", 7000},
                                 {"resize_height", 7000},
                                 {"output_format", "jpg"}});
  Outcome r = testing::call("process_image",
                            {{"inputPath", at("photo.jpg").string()}, {"settings", stretch}});
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)["success"].get<bool>()) << r->dump();
  Wand written = new_wand();
  ASSERT_EQ(MagickPingImage(written.get(), (*r)["outputPath"].get<std::string>().c_str()),
            MagickTrue);
  EXPECT_EQ(MagickGetImageWidth(written.get()), 7000u);
  EXPECT_EQ(MagickGetImageHeight(written.get()), 7000u);
}

// `frames` frames of one white pixel, written by hand: an encoder takes
// minutes over thousands of frames.
std::string gif_frames(std::size_t frames) {
  std::string out("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  // One descriptor and the LZW codes clear, 1, end at two bits each.
  const std::string frame("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00", 15);
  for (std::size_t i = 0; i < frames; ++i) out += frame;
  return out + ";";
}

std::string tiff_pages(std::size_t pages) {
  const auto le16 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8)}; };
  const auto le32 = [&](std::uint32_t v) { return le16(v) + le16(v >> 16); };
  constexpr std::uint32_t kPage = 2 + 8 * 12 + 4 + 2;  // the directory, its pixel, a pad byte
  std::string out = "II" + le16(42) + le32(8);
  for (std::size_t i = 0; i < pages; ++i) {
    const auto at = static_cast<std::uint32_t>(out.size());
    out += le16(8);
    const auto tag = [&](std::uint16_t id, std::uint16_t type, std::uint32_t value) {
      out += le16(id) + le16(type) + le32(1) + (type == 3 ? le16(value) + le16(0) : le32(value));
    };
    tag(256, 3, 1), tag(257, 3, 1), tag(258, 3, 8), tag(259, 3, 1), tag(262, 3, 1);
    tag(273, 4, at + kPage - 2), tag(278, 3, 1), tag(279, 4, 1);
    out += le32(i + 1 < pages ? at + kPage : 0);
    out += std::string("\xff\x00", 2);
  }
  return out;
}

TEST_F(Bounds, FrameAndCacheLimitsAreMetExactlyAndNamed) {
  struct Case {
    const char* name;
    std::string bytes, cause;  // no cause: read
  };
  const std::vector<Case> cases = {
      {"5000.gif", gif_frames(5000), ""},
      {"5000.tif", tiff_pages(5000), ""},
      {"5001.gif", gif_frames(5001), "frame count exceeds limit (more than 5000 frames)"},
      {"5001.tif", tiff_pages(5001), "frame count exceeds limit (5001 frames, at most 5000)"},
  };
  for (const auto& c : cases) {
    const auto file = fixtures::write_bytes(at(c.name), c.bytes);
    Outcome info = testing::call("get_image_file_info", {{"filePath", file.string()}});
    if (c.cause.empty()) {
      EXPECT_TRUE(info) << c.name << ": " << info.error();
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_NE(info.error().find(c.cause), std::string::npos) << info.error();
    }
  }
  // Frames that together fill the pixel cache: named from the header. The
  // information holds the first frame alone; a processing run holds every
  // frame it writes and the canvas it draws on.
  const auto gif = fixtures::make_frames(
      at("full.gif"), "GIF", std::vector<std::pair<std::size_t, std::size_t>>(10, {200, 200}));
  for (auto type : {MemoryResource, MapResource, DiskResource})
    MagickSetResourceLimit(type, 1 << 20);
  // In this process, whose limits the test has lowered, not in a worker.
  auto first = here::file_info(gif.string());
  auto s = read_record<ProcessingSettings>(settings());
  ASSERT_TRUE(s);
  s->output_format = "gif";
  auto full = process_single_image(gif.string(), *s, 0);
  MagickSetResourceLimit(MemoryResource, kPixelMemoryLimit);
  MagickSetResourceLimit(MapResource, kPixelMapLimit);
  MagickSetResourceLimit(DiskResource, kPixelDiskLimit);
  EXPECT_TRUE(first) << first.error();
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("cache resources exhausted: 10 frames of 440000 pixels in all need 5 "
                              "MiB, more than the pixel cache's memory, map and disk limits hold"),
            std::string::npos)
      << full.error();
}

// One GIF frame of `width` x `height` on a screen of `screen`, with two
// bytes of image data.
std::string gif_frame(std::uint16_t width, std::uint16_t height, std::uint16_t screen) {
  const auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  return "GIF89a" + le16(screen) + le16(screen) + std::string(3, '\0') + ',' + le16(0) + le16(0) +
         le16(width) + le16(height) + '\0' + std::string("\x02\x02\x44\x01\x00;", 6);
}

// A small JPEG 2000 file (JP2 box format or a bare J2K codestream) whose
// headers claim `width` x `height` in one tile.
std::string jpeg2000_claiming(const fs::path& file, const char* format, std::uint32_t width,
                              std::uint32_t height) {
  Wand wand = fixtures::solid(64, 64, "gray");
  fixtures::save(wand.get(), file, format);
  std::string bytes = fixtures::read_bytes(file);
  const auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  if (const auto ihdr = bytes.find("ihdr"); ihdr != std::string::npos)
    put_be32(ihdr + 4, height), put_be32(ihdr + 8, width);
  const auto siz = bytes.find("\xff\x51");
  EXPECT_NE(siz, std::string::npos);
  put_be32(siz + 6, width), put_be32(siz + 10, height);   // the image
  put_be32(siz + 22, width), put_be32(siz + 26, height);  // its one tile
  return bytes;
}

// ImageMagick 6 fails such files with "memory allocation failed" (GIF, for
// every frame size and frame count alike) or "unable to decode image file"
// (JPEG 2000): the cause is read from the header. A full read, as a
// processing run without resize makes it.
TEST_F(Bounds, AFullReadOverALimitNamesTheLimit) {
  struct Case {
    const char* name;
    std::string bytes, cause;
  };
  const std::vector<Case> cases = {
      {"screen.gif", gif_frame(65535, 65535, 65535), "exceeds limit (65535 x 65535 pixels"},
      {"frame.gif", gif_frame(20000, 20000, 16), "exceeds limit (20000 x 20000 pixels"},
      {"6000.gif", gif_frames(6000), "frame count exceeds limit (more than 5000 frames)"},
      {"wide.jp2", jpeg2000_claiming(at("wide.jp2"), "JP2", 70000, 64),
       "width or height exceeds limit (70000 x 64 pixels"},
      {"tall.j2k", jpeg2000_claiming(at("tall.j2k"), "J2K", 64, 70000),
       "width or height exceeds limit (64 x 70000 pixels"},
  };
  for (const auto& c : cases) {
    const std::string p = fixtures::write_bytes(at(c.name), c.bytes).string();
    Outcome run = testing::call("process_image", {{"inputPath", p}, {"settings", settings()}});
    ASSERT_TRUE(run);
    Outcome preview =
        testing::call("generate_preview_image", {{"filePath", p}, {"settings", settings()}});
    ASSERT_FALSE(preview) << c.name;
    for (const std::string& e : {(*run)["errorMessage"].get<std::string>(), preview.error()})
      EXPECT_NE(e.find(c.cause), std::string::npos) << c.name << ": " << e;
  }
}

// A limit given in the environment holds where it is stricter than the
// program's, as for ImageMagick's own tools, and the cause names it.
TEST_F(Bounds, AStricterLimitInTheEnvironmentHoldsAndIsNamed) {
  const auto big = fixtures::write_bytes(
      at("big.png"), fixtures::png_bytes(11000, 11000, 1, fixtures::zlib_rows(1375, 11000)));
  const Json args = {{"filePath", big.string()}, {"maxSize", 64}};
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"MAGICK_WIDTH_LIMIT=5000",
       {"width or height exceeds limit (11000 x 11000 pixels, at most 5000 x ",
        ", as the environment sets MAGICK_WIDTH_LIMIT=5000) `" + big.string() + "'"}},
  };
  for (const auto& [variable, parts] : cases) {
    const Answer thumb = invoke_limited({}, "generate_thumbnail_base64", args, variable);
    EXPECT_FALSE(thumb.ok) << variable;
    for (const auto& part : parts)
      EXPECT_NE(thumb.text.find(part), std::string::npos) << thumb.text;
  }
}

// ImageMagick's area limit refuses nothing: a larger image keeps its pixel
// cache on disk, as ImageMagick's own tools do with the same variable, so a
// disk limit too small for it fails. A value that names no figure is ignored,
// where ImageMagick would take it for 0.
TEST_F(Bounds, TheAreaLimitInTheEnvironmentMovesThePixelCacheToDisk) {
  const auto small = fixtures::make_image(at("small.jpg"), 750, 500, "JPEG");
  fixtures::save(fixtures::gradient(6000, 4000).get(), at("photo.jpg"), "JPEG");
  const Json thumb = {{"filePath", small.string()}, {"maxSize", 256}};
  const Json run = {{"inputPath", at("photo.jpg").string()},
                    {"settings", settings({{"output_format", "jpg"}})}};
  struct Case {
    const char* environment;
    const char* command;
    const Json& args;
    std::string failure;  // none: made
  };
  const Case cases[] = {
      {"MAGICK_AREA_LIMIT=abc", "generate_thumbnail_base64", thumb, ""},
      {"MAGICK_WIDTH_LIMIT=abc", "generate_thumbnail_base64", thumb, ""},
      {"MAGICK_AREA_LIMIT=10MP", "process_image", run, ""},
      {"MAGICK_AREA_LIMIT=10MP MAGICK_DISK_LIMIT=1MiB", "process_image", run,
       "cache resources exhausted"},
  };
  for (const auto& c : cases) {
    const Answer answer = invoke_limited({}, c.command, c.args, c.environment);
    ASSERT_TRUE(answer.ok) << c.environment << ": " << answer.text;
    if (std::string(c.command) == "process_image") {
      if (c.failure.empty())
        EXPECT_NE(answer.text.find(R"("success":true)"), std::string::npos) << answer.text;
      else
        EXPECT_NE(answer.text.find(c.failure), std::string::npos) << answer.text;
      continue;
    }
    const std::string line = answer.text.substr(0, answer.text.find('\n'));
    const Wand made = fixtures::from_base64(Json::parse(line).get<std::string>());
    EXPECT_EQ(MagickGetImageWidth(made.get()), 256u) << c.environment;
  }
  EXPECT_EQ(fixtures::size_of(at("out") / "photo.jpg"),
            (std::pair<std::size_t, std::size_t>{6000, 4000}));
}

// ImageMagick's pseudo-formats reached by a file's extension: those that
// draw from the name read nothing of the file (CAPTION drew the path's own
// words), and the others name themselves instead of "`'".
TEST_F(Bounds, PseudoFormatsByExtensionAreRefusedByName) {
  struct Case {
    const char* name;
    std::string bytes, cause;
  };
  const std::string drawn = "' is not an image file format: ImageMagick draws it from the name";
  const std::vector<Case> cases = {
      {"hello.caption", "hello\n", "`CAPTION" + drawn},
      {"x.label", "hello\n", "`LABEL" + drawn},
      {"x.gradient", "red-blue", "`GRADIENT" + drawn},
      {"x.hald", "8", "`HALD" + drawn},
      {"x.histogram", "hello\n", "no decode delegate for this image format `HISTOGRAM'"},
      {"x.msl", "<image/>", "not allowed by the security policy `MSL'"},
  };
  for (const auto& c : cases)
    for (const auto& e : failures(fixtures::write_bytes(at(c.name), c.bytes))) {
      ASSERT_FALSE(e.empty()) << c.name;
      EXPECT_NE(e.find(c.cause), std::string::npos) << c.name << ": " << e;
    }
  // The extension does not decide a file that ImageMagick knows by its content.
  fixtures::make_image(at("photo.gradient"), 8, 6, "PNG");
  Outcome png = testing::call("get_image_file_info", {{"filePath", at("photo.gradient").string()}});
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ((*png)["format"], "png");
}

TEST_F(Bounds, CutOrDamagedFilesFailWithTheDecodersCause) {
  {
    Wand wand = fixtures::gradient(300, 200);
    MagickAddNoiseImage(wand.get(), GaussianNoise);
    fixtures::save(wand.get(), at("whole.png"), "PNG");
    fixtures::save(wand.get(), at("whole.heic"), "HEIC");
    fixtures::save(wand.get(), at("whole.avif"), "AVIF");
  }
  const std::string bytes = fixtures::read_bytes(at("whole.png"));
  std::string crc = bytes, zlib = bytes;
  crc[29] ^= 0x55;  // the IHDR chunk's CRC
  const std::size_t idat = bytes.find("IDAT");
  for (std::size_t i = idat + 20; i < idat + 60; ++i) zlib[i] ^= 0x5a;
  const auto cut = [&](const char* name) {
    const std::string whole = fixtures::read_bytes(at(name));
    return whole.substr(0, whole.size() / 2);
  };
  struct Case {
    const char* name;
    std::string bytes, cause;
  };
  const std::vector<Case> cases = {
      {"cut.png", bytes.substr(0, bytes.size() / 2), "PNG: "},
      {"crc.png", crc, "PNG: IHDR: CRC error"},
      {"zlib.png", zlib, "PNG: IDAT: "},
      {"cut.heic", cut("whole.heic"), "HEIF: "},
      {"cut.avif", cut("whole.avif"), "HEIF: "},
  };
  for (const auto& c : cases)
    for (const auto& e : failures(fixtures::write_bytes(at(c.name), c.bytes))) {
      ASSERT_FALSE(e.empty()) << c.name;
      EXPECT_NE(e.find(c.cause), std::string::npos) << c.name << ": " << e;
      EXPECT_EQ(e.find("gave no reason"), std::string::npos) << c.name << ": " << e;
    }
}

TEST_F(Bounds, PixelCacheFilesLiveInAFolderOfThisProcess) {
  const auto folder = pixel_cache_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), pixel_cache_root());
  const auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(*folder))
      n += e.path().filename().string().starts_with("magick-");
    return n;
  };
  // Without memory or map, a pixel cache goes to a file on disk.
  MagickSetResourceLimit(MemoryResource, 0);
  MagickSetResourceLimit(MapResource, 0);
  {
    Wand on_disk = fixtures::solid(64, 64, "red");
    EXPECT_EQ(files(), 1u);
  }
  MagickSetResourceLimit(MemoryResource, kPixelMemoryLimit);
  MagickSetResourceLimit(MapResource, kPixelMapLimit);
  EXPECT_EQ(files(), 0u);
}

// A process that is killed leaves its files; the next one to start removes
// them, and never those of a process still running.
TEST_F(Bounds, AStartRemovesThePixelCachesOfEndedProcessesOnly) {
  const fs::path root = at("cache") / "com.tessaron.velto" / "pixel-cache";
  struct Child {
    pid_t pid;
    int input;
  };
  // velto-invoke in line mode, waiting on its input.
  const auto start = [&] {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[1]);
      setenv("XDG_CACHE_HOME", at("cache").c_str(), 1);
      execl(VELTO_INVOKE_PATH, VELTO_INVOKE_PATH, nullptr);
      _exit(127);
    }
    close(fds[0]);
    return Child{pid, fds[1]};
  };
  const auto folder_of = [&](pid_t pid) -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
      if (e.path().filename().string().starts_with(std::to_string(pid) + "-")) return e.path();
    return std::nullopt;
  };
  const auto wait_for_folder = [&](pid_t pid) {
    while (!folder_of(pid)) usleep(10'000);
    return *folder_of(pid);
  };
  const Child running = start(), killed = start();
  const fs::path kept = wait_for_folder(running.pid), left = wait_for_folder(killed.pid);
  fixtures::write_bytes(left / "magick-left-behind", std::string(4096, 'x'));
  kill(killed.pid, SIGKILL);
  waitpid(killed.pid, nullptr, 0);
  close(killed.input);
  EXPECT_TRUE(fs::exists(left / "magick-left-behind"));

  const std::string next = "XDG_CACHE_HOME='" + at("cache").string() + "' '" + VELTO_INVOKE_PATH +
                           "' get_platform_info '{}' >/dev/null";
  EXPECT_EQ(std::system(next.c_str()), 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  close(running.input);  // its input ends: it exits and takes its folder along
  waitpid(running.pid, nullptr, 0);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace velto::image
