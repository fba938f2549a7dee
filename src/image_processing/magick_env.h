// The image library's one-time set-up and the process-wide run-control values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::image {

// Set once when the executable's folder cannot be found.
extern std::atomic<bool> IMAGEMAGICK_MISSING;
// Set by cancel_processing, cleared by reset_cancel_flag, polled by the pipeline.
extern std::atomic<bool> CANCEL_REQUESTED;
// Numbers the process_image calls that bring no batch index.
extern std::atomic<std::uint64_t> BATCH_COUNTER;

inline constexpr const char* kMagickMissingText =
    "ImageMagick configuration files are missing in the application directory (ImageMagick-7). "
    "Please reinstall or repair the application.";

// What one image may cost, set as ImageMagick's resource limits when it
// starts; every command shares them. A file that would need more fails with
// ImageMagick's cause instead of filling memory and the disk. A system policy
// with lower figures still wins, and so does a lower figure given in the
// environment (MAGICK_WIDTH_LIMIT and the like).
inline constexpr std::uint64_t kPixelMemoryLimit = 256ull << 20;  // pixel cache in memory
inline constexpr std::uint64_t kPixelMapLimit = 512ull << 20;     // ... mapped
inline constexpr std::uint64_t kPixelDiskLimit = 1ull << 30;      // ... on disk
// Width times height of one frame; a 100-megapixel camera stays inside.
// Given to ImageMagick as its area limit too, where a lower figure (of the
// policy, of MAGICK_AREA_LIMIT) only moves a larger image's pixel cache to
// disk: this figure alone refuses an image.
inline constexpr std::uint64_t kImageAreaLimit = 128'000'000;
inline constexpr std::uint64_t kImageSideLimit = 65'535;
// Frames in one file: reading a list costs more than linear in its length.
// A file of exactly this many frames is read.
inline constexpr std::uint64_t kFrameLimit = 5'000;
// What LibRaw may allocate for a camera raw file's raw data (its own
// limit): a 100-megapixel camera's mosaic takes 200 MB.
inline constexpr std::uint64_t kRawMemoryLimit = 512ull << 20;
// What a gzip-compressed SVG document may expand to: librsvg holds the whole
// text and its elements, and a few kilobytes of gzip can claim gigabytes.
inline constexpr std::uint64_t kSvgTextLimit = 64ull << 20;

// The readers the program allows, by ImageMagick's format names (aliases
// included): the formats of the file picker, the folder scans and the output
// formats that ImageMagick decodes itself from the one file it is given.
// Left out, and so refused by the security policy: readers that run another
// program (HTML, DOT, the camera raw formats, EPT and PostScript), that read
// a file beside the one named (MPC, CUT), that run scripts (MSL, MVG), that
// draw from the name they are given instead of reading the file
// (kNameDrawnFormats), and ImageMagick's SVG and DNG readers (svg.cpp draws
// SVG documents, raw.cpp develops DNG files through LibRaw).
// clang-format off
inline constexpr const char* kReadableFormats[] = {
    "AAI", "ART", "AVIF", "AVS", "BGR", "BGRA", "BGRO", "BMP", "BMP2",
    "BMP3", "CAL", "CALS", "CIN", "CLIP", "CMYK", "CMYKA", "CUR", "DCM",
    "DCX", "DDS", "DIB", "DJVU", "DPX", "DXT1", "DXT5", "EXR", "FAX",
    "FITS", "FTS", "G3", "G4", "GIF", "GIF87", "GRAY", "GRAYA", "GROUP4",
    "HDR", "HEIC", "HRZ", "ICB", "ICO", "ICON", "J2C", "J2K", "JNG",
    "JP2", "JPC", "JPE", "JPEG", "JPG", "JPM", "JPS", "JPT", "MIFF",
    "MNG", "PAM", "PBM", "PCX", "PFM", "PGM", "PICON", "PJPEG", "PNG",
    "PNG00", "PNG24", "PNG32", "PNG48", "PNG64", "PNG8", "PNM", "PPM", "PSB",
    "PSD", "PTIF", "TGA", "TIF", "TIFF", "TIFF64", "VDA", "VST", "WEBP",
    "XBM", "XCF", "XPM", "XWD",
};
// clang-format on
// ImageMagick's readers that make a picture from the name they are given (a
// text, colours, a level) and never open the file: "caption:x.caption" draws
// the words "x.caption", "hald:x.hald" a colour table whatever the file holds.
// clang-format off
inline constexpr const char* kNameDrawnFormats[] = {
    "CANVAS", "CAPTION", "FRACTAL", "GRADIENT", "HALD", "LABEL", "PATTERN",
    "PLASMA", "RADIAL-GRADIENT", "XC",
};
// clang-format on
// The output formats; the SVG encoder traces a PNM copy of the image.
// clang-format off
inline constexpr const char* kWritableFormats[] = {
    "AVIF", "BMP", "EXR", "GIF", "HEIC", "J2C", "J2K", "JP2", "JPEG",
    "MIFF", "MNG", "PBM", "PGM", "PNG", "PNM", "PPM", "PSD", "SVG",
    "TGA", "TIFF", "WEBP", "XBM", "XPM", "XWD",
};
// clang-format on
// The one outside program ImageMagick may start: the tracer of the SVG
// encoder, by its delegate's name and the program's.
inline constexpr const char* kSvgTracer[] = {"TRACE", "potrace"};

// The environment variable in which ImageMagick takes the limit of the
// resource its policy calls `name`: "width" gives MAGICK_WIDTH_LIMIT,
// "list-length" MAGICK_LIST_LENGTH_LIMIT.
std::string limit_variable(std::string_view name);

struct MagickEnvironmentPlan {
  bool missing = false;
  // Variables to set, in order.
  std::vector<std::pair<std::string, std::string>> variables;
};

// Decides the environment from the executable's path and the file the
// MagickWand library was loaded from. A library inside the executable's
// folder (or its lib/ subfolder) is a bundled one, which is pointed at the
// folder; the system's installation is left to its own configuration, since
// pointing it elsewhere makes every read fail.
MagickEnvironmentPlan plan_magick_environment(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& magickwand_library);

// Applies the plan for this process (start-up calls it before the shell
// exists); returns false when the executable's folder cannot be found.
bool configure_magick_environment();

// Runs configure_magick_environment and starts MagickWand, once per process;
// concurrent callers wait for the first. Callers then test IMAGEMAGICK_MISSING.
// It also gives ImageMagick's temporary files (pixel caches on disk) a folder
// of this process's own and removes those that ended processes left.
void ensure_magick();

// Runs configure_magick_environment once per process and tells whether the
// environment is missing (IMAGEMAGICK_MISSING), without starting MagickWand:
// what the program's side of the image workers needs.
bool magick_environment_missing();

// The folder that holds each process's folder of temporary pixel files:
// $XDG_CACHE_HOME/com.tessaron.velto/pixel-cache (~/.cache/... by default).
std::optional<std::filesystem::path> pixel_cache_root();

// This process's folder of temporary pixel files, once ensure_magick has made
// it; none when it could not be made (ImageMagick then uses the system's
// temporary folder).
std::optional<std::filesystem::path> pixel_cache_folder();

// Removes the folders in `root` whose process has ended, and every other
// entry that no running process holds. A running process holds its folder
// locked for as long as it lives.
void remove_abandoned_pixel_caches(const std::filesystem::path& root);

}  // namespace velto::image
