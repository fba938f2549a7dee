/*
 * Reads only the main header of a JPEG 2000 file with OpenJPEG, never its tile data. It chooses
 * the JP2 or raw codestream decoder from the leading bytes and silences OpenJPEG's messages. It
 * then returns the first component's size and the number of resolution levels that every component
 * can drop.
 */
#include "image_processing/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <memory>

namespace velto::image {

namespace {

// The length is given explicitly because the signature begins with NUL bytes, which would
// otherwise end the literal.
constexpr std::string_view kJp2Signature("\0\0\0\x0cjP  \r\n\x87\n", 12);
constexpr std::string_view kCodestreamStart("\xff\x4f\xff\x51", 4);  // SOC, then SIZ

struct StreamRelease {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct CodecRelease {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct ImageRelease {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct InfoRelease {
  // opj_destroy_cstr_info takes the address of the pointer, not the pointer itself.
  void operator()(opj_codestream_info_v2_t* info) const { opj_destroy_cstr_info(&info); }
};

// OpenJPEG writes its messages to the handlers; the caller's failure says enough.
void quiet(const char*, void*) {}

}  // namespace

bool looks_like_jpeg2000(std::string_view head) {
  return head.starts_with(kJp2Signature) || head.starts_with(kCodestreamStart);
}

std::optional<Jpeg2000Header> jpeg2000_header(const std::string& path, std::string_view head) {
  if (!looks_like_jpeg2000(head)) return std::nullopt;
  const bool jp2 = head.starts_with(kJp2Signature);
  std::unique_ptr<opj_stream_t, StreamRelease> stream(
      opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE));
  std::unique_ptr<opj_codec_t, CodecRelease> codec(
      opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!stream || !codec) return std::nullopt;
  opj_set_error_handler(codec.get(), quiet, nullptr);
  opj_set_warning_handler(codec.get(), quiet, nullptr);
  opj_set_info_handler(codec.get(), quiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters)) return std::nullopt;
  opj_image_t* read = nullptr;
  // Only the main header is read here; with no tiles decoded, even a file larger than
  // ImageMagick's size limits can be read.
  const bool ok = opj_read_header(stream.get(), codec.get(), &read);
  std::unique_ptr<opj_image_t, ImageRelease> image(read);
  // A picture with no components or with an empty area is treated as unreadable.
  if (!ok || !image || image->numcomps == 0 || image->x1 <= image->x0 || image->y1 <= image->y0)
    return std::nullopt;
  std::unique_ptr<opj_codestream_info_v2_t, InfoRelease> info(opj_get_cstr_info(codec.get()));
  if (!info || info->m_default_tile_info.tccp_info == nullptr) return std::nullopt;
  // This starts at 33, the most resolutions the standard allows, so every component can only lower
  // it. For example, components with 6 and 4 resolutions give 4, and so 3 levels.
  unsigned resolutions = 33;
  for (OPJ_UINT32 c = 0; c < info->nbcomps; ++c)
    resolutions = std::min(resolutions, info->m_default_tile_info.tccp_info[c].numresolutions);
  Jpeg2000Header header;
  // ImageMagick takes the first component's size for the image's.
  header.width = image->comps[0].w;
  header.height = image->comps[0].h;
  header.levels = resolutions > 0 ? resolutions - 1 : 0;
  header.format = jp2 ? "jp2" : "j2k";
  return header;
}

}  // namespace velto::image
