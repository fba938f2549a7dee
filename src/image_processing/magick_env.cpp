#include "image_processing/magick_env.h"

#include <dlfcn.h>
#include <wand/MagickWand.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "lib/paths.h"

namespace velto::image {

std::atomic<bool> IMAGEMAGICK_MISSING{false};
std::atomic<bool> CANCEL_REQUESTED{false};
std::atomic<std::uint64_t> BATCH_COUNTER{0};

namespace fs = std::filesystem;

MagickEnvironmentPlan plan_magick_environment(const std::optional<fs::path>& executable,
                                              const std::optional<fs::path>& magickwand_library) {
  MagickEnvironmentPlan plan;
  if (!executable || !executable->has_parent_path() || executable->parent_path() == *executable) {
    plan.missing = true;
    return plan;
  }
  const fs::path folder = executable->parent_path();
  const bool bundled = magickwand_library && (magickwand_library->parent_path() == folder ||
                                              magickwand_library->parent_path() == folder / "lib");
  if (!bundled) return plan;
  const std::string text = folder.string();
  plan.variables = {{"MAGICK_CONFIGURE_PATH", (folder / "ImageMagick-7").string()},
                    {"MAGICK_CODER_MODULE_PATH", text},
                    {"MAGICK_FILTER_MODULE_PATH", text},
                    {"MAGICK_HOME", text}};
  return plan;
}

namespace {

std::optional<fs::path> magickwand_library_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MagickWandGenesis), &info) == 0 || info.dli_fname == nullptr)
    return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec) return fs::path(info.dli_fname);
  return file;
}

// Photos arrive unchecked from phones and folders: refuse the coders that run
// scripts or reach other resources, and "@file" indirection. Every ordinary
// image format stays readable. ImageMagick's own SVG reader draws any file
// an <image> element names, and MVG (which it draws through) reads files by
// name too: both are refused for reading, and SVG documents are drawn by
// librsvg instead (svg.cpp), which loads nothing but the document itself.
// PostScript and PDF run through Ghostscript, which can reach other files.
void tighten_security_policy() {
  static constexpr const char* kPolicy =
      "<policymap>"
      "<policy domain=\"coder\" rights=\"none\" "
      "pattern=\"{MSL,EPHEMERAL,URL,HTTP,HTTPS,FTP,TEXT,MVG,MSVG,SVGZ,RSVG,"
      "PS,PS2,PS3,EPS,EPSF,EPSI,EPI,PDF,EPDF,XPS,PCL}\"/>"
      // The SVG encoder (a tracer) still writes.
      "<policy domain=\"coder\" rights=\"write\" pattern=\"SVG\"/>"
      "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>"
      "</policymap>";
  ExceptionInfo* exception = AcquireExceptionInfo();
  (void)SetMagickSecurityPolicy(kPolicy, exception);
  DestroyExceptionInfo(exception);
}

// Most of an image's time goes to decoding and encoding, which ImageMagick
// does on one thread anyway; its OpenMP teams (a thread per core by default)
// add spinning and memory, and on a busy machine they made every image
// slower. Measured on camera photos, one thread was the fastest both on an
// idle machine and on two cores shared with a CPU-bound process. A limit the
// user set in MAGICK_THREAD_LIMIT is kept.
void limit_threads() {
  if (std::getenv("MAGICK_THREAD_LIMIT") == nullptr) MagickSetResourceLimit(ThreadResource, 1);
}

void limit_resources() {
  MagickSetResourceLimit(MemoryResource, kPixelMemoryLimit);
  MagickSetResourceLimit(MapResource, kPixelMapLimit);
  MagickSetResourceLimit(DiskResource, kPixelDiskLimit);
  MagickSetResourceLimit(AreaResource, kImageAreaLimit);
  MagickSetResourceLimit(WidthResource, kImageSideLimit);
  MagickSetResourceLimit(HeightResource, kImageSideLimit);
  MagickSetResourceLimit(ListLengthResource, kFrameLimit);
}

}  // namespace

bool configure_magick_environment() {
  const auto plan = plan_magick_environment(executable_path(), magickwand_library_file());
  for (const auto& [name, value] : plan.variables) setenv(name.c_str(), value.c_str(), 1);
  return !plan.missing;
}

void ensure_magick() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!configure_magick_environment()) {
      IMAGEMAGICK_MISSING.store(true);
      return;
    }
    if (IsMagickWandInstantiated() == MagickFalse) MagickWandGenesis();
    tighten_security_policy();
    limit_threads();
    limit_resources();
  });
}

}  // namespace velto::image
