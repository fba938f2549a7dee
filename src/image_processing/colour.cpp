#include "image_processing/colour.h"

#include <lcms2.h>
#include <libheif/heif.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "image_processing/steps.h"

namespace velto::image {

namespace {

std::string profile_bytes(cmsHPROFILE profile) {
  std::string bytes;
  cmsUInt32Number size = 0;
  if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  if (profile != nullptr) cmsCloseProfile(profile);
  return bytes;
}

std::string icc_of(MagickWand* wand) {
  std::size_t length = 0;
  unsigned char* data = MagickGetImageProfile(wand, "icc", &length);
  if (data == nullptr) return {};
  std::string icc(reinterpret_cast<const char*>(data), length);
  MagickRelinquishMemory(data);
  return icc;
}

void drop_icc(MagickWand* wand) {
  std::size_t length = 0;
  if (unsigned char* removed = MagickRemoveImageProfile(wand, "icc", &length))
    MagickRelinquishMemory(removed);
}

struct ProfileClose {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

bool is_grey_space(ColorspaceType space) {
  return space == GRAYColorspace || space == LinearGRAYColorspace ||
         space == Rec601LumaColorspace || space == Rec709LumaColorspace;
}

// The colour space of the frame's pixels as the decoder gave them: a grey
// file is read as grey, a CMYK one as CMYK.
ProfileSpace pixel_space(MagickWand* wand) {
  const ColorspaceType space = MagickGetImageColorspace(wand);
  if (space == CMYKColorspace) return ProfileSpace::cmyk;
  if (is_grey_space(space)) return ProfileSpace::grey;
  if (space == sRGBColorspace || space == RGBColorspace || space == scRGBColorspace)
    return ProfileSpace::rgb;
  return ProfileSpace::other;
}

bool near_xyz(cmsHPROFILE a, cmsHPROFILE b, cmsTagSignature tag) {
  const auto* p = static_cast<const cmsCIEXYZ*>(cmsReadTag(a, tag));
  const auto* q = static_cast<const cmsCIEXYZ*>(cmsReadTag(b, tag));
  return p != nullptr && q != nullptr && std::abs(p->X - q->X) < 0.002 &&
         std::abs(p->Y - q->Y) < 0.002 && std::abs(p->Z - q->Z) < 0.002;
}

bool near_curve(cmsHPROFILE a, cmsHPROFILE b, cmsTagSignature tag) {
  const auto* p = static_cast<const cmsToneCurve*>(cmsReadTag(a, tag));
  const auto* q = static_cast<const cmsToneCurve*>(cmsReadTag(b, tag));
  if (p == nullptr || q == nullptr) return false;
  for (const float x : {0.02f, 0.1f, 0.25f, 0.5f, 0.75f, 0.95f})
    if (std::abs(cmsEvalToneCurveFloat(p, x) - cmsEvalToneCurveFloat(q, x)) > 0.002f) return false;
  return true;
}

// True for a profile that describes sRGB itself, as most cameras and phones
// tag their photos: its primaries and tone curves are sRGB's, so the numbers
// need no conversion, and converting them would only round them again.
bool is_srgb(const std::string& icc) {
  Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  static const Profile srgb(cmsCreate_sRGBProfile());
  if (!profile || !srgb || cmsGetColorSpace(profile.get()) != cmsSigRgbData ||
      !cmsIsMatrixShaper(profile.get()))
    return false;
  for (auto tag : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag})
    if (!near_xyz(profile.get(), srgb.get(), tag)) return false;
  for (auto tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
    if (!near_curve(profile.get(), srgb.get(), tag)) return false;
  return true;
}

bool is_grey_image(MagickWand* wand) {
  return is_grey_space(MagickGetImageColorspace(wand)) ||
         magick::is_grey_type(MagickGetImageType(wand));
}

// ImageMagick converts through lcms from the profile the frame has to the
// one given, which the frame then carries.
Step convert_to_profile(MagickWand* wand, const std::string& target) {
  if (MagickProfileImage(wand, "icc", target.data(), target.size()) == MagickFalse)
    return std::unexpected("Failed to convert the image's colours: " +
                           wand_error(wand, "MagickProfileImage"));
  return {};
}

// An nclx colour description as an ICC profile, or "" where it means sRGB
// (BT.709 primaries, or none given). The tone curve is sRGB's for every
// transfer function but the plain gammas and linear light, which SDR
// encoders write in its place.
std::string nclx_profile(const heif_color_profile_nclx& nclx) {
  const auto primaries = nclx.color_primaries;
  const auto transfer = nclx.transfer_characteristics;
  const bool plain_curve = transfer == heif_transfer_characteristic_ITU_R_BT_470_6_System_M ||
                           transfer == heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G ||
                           transfer == heif_transfer_characteristic_linear;
  if ((primaries == heif_color_primaries_ITU_R_BT_709_5 ||
       primaries == heif_color_primaries_unspecified) &&
      !plain_curve)
    return {};
  const cmsCIExyY white{nclx.color_primary_white_x, nclx.color_primary_white_y, 1.0};
  const cmsCIExyYTRIPLE rgb{{nclx.color_primary_red_x, nclx.color_primary_red_y, 1.0},
                            {nclx.color_primary_green_x, nclx.color_primary_green_y, 1.0},
                            {nclx.color_primary_blue_x, nclx.color_primary_blue_y, 1.0}};
  cmsToneCurve* curve = nullptr;
  if (transfer == heif_transfer_characteristic_ITU_R_BT_470_6_System_M) {
    curve = cmsBuildGamma(nullptr, 2.2);
  } else if (transfer == heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G) {
    curve = cmsBuildGamma(nullptr, 2.8);
  } else if (transfer == heif_transfer_characteristic_linear) {
    curve = cmsBuildGamma(nullptr, 1.0);
  } else {
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  }
  if (curve == nullptr) return {};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::string icc = profile_bytes(cmsCreateRGBProfile(&white, &rgb, curves));
  cmsFreeToneCurve(curve);
  return icc;
}

bool is_heif_name(std::string_view magick_name) {
  return magick_name == "HEIC" || magick_name == "AVIF";
}

// The colour spaces whose profile a format keeps beside such pixels.
bool holds_space(std::string_view magick_name, ProfileSpace space) {
  const bool any = magick_name == "JPEG" || magick_name == "TIFF" || magick_name == "PSD" ||
                   magick_name == "MIFF";
  switch (space) {
    case ProfileSpace::rgb:
      return carries_icc(magick_name);
    case ProfileSpace::grey:
      return any || is_heif_name(magick_name) || magick_name == "PNG";
    case ProfileSpace::cmyk:
      return any;
    case ProfileSpace::other:
      return false;
  }
  return false;
}

// The frame's profile when it fits its pixels; one that does not is dropped.
std::string fitting_icc(MagickWand* wand) {
  std::string icc = icc_of(wand);
  // A HEIF decoder may hand over luma and chroma, where an RGB profile
  // describes the RGB they stand for.
  if (!icc.empty() && MagickGetImageColorspace(wand) == YCbCrColorspace &&
      space_of(icc) == ProfileSpace::rgb)
    MagickTransformImageColorspace(wand, sRGBColorspace);
  if (!icc.empty() && !profile_fits(wand, icc)) {
    drop_icc(wand);
    icc.clear();
  }
  return icc;
}

// A conversion that ImageMagick refuses although lcms opened the profile
// leaves the frame without it, as though the file had none.
bool converted_to_srgb(MagickWand* wand, const std::string& icc) {
  if (is_srgb(icc) || convert_to_profile(wand, srgb_profile())) return true;
  MagickClearException(wand);
  drop_icc(wand);
  return false;
}

Step frame_for_format(MagickWand* wand, std::string_view magick_name) {
  const std::string icc = fitting_icc(wand);
  if (icc.empty()) return {};
  if (holds_space(magick_name, space_of(icc))) return {};
  if (!converted_to_srgb(wand, icc)) return {};
  if (!carries_icc(magick_name)) drop_icc(wand);
  return {};
}

Step frame_as_srgb(MagickWand* wand) {
  if (const std::string icc = fitting_icc(wand); !icc.empty() && converted_to_srgb(wand, icc)) {
    drop_icc(wand);
  } else if (MagickGetImageColorspace(wand) == CMYKColorspace &&
             MagickTransformImageColorspace(wand, sRGBColorspace) == MagickFalse) {
    return std::unexpected("Failed to convert the image's colours: " +
                           wand_error(wand, "MagickTransformImageColorspace"));
  }
  return {};
}

// A grey image, or one whose grey the profile describes, made RGB.
Step give_colour(MagickWand* image) {
  const std::string icc = icc_of(image);
  if (!icc.empty() && space_of(icc) == ProfileSpace::grey) {
    if (auto done = convert_to_profile(image, srgb_profile()); !done)
      return std::unexpected("Failed to give the image colour: " + done.error());
  } else if (is_grey_space(MagickGetImageColorspace(image)) &&
             MagickTransformImageColorspace(image, sRGBColorspace) == MagickFalse) {
    return std::unexpected("Failed to give the image colour: " +
                           wand_error(image, "MagickTransformImageColorspace"));
  }
  // The type the reader found would make the encoders write grey whatever
  // was drawn; unset, they look at the pixels.
  MagickSetImageType(image, UndefinedType);
  return {};
}

std::string mark_failure(MagickWand* mark, std::string_view call) {
  return "Failed to convert the watermark's colours: " + wand_error(mark, call);
}

std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// True when every entry of the tag table (after the 128-byte header: a
// count, then a signature, offset and size per tag) lies inside the
// profile. lcms reads only the tags a transform needs; libpng and the
// viewers behind it refuse a profile with any tag outside.
bool tags_inside(std::string_view icc) {
  if (icc.size() < 132) return false;
  const std::uint64_t count = be32_at(icc, 128);
  if (132 + 12 * count > icc.size()) return false;
  for (std::uint64_t tag = 0; tag < count; ++tag) {
    const std::size_t entry = 132 + 12 * tag;
    const std::uint64_t offset = be32_at(icc, entry + 4), size = be32_at(icc, entry + 8);
    if (offset + size > icc.size()) return false;
  }
  return true;
}

}  // namespace

ProfileSpace space_of(std::string_view icc) {
  if (!tags_inside(icc)) return ProfileSpace::other;
  Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  if (!profile) return ProfileSpace::other;
  ProfileSpace space = ProfileSpace::other;
  cmsUInt32Number format = 0;
  switch (cmsGetColorSpace(profile.get())) {
    case cmsSigRgbData:
      space = ProfileSpace::rgb, format = TYPE_RGB_8;
      break;
    case cmsSigGrayData:
      space = ProfileSpace::grey, format = TYPE_GRAY_8;
      break;
    case cmsSigCmykData:
      space = ProfileSpace::cmyk, format = TYPE_CMYK_8;
      break;
    default:
      return ProfileSpace::other;
  }
  // Making the transform reads every tag it needs: a header alone proves
  // nothing. The sRGB end is made here, as a profile is not shared between
  // threads.
  const Profile srgb(cmsCreate_sRGBProfile());
  cmsHTRANSFORM transform =
      cmsCreateTransform(profile.get(), format, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL,
                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  if (transform == nullptr) return ProfileSpace::other;
  cmsDeleteTransform(transform);
  return space;
}

bool profile_fits(MagickWand* wand, std::string_view icc) {
  const ProfileSpace pixels = pixel_space(wand);
  return pixels != ProfileSpace::other && space_of(icc) == pixels;
}

void drop_unfit_profiles(MagickWand* wand) {
  (void)for_each_frame(wand, [](MagickWand* frame) -> Step {
    (void)fitting_icc(frame);
    return {};
  });
}

const std::string& srgb_profile() {
  static const std::string profile = profile_bytes(cmsCreate_sRGBProfile());
  return profile;
}

std::string heif_colour_icc(const heif_image_handle* handle) {
  if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
    std::string icc(size, '\0');
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      return icc;
  }
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok ||
      nclx == nullptr)
    return {};
  std::string icc = nclx_profile(*nclx);
  heif_nclx_color_profile_free(nclx);
  return icc;
}

// HEIC and AVIF are written through libheif (heif_writer.h), which keeps it.
bool carries_icc(std::string_view magick_name) {
  return magick_name == "JPEG" || magick_name == "PNG" || magick_name == "WEBP" ||
         magick_name == "TIFF" || magick_name == "PSD" || magick_name == "MIFF" ||
         magick_name == "HEIC" || magick_name == "AVIF";
}

Step profile_to_srgb(MagickWand* wand) {
  if (icc_of(wand).empty()) return {};
  return convert_to_profile(wand, srgb_profile());
}

Step rgb_pixels(MagickWand* wand) {
  switch (MagickGetImageColorspace(wand)) {
    case sRGBColorspace:
    case RGBColorspace:
    case GRAYColorspace:
    case LinearGRAYColorspace:
    case Rec601LumaColorspace:
    case Rec709LumaColorspace:
      return {};
    default:
      break;
  }
  if (MagickTransformImageColorspace(wand, sRGBColorspace) == MagickFalse)
    return std::unexpected(wand_error(wand, "MagickTransformImageColorspace"));
  return {};
}

Step shown_as_srgb(MagickWand* wand) { return for_each_frame(wand, frame_as_srgb); }

Step colour_for_format(MagickWand* wand, std::string_view magick_name) {
  return for_each_frame(wand,
                        [&](MagickWand* frame) { return frame_for_format(frame, magick_name); });
}

Step match_mark_colours(MagickWand* image, MagickWand* mark) {
  // A logo with a profile of its own, or in CMYK, is first shown in sRGB.
  if (auto done = frame_as_srgb(mark); !done)
    return std::unexpected("Failed to convert the watermark's colours: " + done.error());
  if (is_grey_image(image) || space_of(icc_of(image)) == ProfileSpace::grey)
    if (auto done = give_colour(image); !done) return done;
  const std::string icc = icc_of(image);
  if (!icc.empty()) {
    const std::string& srgb = srgb_profile();
    if (MagickSetImageProfile(mark, "icc", srgb.data(), srgb.size()) == MagickFalse)
      return std::unexpected(mark_failure(mark, "MagickSetImageProfile"));
    if (MagickProfileImage(mark, "icc", icc.data(), icc.size()) == MagickFalse)
      return std::unexpected(mark_failure(mark, "MagickProfileImage"));
    return {};
  }
  // Without a profile the mark goes into the image's own space (CMYK by
  // ImageMagick's formula, say), leaving the image's pixels as they were.
  const ColorspaceType space = MagickGetImageColorspace(image);
  if (MagickGetImageColorspace(mark) == space) return {};
  if (MagickTransformImageColorspace(mark, space) == MagickFalse)
    return std::unexpected(mark_failure(mark, "MagickTransformImageColorspace"));
  return {};
}

}  // namespace velto::image
