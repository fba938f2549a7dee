// Metadata from files that other programs wrote (exiftool, libvips,
// heif-enc, the program's own HEIC and AVIF), into every output format, the
// thumbnail and the preview, read back by exiftool and libvips.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdio>

#include "image_fixtures.h"
#include "image_processing/colour.h"
#include "image_processing/image_processing.h"
#include "image_processing/metadata.h"
#include "test_support.h"

namespace velto::image {
namespace {

namespace fs = std::filesystem;
using fixtures::settings;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Every tag exiftool finds, duplicates included, by group and name, numbers
// as numbers.
Json tags_of(const fs::path& path) {
  return Json::parse(run("exiftool -j -a -n -G1 " + quoted(path))).at(0);
}

// A photo as a camera and an editor leave it: camera, date taken, place,
// a description, a comment and XMP.
fs::path camera_jpeg(const fs::path& path) {
  run("convert -size 320x200 xc:'#d04010' -fill '#2050c0' -draw 'rectangle 160,0 320,200' " +
      quoted(path));
  run("exiftool -q -overwrite_original -IFD0:Make=Velto -IFD0:Model=TestCam "
      "'-ExifIFD:DateTimeOriginal=2024:05:06 07:08:09' -GPS:GPSLatitude=48.85 "
      "-GPS:GPSLatitudeRef=N -GPS:GPSLongitude=2.35 -GPS:GPSLongitudeRef=E "
      "-IFD0:ImageDescription=home '-Comment=secret comment' '-XMP-dc:Creator=Ann Example' "
      "-XMP-exif:ExifImageWidth=4032 -XMP-exif:ExifImageHeight=3024 "
      "-ExifIFD:ExifImageWidth=4032 -ExifIFD:ExifImageHeight=3024 -IPTC:Keywords=harbour " +
      quoted(path));
  return path;
}

// `jpeg` with the APP segment `marker` holding `payload` put after its
// JFIF segment, as a camera or editor writes it.
std::string with_segment(std::string jpeg, unsigned char marker, std::string_view payload) {
  std::size_t at = 2;
  if (jpeg.size() > 6 && static_cast<unsigned char>(jpeg[3]) == 0xe0)
    at += 2 + (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]));
  const std::size_t length = payload.size() + 2;
  std::string segment{'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                      static_cast<char>(length & 0xff)};
  jpeg.insert(at, segment.append(payload));
  return jpeg;
}

std::string icc_segment(std::string_view icc) {
  return std::string("ICC_PROFILE\0\1\1", 14).append(icc);
}

fs::path plain_jpeg(const fs::path& path) {
  run("convert -size 320x200 xc:'#d04010' -fill '#2050c0' -draw 'rectangle 160,0 320,200' " +
      quoted(path));
  return path;
}

fs::path jpeg_with(const fs::path& path, unsigned char marker, std::string_view payload) {
  const std::string jpeg = fixtures::read_bytes(plain_jpeg(path));
  return fixtures::write_bytes(path, with_segment(jpeg, marker, payload));
}

bool has(const Json& tags, const char* key) { return tags.contains(key); }

class MetadataSources : public fixtures::ProcessingTest {
 public:
  fs::path into(const fs::path& input, const char* format,
                std::initializer_list<std::pair<const char*, Json>> more = {}) {
    Json s = settings(out(), {{"output_format", format}, {"overwrite_existing", true}});
    for (const auto& [key, value] : more) s[key] = value;
    return process(input, s);
  }
};

struct Source {
  const char* name;
  std::function<fs::path(MetadataSources&, const fs::path& camera)> make;
};

const std::vector<Source>& exif_sources() {
  static const std::vector<Source> all = {
      {"JPEG by exiftool", [](MetadataSources&, const fs::path& camera) { return camera; }},
      {"HEIC by the program",
       [](MetadataSources& t, const fs::path& camera) { return t.into(camera, "heic"); }},
      {"AVIF by the program",
       [](MetadataSources& t, const fs::path& camera) { return t.into(camera, "avif"); }},
      {"HEIC by libvips (EXIF named)",
       [](MetadataSources&, const fs::path& camera) {
         const fs::path heic = camera.parent_path() / "vips.heic";
         run("vips copy " + quoted(camera) + " " + quoted(heic));
         return heic;
       }},
      {"AVIF by heif-enc (EXIF bare)",
       [](MetadataSources&, const fs::path& camera) {
         const fs::path avif = camera.parent_path() / "enc.avif";
         run("heif-enc -q -A -o " + quoted(avif) + " " + quoted(camera));
         return avif;
       }},
      {"PNG by exiftool (eXIf, iTXt XMP)",
       [](MetadataSources&, const fs::path& camera) {
         const fs::path png = camera.parent_path() / "tool.png";
         run("convert " + quoted(camera) + " -strip " + quoted(png));
         run("exiftool -q -overwrite_original -tagsFromFile " + quoted(camera) +
             " '-EXIF:all' '-XMP:all' " + quoted(png));
         return png;
       }},
  };
  return all;
}

// The chunk types of a PNG file, in order, with a text chunk's keyword.
std::vector<std::string> png_chunks(std::string_view png) {
  std::vector<std::string> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto byte = [&](std::size_t i) {
      return std::size_t{static_cast<unsigned char>(png[i])};
    };
    const std::size_t length =
        byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    std::string type(png.substr(at + 4, 4));
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      const std::string_view data = png.substr(at + 8, length);
      type += " " + std::string(data.substr(0, data.find('\0')));
    }
    chunks.push_back(type);
    at += 12 + length;
  }
  return chunks;
}

// The camera, date and place, and the XMP where `xmp` says the source's
// reader gives it, as exiftool reads them without a warning.
void expect_exif(const fs::path& written, bool xmp, const std::string& what) {
  const Json tags = tags_of(written);
  EXPECT_EQ(tags.value("IFD0:Make", ""), "Velto") << what;
  EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:09") << what;
  EXPECT_NEAR(tags.value("GPS:GPSLatitude", 0.0), 48.85, 1e-6) << what;
  if (xmp) {
    EXPECT_EQ(tags.value("XMP-dc:Creator", ""), "Ann Example") << what;
  }
  EXPECT_FALSE(has(tags, "ExifTool:Warning")) << what << ": " << tags.value("ExifTool:Warning", "");
}

// A PNG output holds its EXIF block and XMP in the standard chunks, each
// once and before the image data, where libvips reads them.
void expect_standard_png(const fs::path& written, const std::string& what) {
  const auto chunks = png_chunks(fixtures::read_bytes(written));
  const auto at = [&](const std::string& type) {
    return std::ranges::find(chunks, type) - chunks.begin();
  };
  EXPECT_EQ(std::ranges::count(chunks, "eXIf"), 1) << what;
  EXPECT_EQ(std::ranges::count(chunks, "iTXt XML:com.adobe.xmp"), 1) << what;
  EXPECT_LT(at("eXIf"), at("IDAT")) << what;
  EXPECT_LT(at("iTXt XML:com.adobe.xmp"), at("IDAT")) << what;
  EXPECT_EQ(std::ranges::count(chunks, "zTXt Raw profile type xmp"), 0) << what;
  // ImageMagick's copies of the source's EXIF tags as text, stale after a resize.
  EXPECT_FALSE(std::ranges::any_of(chunks, [](const std::string& c) {
    return c.starts_with("tEXt exif:");
  })) << what;
  EXPECT_NE(run("vipsheader -f exif-ifd0-Make " + quoted(written)).find("Velto"), std::string::npos)
      << what;
  EXPECT_NE(run("vipsheader -f xmp-data " + quoted(written)), "") << what;
}

constexpr const char* kOutputs[] = {"jpg", "png", "tiff", "webp", "heic", "avif"};

// XMP of HEIC and AVIF sources comes through libheif's metadata blocks,
// which ImageMagick 6's reader leaves unread: checked in the test below.
bool xmp_read_from(const Source& source) {
  const std::string name = source.name;
  return !name.starts_with("HEIC") && !name.starts_with("AVIF");
}

TEST_F(MetadataSources, ExifOfEverySourceReachesEveryOutput) {
  const fs::path camera = camera_jpeg(in("camera.jpg"));
  for (const Source& source : exif_sources()) {
    const fs::path input = source.make(*this, camera);
    for (const char* format : kOutputs) {
      const std::string what = std::string(source.name) + " into " + format;
      const fs::path written = into(input, format);
      expect_exif(written, xmp_read_from(source), what);
      if (format == std::string("png") && xmp_read_from(source)) expect_standard_png(written, what);
    }
    // A MIFF keeps the block as ImageMagick's readers give it, so that the
    // file made into a JPEG has it where viewers look.
    const fs::path miff = into(input, "miff");
    fs::rename(miff, in("again.miff"));
    expect_exif(into(in("again.miff"), "jpg"), xmp_read_from(source),
                std::string(source.name) + " through MIFF");
    // Remove EXIF removes every form.
    for (const char* format : {"jpg", "png", "webp"}) {
      const Json tags = tags_of(into(input, format, {{"remove_exif", true}}));
      const std::string what = std::string(source.name) + " into " + format + ", EXIF removed";
      for (const char* key : {"IFD0:Make", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitude",
                              "XMP-dc:Creator", "PNG:Make"})
        EXPECT_FALSE(has(tags, key)) << what << ": " << key;
    }
  }
}

// Every form in which readers hand over an EXIF block gives its TIFF
// structure, described for the output; what holds none gives nothing.
TEST(ExifForms, EveryFormGivesTheTiffStructure) {
  const std::string tiff = fixtures::exif_orientation(6).substr(6);
  const std::string name("Exif\0\0", 6);
  struct Case {
    const char* form;
    std::string block;
    bool found;
  };
  const Case cases[] = {
      {"named, as a JPEG holds it", name + tiff, true},
      {"bare, as libheif and PNG hold it", tiff, true},
      {"HEIF's offset header before it", std::string(4, '\0') + tiff, true},
      {"HEIF's offset header before the name", std::string("\0\0\0\6", 4) + name + tiff, true},
      {"random bytes", fixtures::noise(200), false},
      {"a damaged TIFF header", name + "MM\xf5*" + tiff.substr(4), false},
      {"the name alone", name, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exif_tiff(c.block) == tiff, c.found) << c.form;
    const std::string described = exif_describing(c.block, 40, 30);
    EXPECT_EQ(!described.empty(), c.found) << c.form;
    if (c.found) {
      EXPECT_EQ(fixtures::orientation_tag(described), 1u) << c.form;
    }
  }
}

// Enable when HEIC and AVIF are read through libheif, whose metadata blocks
// hold their XMP: ImageMagick 6's reader leaves it in the file.
TEST_F(MetadataSources, DISABLED_XmpOfHeifSourcesReachesEveryOutput) {
  const fs::path camera = camera_jpeg(in("camera.jpg"));
  for (const Source& source : exif_sources()) {
    if (xmp_read_from(source)) continue;
    const fs::path input = source.make(*this, camera);
    for (const char* format : kOutputs) {
      const std::string what = std::string(source.name) + " into " + format;
      const fs::path written = into(input, format);
      expect_exif(written, true, what);
      if (format == std::string("png")) expect_standard_png(written, what);
    }
  }
}

// The XMP copy of the pixel size describes the output after a fit, as the
// EXIF one does; a JPEG comment into TIFF leaves the EXIF description as it
// was; IPTC goes into a TIFF once.
TEST_F(MetadataSources, XmpSizeDescriptionAndIptcDescribeTheOutput) {
  const fs::path camera = camera_jpeg(in("camera.jpg"));
  for (const char* format : kOutputs) {
    const fs::path written = into(
        camera, format, {{"resize_enabled", true}, {"resize_width", 150}, {"resize_height", 150}});
    const Json tags = tags_of(written);
    const auto [width, height] = fixtures::size_of(written);
    EXPECT_EQ(tags.value("XMP-exif:ExifImageWidth", 0), static_cast<int>(width)) << format;
    EXPECT_EQ(tags.value("XMP-exif:ExifImageHeight", 0), static_cast<int>(height)) << format;
    EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), static_cast<int>(width)) << format;
  }
  const Json tiff = tags_of(into(camera, "tiff"));
  EXPECT_EQ(tiff.value("IFD0:ImageDescription", ""), "home");
  EXPECT_EQ(tiff.value("IPTC:Keywords", ""), "harbour");
  EXPECT_FALSE(has(tiff, "IPTC2:Keywords"));
}

// A GIF animation's comment goes into the output once, not into every frame.
TEST_F(MetadataSources, AGifCommentIsWrittenOnce) {
  run("convert -comment 'a comment' -delay 10 -size 32x32 xc:red xc:blue xc:lime " +
      quoted(in("three.gif")));
  const fs::path output = into(in("three.gif"), "gif");
  const std::string written = fixtures::read_bytes(output);
  std::size_t comments = 0;
  for (std::size_t at = written.find("\x21\xfe"); at != std::string::npos;
       at = written.find("\x21\xfe", at + 2))
    ++comments;
  EXPECT_EQ(comments, 1u);
  EXPECT_EQ(tags_of(output).value("File:Comment", ""), "a comment");
}

// A file outside the image, which an XML entity could name.
constexpr std::string_view kSecret = "velto-secret-5517";

std::string doctype_xmp(const fs::path& secret) {
  return "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
         R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file://)" + secret.string() +
         R"(">]><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
         R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description )"
         R"(rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:format>&e;</dc:format>)"
         R"(</rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// An EXIF block with a thumbnail whose TIFF header is damaged (its magic
// number): exiv2 refuses it, exiftool still finds the thumbnail.
std::string damaged_exif_with_thumbnail(const fs::path& dir) {
  const fs::path photo = plain_jpeg(dir / "thumbed.jpg");
  run("convert -size 160x120 xc:yellow " + quoted(dir / "thumb.jpg"));
  run("exiftool -q -overwrite_original -IFD0:Make=Velto '-ThumbnailImage<=" +
      (dir / "thumb.jpg").string() + "' " + quoted(photo));
  std::string tiff = run("exiftool -b -EXIF " + quoted(photo));
  EXPECT_GT(tiff.size(), 600u);
  if (tiff.size() > 2) tiff[2] = '\xf5';
  return "Exif" + std::string(2, '\0') + tiff;
}

// Blocks that exiv2 cannot parse are left out of every output: the file is
// written, and nothing of the block (a thumbnail of the unedited source, a
// file an entity names, the block's bytes) is in it.
TEST_F(MetadataSources, UnparseableBlocksAreLeftOut) {
  fixtures::write_bytes(in("secret.txt"), kSecret);
  const std::string noise = fixtures::noise(600);
  struct Case {
    const char* name;
    fs::path input;
    std::string forbidden;
  };
  const Case cases[] = {
      {"random bytes as EXIF",
       jpeg_with(in("noise.jpg"), 0xe1, "Exif" + std::string(2, '\0') + noise),
       noise.substr(100, 64)},
      {"XMP with a DOCTYPE", jpeg_with(in("doctype.jpg"), 0xe1, doctype_xmp(in("secret.txt"))),
       "DOCTYPE"},
      {"damaged EXIF with a thumbnail",
       jpeg_with(in("damaged.jpg"), 0xe1, damaged_exif_with_thumbnail(dir())), "Velto"},
  };
  ASSERT_TRUE(has(tags_of(cases[2].input), "IFD1:ThumbnailLength"));
  for (const Case& c : cases) {
    for (const char* format : {"jpg", "png", "tiff", "webp", "heic", "avif", "miff"}) {
      const std::string what = std::string(c.name) + " into " + format;
      const fs::path written = into(c.input, format);
      const std::string bytes = fixtures::read_bytes(written);
      EXPECT_GT(bytes.size(), 0u) << what;
      EXPECT_EQ(bytes.find(kSecret), std::string::npos) << what;
      EXPECT_EQ(bytes.find(c.forbidden), std::string::npos) << what;
      if (format != std::string("miff")) {
        const Json tags = tags_of(written);
        EXPECT_FALSE(has(tags, "IFD1:ThumbnailLength")) << what;
        EXPECT_FALSE(has(tags, "IFD1:ThumbnailImage")) << what;
      }
    }
    Outcome preview = testing::call(
        "generate_preview_image", {{"filePath", c.input.string()}, {"settings", settings(out())}});
    ASSERT_TRUE(preview) << c.name << ": " << preview.error();
    const std::string text = preview->get<std::string>();
    const std::string bytes =
        fixtures::base64_bytes(std::string_view(text).substr(text.find(',') + 1));
    EXPECT_EQ(bytes.find(c.forbidden), std::string::npos) << c.name << " preview";
  }
}

// The mean HSV saturation of the pixels of a picture as a viewer shows it:
// through the profile it carries, else as sRGB.
double saturation(MagickWand* wand) {
  if (MagickGetImageColorspace(wand) != sRGBColorspace)
    MagickTransformImageColorspace(wand, sRGBColorspace);
  std::size_t length = 0;
  if (unsigned char* icc = MagickGetImageProfile(wand, "icc", &length)) {
    MagickRelinquishMemory(icc);
    const std::string& srgb = srgb_profile();
    EXPECT_EQ(MagickProfileImage(wand, "icc", srgb.data(), srgb.size()), MagickTrue);
  }
  const std::size_t w = MagickGetImageWidth(wand), h = MagickGetImageHeight(wand);
  std::vector<float> rgb(w * h * 3);
  MagickExportImagePixels(wand, 0, 0, w, h, "RGB", FloatPixel, rgb.data());
  double sum = 0;
  for (std::size_t i = 0; i < w * h; ++i) {
    const float* p = &rgb[3 * i];
    const float high = std::max({p[0], p[1], p[2]}), low = std::min({p[0], p[1], p[2]});
    sum += high > 0 ? (high - low) / high : 0;
  }
  return sum / static_cast<double>(w * h);
}

double saturation_of(std::string_view bytes) {
  Wand wand = new_wand();
  EXPECT_EQ(MagickReadImageBlob(wand.get(), bytes.data(), bytes.size()), MagickTrue);
  return saturation(wand.get());
}

std::string ghostscript_profile(const char* name) {
  return fixtures::read_bytes(fs::path("/usr/share/color/icc/ghostscript") / name);
}

// An sRGB profile whose header names another colour space, and one whose
// first tag lies past the end of the profile.
std::string wrong_space_profile() {
  std::string icc = srgb_profile();
  icc.replace(16, 4, "GRAY");
  return icc;
}

std::string tag_out_of_range_profile() {
  std::string icc = srgb_profile();
  // The tag table follows the 128-byte header: its count, then for each
  // tag its signature, offset and size.
  for (std::size_t tag = 0; tag < 3; ++tag)
    icc.replace(128 + 4 + 12 * tag + 4, 4, std::string("\x7f\xff\xff\x00", 4));
  return icc;
}

// A profile that lcms cannot use or that does not describe the pixels is
// dropped, and the picture is taken as sRGB, as a viewer takes a file
// without one: the file is written in every format, and the colours stay.
TEST_F(MetadataSources, ProfilesThatDoNotFitThePixelsAreDropped) {
  const fs::path rgb = plain_jpeg(in("plain.jpg"));
  run("convert " + quoted(rgb) + " -colorspace CMYK " + quoted(in("print.jpg")));
  struct Case {
    const char* name;
    std::string icc;
    fs::path base;
  };
  const Case cases[] = {{"random bytes", fixtures::noise(3000), rgb},
                        {"a grey profile", ghostscript_profile("sgray.icc"), rgb},
                        {"a CMYK profile", ghostscript_profile("ps_cmyk.icc"), rgb},
                        {"an RGB profile on CMYK", srgb_profile(), in("print.jpg")},
                        {"a header naming another space", wrong_space_profile(), rgb},
                        {"tags out of range", tag_out_of_range_profile(), rgb}};
  for (const Case& c : cases) {
    // As a viewer shows the file without the profile.
    const std::string base = fixtures::read_bytes(c.base);
    const double source = saturation_of(base);
    ASSERT_GT(source, 0.5) << c.name;
    const fs::path input =
        fixtures::write_bytes(in("tagged.jpg"), with_segment(base, 0xe2, icc_segment(c.icc)));
    for (const char* format : {"jpg", "png", "webp", "tiff", "heic", "avif"}) {
      const std::string what = std::string(c.name) + " into " + format;
      Wand written = fixtures::load(into(input, format));
      EXPECT_NEAR(saturation(written.get()), source, 0.2 * source) << what;
    }
    Outcome thumb =
        testing::call("generate_thumbnail_base64", {{"filePath", input.string()}, {"maxSize", 64}});
    ASSERT_TRUE(thumb) << c.name << ": " << thumb.error();
    EXPECT_NEAR(saturation_of(fixtures::base64_bytes(thumb->get<std::string>())), source,
                0.2 * source)
        << c.name << " thumbnail";
    Outcome preview = testing::call("generate_preview_image",
                                    {{"filePath", input.string()}, {"settings", settings(out())}});
    ASSERT_TRUE(preview) << c.name << ": " << preview.error();
    const std::string text = preview->get<std::string>();
    EXPECT_NEAR(
        saturation_of(fixtures::base64_bytes(std::string_view(text).substr(text.find(',') + 1))),
        source, 0.2 * source)
        << c.name << " preview";
  }
}

}  // namespace
}  // namespace velto::image
