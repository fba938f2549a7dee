#!/usr/bin/env bash
# Installs everything Velto needs on Debian 12: the system packages for the
# native build, the tests and the benchmarks, then the front end's npm packages.
# Safe to run again; it only calls apt-get when a package is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # native build
  build-essential cmake pkg-config ninja-build
  nlohmann-json3-dev libasio-dev libsqlite3-dev libmagickwand-6.q16-dev
  libmicrohttpd-dev libicu-dev libssl-dev libbrotli-dev libqrencode-dev libpng-dev uuid-dev
  librsvg2-dev
  # a HEIC or AVIF file that ImageMagick cannot read: the decoder says why;
  # the size of a WebP file, which ImageMagick 6 learns only by decoding it
  libheif-dev libwebp-dev
  # the EXIF block an output keeps: its thumbnail, pixel size and a TIFF's EXIF directory
  libexiv2-dev
  # colour profiles: an sRGB one made at run time, an nclx description made one
  liblcms2-dev
  # DNG files, which ImageMagick 6 reads only through an outside program
  libraw-dev
  # GIF frames drawn on their screen one at a time, and the limit a GIF or
  # JPEG 2000 header is over, which ImageMagick 6 leaves unnamed
  libgif-dev libopenjp2-7-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # fonts ImageMagick can draw watermark text with; the tracer its SVG encoder runs
  fonts-dejavu-core potrace
  # the page's Chinese and Japanese texts
  fonts-noto-cjk
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libtiff-dev libjpeg62-turbo-dev
  xvfb xauth xdotool openbox webkit2gtk-driver chromium imagemagick zbar-tools curl libvips-tools
  # the metadata of outputs read back by a tool of its own; HEIC and AVIF
  # sources written by libheif's own encoder program
  libimage-exiftool-perl libheif-examples
  # a window manager's close of the window (WM_DELETE_WINDOW), which xdotool cannot ask for
  wmctrl
  # a print (CMYK) colour profile with tables of its own, for the colour tests
  libgs-common
  # another allocator preloaded, as some users run every program
  libjemalloc2
  # animated WebP files as gif2webp, img2webp and webpmux write them, for the animation tests
  webp
  # animations written by another library than the one that reads them (Pillow),
  # run by Debian's python3
  python3-pil
)
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for dir in ui tests/e2e; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
