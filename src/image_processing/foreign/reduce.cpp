#include "image_processing/foreign/reduce.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "image_processing/steps.h"

namespace velto::image::foreign {

namespace {

// One pixel's four samples at once: colour (weighted by alpha) and alpha,
// or colour and a fourth sample that is carried along unweighted.
using Pixel4 = float __attribute__((vector_size(16)));

// ImageMagick's guard against dividing by nothing (PerceptibleReciprocal).
constexpr double kEpsilon = 1e-12;

double reciprocal(double x) {
  const double sign = x < 0 ? -1.0 : 1.0;
  return sign * x >= kEpsilon ? 1.0 / x : sign / kEpsilon;
}

double sinc(double x) {
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Three lobes of sinc windowed by its own widest lobe.
double lanczos(double x) { return sinc(x / 3) * sinc(x); }

// Each output pixel's taps along one side: `count` source pixels from
// `first`, their weights at `offset` in `weights`.
struct Taps {
  std::size_t first = 0, count = 0, offset = 0;
};
struct Axis {
  std::vector<Taps> taps;
  std::vector<float> weights;
  std::size_t most = 1;  // the largest count

  void add(std::size_t first, const std::vector<double>& w) {
    taps.push_back({first, w.size(), weights.size()});
    weights.insert(weights.end(), w.begin(), w.end());
    most = std::max(most, w.size());
  }
};

// As ImageMagick's resize lays them out: the support widened by the
// reduction, each pixel's centre a hair past its middle, the taps cut at the
// edge and normalised to sum to one.
Axis lanczos_axis(std::size_t in, std::size_t out) {
  const double factor = static_cast<double>(out) / static_cast<double>(in);
  double scale = std::max(1.0 / factor + kEpsilon, 1.0);
  double support = scale * 3.0;
  if (support < 0.5) support = 0.5, scale = 1.0;
  scale = reciprocal(scale);
  Axis axis;
  std::vector<double> w;
  for (std::size_t x = 0; x < out; ++x) {
    const double bisect = (static_cast<double>(x) + 0.5) / factor + kEpsilon;
    const auto start = static_cast<std::size_t>(std::max(bisect - support + 0.5, 0.0));
    const auto stop =
        static_cast<std::size_t>(std::min(bisect + support + 0.5, static_cast<double>(in)));
    w.clear();
    double density = 0;
    for (std::size_t n = start; n < stop; ++n) {
      w.push_back(lanczos(scale * (static_cast<double>(n) - bisect + 0.5)));
      density += w.back();
    }
    if (w.empty()) {  // no source pixel within reach: the nearest one
      axis.add(std::min(static_cast<std::size_t>(bisect), in - 1), {1.0});
      continue;
    }
    if (density != 0 && density != 1)
      for (double& v : w) v *= reciprocal(density);
    axis.add(start, w);
  }
  return axis;
}

// Each output pixel the mean of the source it covers, a pixel that straddles
// its edge counted by the part inside.
Axis average_axis(std::size_t in, std::size_t out) {
  const double span = static_cast<double>(in) / static_cast<double>(out);
  Axis axis;
  std::vector<double> w;
  for (std::size_t x = 0; x < out; ++x) {
    const double lo = static_cast<double>(x) * span, hi = lo + span;
    const auto first = static_cast<std::size_t>(lo);
    const auto last = std::min(static_cast<std::size_t>(std::ceil(hi)), in);
    w.clear();
    for (std::size_t n = first; n < last; ++n) {
      const double covered =
          std::min(hi, static_cast<double>(n + 1)) - std::max(lo, static_cast<double>(n));
      w.push_back(std::max(covered, 0.0) / span);
    }
    axis.add(first, w);
  }
  return axis;
}

// The sum of `count` pixels from `p` by their weights, in four running sums
// so that the adds do not wait on each other.
inline Pixel4 weighted_sum(const Pixel4* p, const float* w, std::size_t count) {
  Pixel4 a{}, b{}, c{}, d{};
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    a += w[k] * p[k];
    b += w[k + 1] * p[k + 1];
    c += w[k + 2] * p[k + 2];
    d += w[k + 3] * p[k + 3];
  }
  for (; k < count; ++k) a += w[k] * p[k];
  return (a + b) + (c + d);
}

inline float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// A pass's weighted sum as the image between ImageMagick's two passes holds
// it: colour divided by the alpha it was weighted with, both clamped; kept
// weighted by alpha again for the next pass.
inline Pixel4 settle(Pixel4 px, bool alpha) {
  if (!alpha) return Pixel4{clamp01(px[0]), clamp01(px[1]), clamp01(px[2]), clamp01(px[3])};
  const auto back = static_cast<float>(reciprocal(px[3]));
  const float kept = clamp01(px[3]);
  return Pixel4{clamp01(px[0] * back) * kept, clamp01(px[1] * back) * kept,
                clamp01(px[2] * back) * kept, kept};
}

}  // namespace

// One separable resampling from `from` to `to`: each source row resampled
// across as it arrives into a ring of the rows the next output row needs,
// then those rows resampled down.
struct Reducer::Pass {
  Pass(Extent from, Extent to, bool average)
      : from(from),
        to(to),
        across(average ? average_axis(from.width, to.width) : lanczos_axis(from.width, to.width)),
        down(average ? average_axis(from.height, to.height) : lanczos_axis(from.height, to.height)),
        source(from.width),
        ring(down.most * to.width),
        sum(to.width) {}

  template <typename T>
  std::vector<std::uint8_t> run(Layout of, const RowSource& row) {
    layout = of;
    std::vector<std::uint8_t> out(to.width * to.height * layout.channels * sizeof(T));
    auto* samples = reinterpret_cast<T*>(out.data());
    std::size_t next = 0;  // the next source row to take
    for (std::size_t y = 0; y < to.height; ++y) {
      const Taps& t = down.taps[y];
      for (; next < t.first + t.count; ++next)
        resample_across(static_cast<const T*>(row(next)), slot(next));
      std::ranges::fill(sum, Pixel4{});
      for (std::size_t k = 0; k < t.count; ++k) {
        const float w = down.weights[t.offset + k];
        const Pixel4* line = slot(t.first + k);
        for (std::size_t x = 0; x < to.width; ++x) sum[x] += w * line[x];
      }
      write_row(samples + y * to.width * layout.channels);
    }
    return out;
  }

  template <typename T>
  static constexpr float kMax = sizeof(T) == 1 ? 255.0f : 65535.0f;

  Pixel4* slot(std::size_t source_row) { return &ring[(source_row % down.most) * to.width]; }

  template <typename T>
  void resample_across(const T* in, Pixel4* line) {
    constexpr float unit = 1.0f / kMax<T>;
    const std::size_t c = layout.channels;
    for (std::size_t x = 0; x < from.width; ++x) {
      const T* p = in + x * c;
      Pixel4 v{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
               c == 4 ? static_cast<float>(p[3]) : 0.0f};
      v *= unit;
      if (layout.alpha) v *= Pixel4{v[3], v[3], v[3], 1.0f};
      source[x] = v;
    }
    for (std::size_t x = 0; x < to.width; ++x) {
      const Taps& t = across.taps[x];
      line[x] =
          settle(weighted_sum(&source[t.first], &across.weights[t.offset], t.count), layout.alpha);
    }
  }

  template <typename T>
  void write_row(T* dest) {
    const std::size_t c = layout.channels;
    for (std::size_t x = 0; x < to.width; ++x) {
      Pixel4 px = sum[x];
      if (layout.alpha) {
        const auto back = static_cast<float>(reciprocal(px[3]));
        px *= Pixel4{back, back, back, 1.0f};
      }
      for (std::size_t i = 0; i < c; ++i)
        dest[x * c + i] = static_cast<T>(clamp01(px[i]) * kMax<T> + 0.5f);
    }
  }

  Extent from, to;
  Layout layout;  // of the run under way
  Axis across, down;
  std::vector<Pixel4> source, ring, sum;
};

Reducer::Reducer(Extent from, Extent target) {
  // Beyond 32 bits a side no read gets this far.
  const auto side = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  const Size shrunk =
      shrunk_size({side(from.width), side(from.height)}, {side(target.width), side(target.height)});
  Extent between{shrunk.width, shrunk.height};
  if (between != from) average_ = std::make_unique<Pass>(from, between, true);
  lanczos_ = std::make_unique<Pass>(between, target, false);
}

Reducer::~Reducer() = default;
Reducer::Reducer(Reducer&&) noexcept = default;
Reducer& Reducer::operator=(Reducer&&) noexcept = default;

std::vector<std::uint8_t> Reducer::run(Layout layout, const RowSource& row) {
  const auto through = [&](auto sample) -> std::vector<std::uint8_t> {
    using T = decltype(sample);
    if (!average_) return lanczos_->run<T>(layout, row);
    const std::vector<std::uint8_t> averaged = average_->run<T>(layout, row);
    const std::size_t stride = average_->to.width * layout.pixel_bytes();
    return lanczos_->run<T>(layout, [&](std::size_t y) { return averaged.data() + y * stride; });
  };
  return layout.deep ? through(std::uint16_t{}) : through(std::uint8_t{});
}

bool reduces(Extent from, Extent target) {
  return target.width != 0 && target.height != 0 && target.width <= from.width &&
         target.height <= from.height && target != from;
}

}  // namespace velto::image::foreign
