#include "image_processing/magick_env.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wand/MagickWand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string_view>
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

std::string brace_list(const std::vector<std::string>& names) {
  std::string out = "{";
  for (const auto& name : names) out += (out.size() > 1 ? "," : "") + name;
  return out + "}";
}

// Photos arrive unchecked from phones and folders, and ImageMagick picks its
// reader by the file's content: every coder is refused except the readers
// and writers the program needs (magick_env.h), and no outside program runs
// but the SVG encoder's tracer, which works on the program's own copy of the
// pixels. "@file" indirection is refused too. The policy keeps what a system
// policy has refused already: a later entry would allow it again.
void tighten_security_policy() {
  std::vector<std::string> read_write, read_only, write_only;
  const auto allowed = [](PolicyDomain domain, PolicyRights rights, const char* name) {
    return IsRightsAuthorized(domain, rights, name) != MagickFalse;
  };
  for (const char* name : kReadableFormats) {
    if (!allowed(CoderPolicyDomain, ReadPolicyRights, name)) continue;
    const bool writes =
        std::ranges::any_of(kWritableFormats,
                            [&](const char* w) { return std::string_view(w) == name; }) &&
        allowed(CoderPolicyDomain, WritePolicyRights, name);
    (writes ? read_write : read_only).push_back(name);
  }
  for (const char* name : kWritableFormats)
    if (std::ranges::find(read_write, name) == read_write.end() &&
        allowed(CoderPolicyDomain, WritePolicyRights, name))
      write_only.push_back(name);
  std::vector<std::string> tracer;
  for (const char* name : kSvgTracer)
    if (allowed(DelegatePolicyDomain, ExecutePolicyRights, name)) tracer.push_back(name);

  std::string policy = "<policymap><policy domain=\"coder\" rights=\"none\" pattern=\"*\"/>";
  const auto add = [&](const char* domain, const char* rights,
                       const std::vector<std::string>& names) {
    if (names.empty()) return;
    policy += std::string("<policy domain=\"") + domain + "\" rights=\"" + rights +
              "\" pattern=\"" + brace_list(names) + "\"/>";
  };
  add("coder", "read|write", read_write);
  add("coder", "read", read_only);
  add("coder", "write", write_only);
  policy += "<policy domain=\"delegate\" rights=\"none\" pattern=\"*\"/>";
  // Both names are asked: the delegate's, then the program it starts.
  if (tracer.size() == std::size(kSvgTracer)) add("delegate", "execute", tracer);
  policy += "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/></policymap>";
  ExceptionInfo* exception = AcquireExceptionInfo();
  (void)SetMagickSecurityPolicy(policy.c_str(), exception);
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

// ImageMagick reads a MAGICK_*_LIMIT variable once, as it starts, with its
// own figure reader ("10MP", "2GiB"), and takes a value that does not begin
// with a figure ("abc") for 0. Such a value names no limit: it is ignored.
bool gives_figure(std::string_view name) {
  const char* value = std::getenv(limit_variable(name).c_str());
  if (value == nullptr) return false;
  char* end = nullptr;
  (void)InterpretSiPrefixValue(value, &end);
  return end != nullptr && end != value;
}

// ImageMagick caps a limit it is given by the system policy's figure, but
// not by the one it read from the environment when it started: that one,
// where it is stricter, is kept here.
void limit_resource(ResourceType type, std::string_view name, MagickSizeType own) {
  MagickSetResourceLimit(type,
                         gives_figure(name) ? std::min(GetMagickResourceLimit(type), own) : own);
}

void limit_resources() {
  limit_resource(MemoryResource, "memory", kPixelMemoryLimit);
  limit_resource(MapResource, "map", kPixelMapLimit);
  limit_resource(DiskResource, "disk", kPixelDiskLimit);
  limit_resource(AreaResource, "area", kImageAreaLimit);
  limit_resource(WidthResource, "width", kImageSideLimit);
  limit_resource(HeightResource, "height", kImageSideLimit);
  // ImageMagick refuses a list as long as its limit: one more lets exactly
  // kFrameLimit frames through.
  limit_resource(ListLengthResource, "list-length", kFrameLimit + 1);
}

// A folder made for this process and locked for as long as it lives: a
// process that starts later and can take the lock knows that its owner ended.
class PixelCacheFolder {
 public:
  static PixelCacheFolder& instance() {
    static PixelCacheFolder folder;
    return folder;
  }
  void claim(const fs::path& root);
  const std::optional<fs::path>& path() const { return path_; }
  // At a normal exit the folder goes too, when ImageMagick left it empty.
  ~PixelCacheFolder() {
    if (path_) ::rmdir(path_->c_str());
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::optional<fs::path> path_;
  int fd_ = -1;
};

bool same_file(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void PixelCacheFolder::claim(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || ::chmod(root.c_str(), 0700) != 0) return;
  remove_abandoned_pixel_caches(root);
  std::random_device random;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const fs::path folder = root / (std::to_string(::getpid()) + "-" + std::to_string(random()));
    if (::mkdir(folder.c_str(), 0700) != 0) continue;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Another process starting now may have taken the new folder for an
    // abandoned one between the mkdir and the lock; it is then gone. A file
    // system without locks keeps the folder unlocked: nobody removes it.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if ((!locked && errno == EWOULDBLOCK) || !same_file(fd, folder)) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    path_ = folder;
    return;
  }
}

// ImageMagick names its temporary files in this folder from now on.
void use_pixel_cache_folder() {
  auto root = pixel_cache_root();
  if (!root) return;
  auto& folder = PixelCacheFolder::instance();
  folder.claim(*root);
  if (!folder.path()) return;
  ExceptionInfo* exception = AcquireExceptionInfo();
  (void)SetImageRegistry(StringRegistryType, "temporary-path", folder.path()->c_str(), exception);
  DestroyExceptionInfo(exception);
}

}  // namespace

std::optional<fs::path> pixel_cache_root() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path base;
  if (cache != nullptr && *cache == '/')
    base = cache;
  else if (home != nullptr && *home == '/')
    base = fs::path(home) / ".cache";
  else
    return std::nullopt;
  return base / "com.tessaron.velto" / "pixel-cache";
}

std::optional<fs::path> pixel_cache_folder() { return PixelCacheFolder::instance().path(); }

void remove_abandoned_pixel_caches(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) {
      fs::remove(entry, type_ec);
      continue;
    }
    const int fd = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a running process, or a file system without locks: kept.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(entry, type_ec);
    ::close(fd);
  }
}

std::string limit_variable(std::string_view name) {
  std::string variable = "MAGICK_";
  for (const char c : name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return variable + "_LIMIT";
}

bool configure_magick_environment() {
  const auto plan = plan_magick_environment(executable_path(), magickwand_library_file());
  for (const auto& [name, value] : plan.variables) setenv(name.c_str(), value.c_str(), 1);
  return !plan.missing;
}

bool magick_environment_missing() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!configure_magick_environment()) IMAGEMAGICK_MISSING.store(true);
  });
  return IMAGEMAGICK_MISSING.load();
}

void ensure_magick() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (magick_environment_missing()) return;
    if (IsMagickWandInstantiated() == MagickFalse) MagickWandGenesis();
    tighten_security_policy();
    limit_threads();
    limit_resources();
    use_pixel_cache_folder();
  });
}

}  // namespace velto::image
