/*
 * Carries out the page's desktop requests through the window's application handle. Each command
 * first refuses a call that has no handle. Commands that take a string refuse one holding a NUL
 * before it reaches the handle. Otherwise the request is passed on, and the handle's error or
 * result becomes the Outcome. The file picker's type list is assembled by build_filters on the
 * first call to image_file_filters and kept in a function-local static for the rest of the
 * program. Results go back as JSON: a folder path string, an array of file paths, or null once a
 * folder or URL has been handed to the default handler.
 */
#include "lib/desktop_commands.h"

#include <algorithm>
#include <cctype>

namespace velto::commands {

namespace {

constexpr const char* kNoApp = "No application handle for this call";

// The facilities take C strings, which end at the first NUL: what follows it
// would be dropped and a different target opened.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The per-format rows: label and extensions; an empty list means the format's
// code in lower case.
struct FormatRow {
  const char* label;
  std::vector<std::string> extensions;
};

// Takes the text before the first space and lower-cases it: "BMP (Windows Bitmap)" gives "bmp" and
// "Farbfeld (Farbfeld)" gives "farbfeld". A label with no space makes find return npos, so substr
// takes the whole label. The lambda takes unsigned char because std::tolower is undefined for
// negative char values.
std::string code_of(const std::string& label) {
  std::string code = label.substr(0, label.find(' '));
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return code;
}

std::vector<FileFilter> build_filters() {
  // The two fixed entries come first, so the picker lists the common set and the catch-all "*"
  // before any single format.
  std::vector<FileFilter> filters = {
      {"Common Image Formats", {"avif", "bmp",  "exr", "gif",  "heic", "heif", "j2c", "j2k", "jp2",
                                "jpg",  "miff", "mng", "pbm",  "pgm",  "png",  "pnm", "ppm", "psd",
                                "svg",  "tga",  "tif", "tiff", "webp", "xbm",  "xpm", "xwd"}},
      {"All Images", {"*"}},
  };
  // A row with its own list keeps it as given and in that order; TIFF, for example, offers "tiff"
  // before "tif". The anymap row needs its four extensions listed, because its label's leading
  // text would lower-case to the single code "pgm/ppm/pbm/pnm".
  const std::vector<FormatRow> formats = {
      {"AAI (AAI)", {}},
      {"ART (PFS: 1st Publisher)", {}},
      {"Ashlar (Ashlar)", {}},
      {"AVS (AVS X image)", {}},
      {"Bayer (Bayer)", {}},
      {"BMP (Windows Bitmap)", {}},
      {"BGR (Raw BGR)", {}},
      {"Braille (Braille)", {}},
      {"CALS (CALS Type 1)", {}},
      {"Caption (Caption)", {}},
      {"CIN (Cineon)", {}},
      {"CIP (Cisco IP phone)", {}},
      {"Clipboard (Clipboard)", {}},
      {"CLIP (CLIP)", {}},
      {"CMYK (Raw CMYK)", {}},
      {"Cube (Cube)", {}},
      {"CUT (CUT)", {}},
      {"DCM (DICOM)", {}},
      {"DDS (DirectDraw Surface)", {}},
      {"Debug (Debug)", {}},
      {"DIB (Windows DIB)", {}},
      {"DJVU (DjVu)", {}},
      {"DMR (DMR)", {}},
      {"DOT (Graphviz)", {}},
      {"DPS (DPS)", {}},
      {"DPX (Digital Picture Exchange)", {}},
      {"DNG (Digital Negative)", {}},
      {"EMF (Windows EMF)", {}},
      {"EPT (EPT)", {}},
      {"EXR (OpenEXR)", {}},
      {"Farbfeld (Farbfeld)", {}},
      {"FAX (Group3/Group4 Fax)", {}},
      {"FITS (Flexible Image Transport System)", {}},
      {"FL32 (FL32)", {}},
      {"FLIF (Free Lossless Image Format)", {}},
      {"FPX (FlashPix)", {}},
      {"FTXT (FTXT)", {}},
      {"GIF (Graphics Interchange Format)", {}},
      {"Gradient (Gradient)", {}},
      {"GRAY (Raw Gray)", {}},
      {"Hald (Hald)", {}},
      {"HDR (Radiance)", {}},
      {"HEIC (High Efficiency Image Format)", {"heic", "heif"}},
      {"Histogram (Histogram)", {}},
      {"HRZ (HRZ)", {}},
      {"HTML (HTML)", {}},
      {"ICO (Windows Icon)", {}},
      {"JPEG (Joint Photographic Experts Group)", {"jpg", "jpeg"}},
      {"JP2 (JPEG 2000)", {"jp2", "j2k"}},
      {"MSL (Magick Scripting Language)", {}},
      {"PCX (ZSoft PCX)", {}},
      {"PGM/PPM/PBM/PNM (Portable anymap)", {"pbm", "pgm", "pnm", "ppm"}},
      {"PNG (Portable Network Graphics)", {}},
      {"PSD (Adobe Photoshop)", {}},
      {"SVG (Scalable Vector Graphics)", {}},
      {"TGA (Truevision TGA)", {}},
      {"TIFF (Tagged Image File Format)", {"tiff", "tif"}},
      {"WebP (WebP)", {}},
      {"XCF (GIMP XCF)", {}},
  };
  // Each row adds exactly one filter, after the two fixed ones and in table order. The label is
  // shown as written.
  for (const auto& row : formats) {
    filters.push_back({row.label, row.extensions.empty()
                                      ? std::vector<std::string>{code_of(row.label)}
                                      : row.extensions});
  }
  return filters;
}

}  // namespace

const std::vector<FileFilter>& image_file_filters() {
  static const std::vector<FileFilter> filters = build_filters();
  return filters;
}

// An empty default path is treated as no default at all, so the NUL check and the picker never see
// "". The handle's result has two layers: an error string, or an optional path. An empty optional
// is answered with the error "No folder selected".
Outcome open_folder_dialog(CommandContext& context, std::optional<std::string> default_path) {
  if (!context.app) return std::unexpected(kNoApp);
  if (default_path && default_path->empty()) default_path.reset();
  if (default_path && has_nul(*default_path))
    return std::unexpected("No folder selected: the start folder contains a NUL character");
  auto chosen = context.app->pick_folder(default_path);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::unexpected("No folder selected");
  return OJson(**chosen);
}

Outcome open_file_dialog(CommandContext& context) {
  if (!context.app) return std::unexpected(kNoApp);
  // The filters come from the cached list, so the format rows are built only once however often
  // the picker opens.
  auto chosen = context.app->pick_files(image_file_filters());
  if (!chosen) return std::unexpected(chosen.error());
  OJson paths = OJson::array();
  // The paths are moved into the JSON array in the order the handle returns them.
  for (auto& path : *chosen) paths.push_back(std::move(path));
  return paths;
}

Outcome open_output_folder(CommandContext& context, std::string path) {
  if (!context.app) return std::unexpected(kNoApp);
  if (has_nul(path))
    return std::unexpected("Failed to open folder: the path contains a NUL character");
  // Folders and URLs both go through the same handle call, open; only the checks' wording and the
  // error prefix differ. A success answers null.
  if (auto opened = context.app->open(path); !opened)
    return std::unexpected("Failed to open folder: " + opened.error());
  return OJson(nullptr);
}

Outcome open_url_in_browser(CommandContext& context, std::string url) {
  if (!context.app) return std::unexpected(kNoApp);
  if (has_nul(url)) return std::unexpected("Failed to open URL: the URL contains a NUL character");
  if (auto opened = context.app->open(url); !opened)
    return std::unexpected("Failed to open URL: " + opened.error());
  return OJson(nullptr);
}

}  // namespace velto::commands
