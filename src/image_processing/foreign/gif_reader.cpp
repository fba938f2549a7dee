#include "image_processing/foreign/gif_reader.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "image_processing/foreign/frames.h"
#include "image_processing/magick_env.h"

namespace velto::image::foreign {

namespace {

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

std::expected<Gif, std::string> open_gif(const std::string& path) {
  // Non-blocking, should the name have become a FIFO since it was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return std::unexpected("unable to open image `" + path + "': " + std::strerror(errno));
  int error = 0;
  Gif gif(DGifOpenFileHandle(fd, &error));  // closes the descriptor, also on failure
  if (!gif)
    return std::unexpected(std::string("improper image header (") + GifErrorString(error) + ") `" +
                           path + "'");
  return gif;
}

std::string gif_cause(const GifFileType* gif, std::size_t frame, const std::string& path) {
  const char* text = GifErrorString(gif->Error);
  return "corrupt image: frame " + std::to_string(frame) + " of the GIF does not decode (" +
         (text != nullptr ? text : "unknown error") + ") `" + path + "'";
}

// The sub-blocks after an extension's first, collected while `keep`.
bool rest_of_extension(GifFileType* gif, GifByteType* block, std::string* keep) {
  while (block != nullptr) {
    if (keep != nullptr) keep->append(reinterpret_cast<const char*>(block + 1), block[0]);
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// Browsers draw on a screen that holds the first frame where the file's own
// (0 x 0 in some encoders) would cut it.
Extent screen_for(const GifFileType* gif) {
  const GifImageDesc& first = gif->Image;
  return {std::max<std::size_t>(gif->SWidth, std::size_t(first.Left) + first.Width),
          std::max<std::size_t>(gif->SHeight, std::size_t(first.Top) + first.Height)};
}

std::string frame_limit_text(const std::string& path) {
  return "frame count exceeds limit (more than " + std::to_string(kFrameLimit) + " frames) `" +
         path + "'";
}

}  // namespace

bool is_gif(std::string_view head) {
  return head.starts_with("GIF87a") || head.starts_with("GIF89a");
}

std::expected<PingInfo, std::string> ping_gif(const std::string& path) {
  auto gif = open_gif(path);
  if (!gif) return std::unexpected(gif.error());
  GifFileType* g = gif->get();
  PingInfo info;
  info.format = "gif";
  info.frames = 0;
  // A file cut short still tells what its frames before the cut claim; the
  // read that needs those frames fails on the cut.
  for (GifRecordType type; DGifGetRecordType(g, &type) != GIF_ERROR;) {
    if (type == TERMINATE_RECORD_TYPE) break;
    GifByteType* block = nullptr;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      if (DGifGetExtension(g, &code, &block) == GIF_ERROR || !rest_of_extension(g, block, nullptr))
        break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(g) == GIF_ERROR) break;
    if (++info.frames == 1) {
      const Extent screen = screen_for(g);
      info.width = screen.width;
      info.height = screen.height;
    }
    int code_size = 0;
    if (info.frames > kFrameLimit || DGifGetCode(g, &code_size, &block) == GIF_ERROR) break;
    while (block != nullptr)
      if (DGifGetCodeNext(g, &block) == GIF_ERROR) break;
  }
  if (info.frames == 0)
    return std::unexpected("corrupt image: the GIF holds no frame (" +
                           std::string(GifErrorString(g->Error) ? GifErrorString(g->Error) : "") +
                           ") `" + path + "'");
  info.largest = {info.width, info.height};
  info.largest_area = info.pixels = std::uint64_t{info.width} * info.height;
  info.pixels *= info.frames;
  return info;
}

namespace {

// The screen a GIF's frames are drawn on, with what each frame's disposal
// leaves for the next.
class Screen {
 public:
  explicit Screen(Extent size) : size_(size), rgba_(size.width * size.height * 4, 0) {}

  const std::uint8_t* pixels() const { return rgba_.data(); }

  // Draws a frame of colour indices; `transparent` (-1: none) leaves the
  // screen as it is. An index beyond the colour table is drawn black, as
  // browsers draw it.
  void draw(const GifImageDesc& at, const std::vector<GifPixelType>& indices,
            const ColorMapObject& colours, int transparent) {
    for (std::size_t y = 0; y < std::size_t(at.Height); ++y) {
      const std::size_t sy = std::size_t(at.Top) + y;
      if (sy >= size_.height) break;
      for (std::size_t x = 0; x < std::size_t(at.Width); ++x) {
        const std::size_t sx = std::size_t(at.Left) + x;
        if (sx >= size_.width) break;
        const int index = indices[y * at.Width + x];
        if (index == transparent) continue;
        std::uint8_t* p = &rgba_[(sy * size_.width + sx) * 4];
        if (index < colours.ColorCount) {
          const GifColorType& c = colours.Colors[index];
          p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
        } else {
          p[0] = p[1] = p[2] = 0;
        }
        p[3] = 255;
      }
    }
  }

  // What the frame just shown leaves: its area cleared, the screen before it
  // back, or itself.
  void dispose(int mode, const GifImageDesc& at) {
    if (mode == DISPOSE_PREVIOUS && !before_.empty()) rgba_ = before_;
    if (mode != DISPOSE_BACKGROUND) return;
    for (std::size_t y = at.Top; y < std::min<std::size_t>(size_.height, at.Top + at.Height); ++y) {
      const std::size_t from = std::min<std::size_t>(size_.width, at.Left);
      const std::size_t to = std::min<std::size_t>(size_.width, std::size_t(at.Left) + at.Width);
      std::fill(rgba_.begin() + (y * size_.width + from) * 4,
                rgba_.begin() + (y * size_.width + to) * 4, 0);
    }
  }
  // Keeps the screen for a frame that disposes to the previous one.
  void remember() { before_ = rgba_; }
  void forget() { before_.clear(); }

 private:
  Extent size_;
  std::vector<std::uint8_t> rgba_, before_;
};

// The frame's colour indices, its rows in display order whatever the
// interlacing.
bool read_indices(GifFileType* gif, std::vector<GifPixelType>& indices) {
  const GifImageDesc& d = gif->Image;
  const std::size_t w = d.Width, h = d.Height;
  indices.assign(w * h, 0);
  if (w == 0 || h == 0) {
    GifByteType* block = nullptr;
    int code_size = 0;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
    while (block != nullptr)
      if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    return true;
  }
  if (!d.Interlace) return DGifGetLine(gif, indices.data(), static_cast<int>(w * h)) != GIF_ERROR;
  static constexpr std::size_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (std::size_t y = kStart[pass]; y < h; y += kStep[pass])
      if (DGifGetLine(gif, &indices[y * w], static_cast<int>(w)) == GIF_ERROR) return false;
  return true;
}

// What a GIF's extensions before a frame say about it and the animation.
struct Extensions {
  GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  std::size_t loops = 1;  // plays; without a loop block the animation plays once
  std::string icc, xmp;
  std::string comment;  // of the frame that follows it
};

// An XMP packet in a GIF is stored raw, its own bytes read as the sub-block
// lengths, and ends in a 257-byte ramp that brings the reader back to a zero
// length: the packet is the bytes as they stand, up to its closing tag.
std::string xmp_packet(std::string raw) {
  static constexpr std::string_view kEnd = "<?xpacket end=";
  const auto end = raw.rfind(kEnd);
  const auto close = end == std::string::npos ? end : raw.find("?>", end);
  if (close != std::string::npos) return raw.substr(0, close + 2);
  return raw.size() > 257 ? raw.substr(0, raw.size() - 257) : std::string();
}

bool raw_extension(GifFileType* gif, GifByteType* block, std::string& raw) {
  while (block != nullptr) {
    raw.append(reinterpret_cast<const char*>(block), std::size_t(block[0]) + 1);
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

bool read_extension(GifFileType* gif, Extensions& seen) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  if (block == nullptr) return true;
  if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4)
    DGifExtensionToGCB(block[0], block + 1, &seen.control);
  if (code == COMMENT_EXT_FUNC_CODE) return rest_of_extension(gif, block, &seen.comment);
  if (code != APPLICATION_EXT_FUNC_CODE || block[0] != 11)
    return rest_of_extension(gif, block, nullptr);
  const std::string_view name(reinterpret_cast<const char*>(block + 1), 11);
  if (name == "ICCRGBG1012") {
    seen.icc.clear();
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    return rest_of_extension(gif, block, &seen.icc);
  }
  if (name == "XMP DataXMP") {
    std::string raw;
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR || !raw_extension(gif, block, raw))
      return false;
    seen.xmp = xmp_packet(std::move(raw));
    return true;
  }
  if (name != "NETSCAPE2.0" && name != "ANIMEXTS1.0") return rest_of_extension(gif, block, nullptr);
  if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  // Sub-block 1: how often the animation repeats after it first played, 0
  // for ever; the plays are one more, as browsers and ImageMagick count them.
  if (block != nullptr && block[0] >= 3 && block[1] == 1) {
    const std::size_t repeats = block[2] | (block[3] << 8);
    seen.loops = repeats == 0 ? 0 : repeats + 1;
  }
  return rest_of_extension(gif, block, nullptr);
}

}  // namespace

std::expected<Wand, std::string> read_gif(const std::string& path, const ReadOptions& options) {
  auto gif = open_gif(path);
  if (!gif) return std::unexpected(gif.error());
  GifFileType* g = gif->get();
  const std::size_t expected_frames = options.header ? options.header->frames : 0;
  std::optional<Screen> screen;
  std::optional<FrameCollector> frames;
  Extensions seen;
  std::vector<GifPixelType> indices;
  std::size_t count = 0;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      // Some encoders leave out the trailer: every frame before is whole.
      if (count > 0 && g->Error == D_GIF_ERR_READ_FAILED) break;
      return std::unexpected(gif_cause(g, count + 1, path));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      if (!read_extension(g, seen)) return std::unexpected(gif_cause(g, count + 1, path));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(g) == GIF_ERROR)
      return std::unexpected(gif_cause(g, count + 1, path));
    if (++count > kFrameLimit) return std::unexpected(frame_limit_text(path));
    if (!screen) {
      const Extent size = screen_for(g);
      if (auto cause = size_limit_cause(size.width, size.height, path))
        return std::unexpected(*cause);
      screen.emplace(size);
      frames.emplace(options, "GIF", size);
    }
    // The frame's colour indices are held while it is drawn.
    if (auto cause = size_limit_cause(g->Image.Width, g->Image.Height, path))
      return std::unexpected(*cause);
    if (!frames->may_continue(count - 1, expected_frames)) return std::unexpected(kReadStopped);
    const ColorMapObject* colours = g->Image.ColorMap != nullptr ? g->Image.ColorMap : g->SColorMap;
    if (colours == nullptr)
      return std::unexpected("corrupt image: frame " + std::to_string(count) +
                             " of the GIF has no colour table `" + path + "'");
    if (!read_indices(g, indices)) return std::unexpected(gif_cause(g, count, path));
    const GifImageDesc at = g->Image;
    const int disposal = seen.control.DisposalMode;
    if (disposal == DISPOSE_PREVIOUS) screen->remember();
    screen->draw(at, indices, *colours, seen.control.TransparentColor);
    frames->set_loops(seen.loops);
    frames->set_profile("icc", seen.icc);
    frames->set_profile("xmp", seen.xmp);
    frames->set_comment(std::exchange(seen.comment, {}));
    if (auto added = frames->add(screen->pixels(), {std::size_t(seen.control.DelayTime), 100});
        !added)
      return std::unexpected(added.error());
    if (frames->done()) break;
    screen->dispose(disposal, at);
    screen->forget();
    seen.control = {DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  }
  if (!frames) return std::unexpected("corrupt image: the GIF holds no frame `" + path + "'");
  return frames->take();
}

}  // namespace velto::image::foreign
