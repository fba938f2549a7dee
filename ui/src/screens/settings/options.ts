// The choices the settings form offers and the rules that turn typed entries
// into setting values. Labels and descriptions here are shown as written in
// every language.

export interface SizePreset {
  value: string;
  label: string;
  description: string;
  width: number;
  height: number;
}

export const SIZE_PRESETS: readonly SizePreset[] = [
  { value: "custom", label: "Custom", description: "Custom dimensions", width: 0, height: 0 },
  { value: "web-banner", label: "1920 x 1080 (Web Banner)", description: "Web banners, hero images, desktop backgrounds", width: 1920, height: 1080 },
  { value: "web-header", label: "1200 x 400 (Web Header)", description: "Website headers, blog headers, email headers", width: 1200, height: 400 },
  { value: "web-thumbnail", label: "400 x 300 (Web Thumbnail)", description: "Thumbnails, gallery previews, product cards", width: 400, height: 300 },
  { value: "facebook-post", label: "1200 x 630 (Facebook Post)", description: "Facebook posts, link previews", width: 1200, height: 630 },
  { value: "facebook-cover", label: "820 x 312 (Facebook Cover)", description: "Facebook cover photos, profile headers", width: 820, height: 312 },
  { value: "instagram-post", label: "1080 x 1080 (Instagram Post)", description: "Square Instagram posts, product photos", width: 1080, height: 1080 },
  { value: "instagram-story", label: "1080 x 1920 (Instagram Story)", description: "Instagram stories, vertical content, reels", width: 1080, height: 1920 },
  { value: "twitter-header", label: "1500 x 500 (Twitter Header)", description: "Twitter/X profile headers, banners", width: 1500, height: 500 },
  { value: "linkedin-banner", label: "1584 x 396 (LinkedIn Banner)", description: "LinkedIn banners, profile headers", width: 1584, height: 396 },
  { value: "print-a4", label: "2480 x 3508 (Print A4)", description: "A4 printing at 300 DPI", width: 2480, height: 3508 },
  { value: "print-letter", label: "2550 x 3300 (Print Letter)", description: "US Letter printing at 300 DPI", width: 2550, height: 3300 },
  { value: "print-photo-4x6", label: "1800 x 1200 (Photo Print 4x6)", description: "4x6 inch prints at 300 DPI", width: 1800, height: 1200 },
  { value: "print-photo-5x7", label: "2100 x 1500 (Photo Print 5x7)", description: "5x7 inch prints at 300 DPI", width: 2100, height: 1500 },
];

export interface TextOption {
  value: string;
  label: string;
  description: string;
}

// Filter names are ImageMagick's, so value and label are the same text.
const filter = (value: string, description: string): TextOption => ({ value, label: value, description });

export const FILTER_OPTIONS: readonly TextOption[] = [
  filter("Undefined", "System default, automatic selection"),
  filter("Point", "Fastest, pixelated, best for pixel art, icons"),
  filter("Box", "Very fast, good for thumbnails, quick previews"),
  filter("Triangle", "Smooth upscaling, general purpose, web images"),
  filter("Hermite", "Gentle smoothing, natural look, portraits"),
  filter("Hanning", "Smooth transitions, good for photos"),
  filter("Hamming", "Similar to Hanning, different frequency response"),
  filter("Blackman", "Excellent frequency response, high quality"),
  filter("Gaussian", "Soft, smooth, good for artistic effects"),
  filter("Quadratic", "Smooth curves, balanced speed and quality"),
  filter("Cubic", "High quality, sharp details, recommended for photos"),
  filter("Catrom", "Very sharp, preserves edges, ideal for graphics, logos"),
  filter("Mitchell", "Balanced sharpness and smoothness, excellent for photos"),
  filter("Jinc", "High quality, good for upscaling, fine details"),
  filter("Sinc", "Highest quality but slow, professional work, archival"),
  filter("SincFast", "Good quality with better speed, general photography"),
  filter("Kaiser", "Adjustable sharpness, versatile"),
  filter("Welch", "Smooth results, reduces artifacts, natural images"),
  filter("Parzen", "Smooth interpolation, continuous tone images"),
  filter("Bohman", "Smooth transitions, reduces ringing"),
  filter("Bartlett", "Moderate quality, fast processing"),
  filter("Lagrange", "Polynomial-based, smooth gradients, graphics"),
  filter("Lanczos", "Excellent quality (default), best all-around choice"),
  filter("LanczosSharp", "Enhanced sharpness, ideal for text, graphics"),
  filter("Lanczos2", "Faster than standard Lanczos, general purpose"),
  filter("Lanczos2Sharp", "Faster sharp variant, graphics and text"),
  filter("Robidoux", "Good quality, fast, recommended for photos"),
  filter("RobidouxSharp", "Enhanced sharpness, preserves fine details"),
  filter("Cosine", "Smooth curves, artistic effects, gentle resizing"),
  filter("Spline", "Smooth and continuous, natural images, portraits"),
  filter("LanczosRadius", "Adjustable radius, customizable quality"),
  filter("CubicSpline", "Very smooth, continuous tone images"),
];

export interface DpiOption {
  value: number;
  label: string;
  description: string;
}

export const DPI_OPTIONS: readonly DpiOption[] = [
  { value: 72, label: "72 DPI", description: "Web display, screen viewing, social media" },
  { value: 96, label: "96 DPI", description: "Windows default, presentations, web graphics" },
  { value: 150, label: "150 DPI", description: "Draft printing, quick previews" },
  { value: 200, label: "200 DPI", description: "Good quality prints, newsletters, flyers" },
  { value: 300, label: "300 DPI", description: "Professional printing, magazines, photo prints" },
  { value: 600, label: "600 DPI", description: "High-end printing, fine art, portfolios" },
  { value: 1200, label: "1200 DPI", description: "Ultra high resolution, archival, museum quality" },
];

export const FORMAT_OPTIONS: readonly TextOption[] = [
  { value: "jpg", label: "JPEG - Joint Photographic Experts Group", description: "Lossy compression, best for photos, web, social media" },
  { value: "png", label: "PNG - Portable Network Graphics", description: "Lossless with transparency, ideal for graphics, logos, screenshots" },
  { value: "webp", label: "WebP - Web Picture Format", description: "Modern format, excellent compression, faster loading, smaller files" },
  { value: "bmp", label: "BMP - Windows Bitmap", description: "Uncompressed, legacy support, maximum quality, large files" },
  { value: "gif", label: "GIF - Graphics Interchange Format", description: "Animated images, limited colors, memes, web graphics" },
  { value: "tiff", label: "TIFF - Tagged Image File Format", description: "High quality, multi-page, professional printing, archival" },
  { value: "svg", label: "SVG - Scalable Vector Graphics", description: "Vector format, scalable, logos, icons, illustrations" },
  { value: "avif", label: "AVIF - AV1 Image File Format", description: "Next-gen format, superior compression, best quality/size ratio" },
  { value: "heic", label: "HEIC - High Efficiency Image Format", description: "Apple's modern format, iOS devices, excellent compression" },
  { value: "psd", label: "PSD - Adobe Photoshop", description: "Photoshop native, preserves layers, design work, editing" },
  { value: "tga", label: "TGA - Truevision Targa", description: "High quality, alpha channel, game development, video production" },
  { value: "exr", label: "EXR - OpenEXR", description: "High dynamic range, VFX, film production, HDR imaging" },
  { value: "jp2", label: "JP2 - JPEG 2000", description: "Advanced compression, medical imaging, archival, high-quality storage" },
  { value: "miff", label: "MIFF - Magick Image File Format", description: "ImageMagick native, intermediate processing" },
  { value: "mng", label: "MNG - Multiple-image Network Graphics", description: "Animated PNG alternative, complex animations" },
  { value: "pbm", label: "PBM - Portable Bitmap", description: "Simple monochrome, black and white, fax documents" },
  { value: "pgm", label: "PGM - Portable Graymap", description: "Grayscale format, black and white photos, scientific imaging" },
  { value: "ppm", label: "PPM - Portable Pixmap", description: "Color format, simple images, Unix systems" },
  { value: "pnm", label: "PNM - Portable Any Map", description: "Generic portable format, Unix/Linux systems" },
  { value: "xbm", label: "XBM - X11 Bitmap", description: "X11 bitmap, cursors, icons, legacy Unix" },
  { value: "xpm", label: "XPM - X11 Pixmap", description: "X11 pixmap, color cursors, Unix desktop" },
  { value: "xwd", label: "XWD - X11 Window Dump", description: "X11 screen capture, window dumps" },
];

export interface QualityControl {
  label: string;
  description: string;
  /** A string-table key whose text replaces `description`. */
  descriptionKey?: string;
  min: number;
  max: number;
}

const quality = (label: string, description: string, min: number, max: number): QualityControl => ({
  label,
  description,
  min,
  max,
});

const JPEG_QUALITY = quality("Quality (1-100)", "JPEG quality: 1=lowest quality, 100=highest quality", 1, 100);
const HEIC_QUALITY = quality("Quality (0-100)", "HEIC/HEIF quality: 0=lowest quality, 100=highest quality", 0, 100);
const JP2_QUALITY = quality(
  "Quality (0-100)",
  "JPEG-2000 quality: 0=lowest quality, 100=lossless compression. Non-linear mapping to compression ratio",
  0,
  100,
);
const TIFF_QUALITY: QualityControl = {
  ...quality("Compression Level (0-100)", "", 0, 100),
  descriptionKey: "settings.tiffCompressionDesc",
};

/** The quality control of each format that has one, keyed by the lower-cased format. */
export const QUALITY_CONTROLS: Readonly<Record<string, QualityControl>> = {
  jpg: JPEG_QUALITY,
  jpeg: JPEG_QUALITY,
  png: quality(
    "Compression Level (0-100)",
    "PNG compression: 0=no compression, 100=maximum compression. Maps to zlib level (value/10) and filter type (value%10)",
    0,
    100,
  ),
  webp: quality("Quality (0-100)", "WebP quality: 0=lowest quality, 100=highest quality", 0, 100),
  avif: quality("Quality (0-100)", "AVIF quality: 0=lowest quality, 100=highest quality", 0, 100),
  heic: HEIC_QUALITY,
  heif: HEIC_QUALITY,
  jp2: JP2_QUALITY,
  j2k: JP2_QUALITY,
  j2c: JP2_QUALITY,
  tiff: TIFF_QUALITY,
  tif: TIFF_QUALITY,
};

export function qualityControlFor(format: string | undefined): QualityControl | undefined {
  const key = (format ?? "").toLowerCase();
  return Object.prototype.hasOwnProperty.call(QUALITY_CONTROLS, key) ? QUALITY_CONTROLS[key] : undefined;
}

export interface KeyedChoice {
  value: string;
  labelKey: string;
  descriptionKey: string;
}

export const RESIZE_MODES: readonly KeyedChoice[] = [
  { value: "fit", labelKey: "settings.fit", descriptionKey: "settings.fitDesc" },
  { value: "fill", labelKey: "settings.fill", descriptionKey: "settings.fillDesc" },
  { value: "stretch", labelKey: "settings.stretch", descriptionKey: "settings.stretchDesc" },
];

// A watermark type's tile shows its one text both as caption and as line.
export const WATERMARK_TYPES: readonly KeyedChoice[] = [
  { value: "text", labelKey: "settings.textWatermark", descriptionKey: "settings.textWatermark" },
  { value: "image", labelKey: "settings.imageWatermark", descriptionKey: "settings.imageWatermark" },
];

export const WATERMARK_POSITIONS: readonly KeyedChoice[] = [
  { value: "top-left", labelKey: "settings.topLeft", descriptionKey: "settings.topLeftDesc" },
  { value: "top-right", labelKey: "settings.topRight", descriptionKey: "settings.topRightDesc" },
  { value: "bottom-left", labelKey: "settings.bottomLeft", descriptionKey: "settings.bottomLeftDesc" },
  { value: "bottom-right", labelKey: "settings.bottomRight", descriptionKey: "settings.bottomRightDesc" },
  { value: "center", labelKey: "settings.center", descriptionKey: "settings.centerDesc" },
];

/** The insert buttons under the naming pattern, in their order. */
export const PATTERN_VARIABLES: readonly string[] = [
  "{original_name}",
  "{index}",
  "{original_ext}",
  "{year}",
  "{month}",
  "{day}",
  "{camera}",
  "{lens}",
  "{aperture}",
  "{shutter}",
  "{iso}",
  "{focal_length}",
];

/** Used when the system's font list cannot be had. */
export const FALLBACK_FONTS: readonly string[] = ["Arial", "Times New Roman", "Courier New", "Helvetica", "Verdana"];

// --- Typed entries to values -------------------------------------------------

/** Width and height: an integer; an entry that is not a number gives 0. */
export function parseDimension(text: string): number {
  return parseInt(text, 10) || 0;
}

/** Font size: decimals stay; an entry that is not a number, or 0, gives 24. */
export function parseFontSize(text: string): number {
  return parseFloat(text) || 24;
}

/** DPI choice: an integer; a text that is not one gives 72. */
export function parseDpi(text: string): number {
  return parseInt(text, 10) || 72;
}

/** Counter start number: not a number gives 1, negatives give 0. */
export function parseStartNumber(text: string): number {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return 1;
  return Math.max(0, n);
}

/** Counter padding: not a number, or 0, gives 1; held between 1 and 10. */
export function parsePaddingDigits(text: string): number {
  const n = parseInt(text, 10) || 1;
  return Math.min(10, Math.max(1, n));
}

/** The counter token of the naming pattern: {###:1} for three digits from 1. */
export function counterToken(start: number, padding: number): string {
  return "{" + "#".repeat(Math.max(1, padding)) + ":" + String(start) + "}";
}

const COUNTER_TOKEN = /\{#+:\d+\}/;

/**
 * Whether the naming pattern deserves the warning: renaming is on, the
 * pattern is not empty and it holds nothing that makes names differ.
 */
export function patternNeedsVariable(renameEnabled: boolean, pattern: string): boolean {
  if (!renameEnabled || pattern === "") return false;
  return !(pattern.includes("{original_name}") || pattern.includes("{index}") || COUNTER_TOKEN.test(pattern));
}
