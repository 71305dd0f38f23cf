#include "tucamsim/frame_source.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace tucamsim {

namespace {

// xorshift64*: cheap, good enough for noise.
struct Rng {
  // Must start non-zero: shifts and xors of zero stay zero, and every output would be zero.
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

// splitmix64: spreads a frame index over the window offsets.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

const FrameSource& FrameSource::Get() {
  static const FrameSource* source = new FrameSource();  // lives for the process
  return *source;
}

FrameSource::FrameSource() {
  constexpr size_t rows = kHeight + kSpareRows;
  constexpr double kOffset = 100;     // dark level, DN
  constexpr double kReadNoise = 1.6;  // DN rms
  Rng rng{0x243F6A8885A308D3ULL};

  // Standard normal samples, reused through random indices.
  std::array<float, 1 << 16> normal{};
  for (size_t i = 0; i < normal.size(); i += 2) {
    // Box-Muller: two uniforms give two independent normals. Uniform can return 0, whose logarithm
    // is infinite, hence the floor on u1.
    const double u1 = std::max(rng.Uniform(), 1e-300), u2 = rng.Uniform();
    const double r = std::sqrt(-2 * std::log(u1));
    normal[i] = static_cast<float>(r * std::cos(2 * M_PI * u2));
    normal[i + 1] = static_cast<float>(r * std::sin(2 * M_PI * u2));
  }

  // Mean signal: shading falling off from the centre plus a column pattern.
  std::vector<float> mean(size_t{kWidth} * rows);
  std::vector<float> column(kWidth);
  // One offset per column, shared by all rows. The mask keeps the index within the table's 65536
  // entries.
  for (auto& c : column) c = static_cast<float>(normal[rng.Next() & 0xFFFF] * 1.5);
  const double cx = kWidth / 2.0, cy = rows / 2.0, r2max = cx * cx + cy * cy;
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
      // Shading adds 60 at the centre and 0 at the corner x = 0, y = 0, where the squared distance
      // equals r2max.
      mean[y * kWidth + x] =
          static_cast<float>(60 * (1 - (dx * dx + dy * dy) / r2max)) + column[x];
    }
  }
  // Bright spots (beads, cells) of varied size and brightness.
  for (int spot = 0; spot < 40; ++spot) {
    const double sx = rng.Uniform() * kWidth, sy = rng.Uniform() * rows;
    const double sigma = 2 + rng.Uniform() * 25, peak = 50 + rng.Uniform() * 3000;
    // At 4 sigma a spot has dropped to exp(-8), about 0.03% of its peak, so the cut-off leaves no
    // visible edge.
    const auto reach = static_cast<long>(4 * sigma);
    const long x0 = std::max(0L, static_cast<long>(sx) - reach);
    const long x1 = std::min(static_cast<long>(kWidth) - 1, static_cast<long>(sx) + reach);
    const long y0 = std::max(0L, static_cast<long>(sy) - reach);
    const long y1 = std::min(static_cast<long>(rows) - 1, static_cast<long>(sy) + reach);
    for (long y = y0; y <= y1; ++y) {
      for (long x = x0; x <= x1; ++x) {
        const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - sy;
        mean[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] +=
            static_cast<float>(peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
      }
    }
  }
  // Shot noise (Gaussian approximation) and read noise around the dark level.
  pool_.resize(mean.size());
  for (size_t i = 0; i < mean.size(); ++i) {
    // The floor at 0 keeps the square root below real. A signal of 100 gives noise of sqrt(100 +
    // 2.56), about 10.1.
    const double signal = std::max(0.0, static_cast<double>(mean[i]) + 60);
    const double noise = std::sqrt(signal + kReadNoise * kReadNoise);
    const double v = kOffset + signal + noise * normal[rng.Next() & 0xFFFF];
    pool_[i] = static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
  }
}

void FrameSource::Fill(uint64_t index, uint8_t* out) const { Fill(index, out, 1, 2); }

void FrameSource::Fill(uint64_t index, uint8_t* out, uint32_t binning,
                       uint32_t bytesPerPixel) const {
  const uint64_t h = mix(index);
  const size_t start = (h % kSpareRows) * kWidth + (h >> 32) % kWidth;
  const uint16_t* window = pool_.data() + start;  // kWidth x kHeight sensor pixels
  if (binning == 1 && bytesPerPixel == 2) {
    std::memcpy(out, window, kImageBytes);
  } else {
    const size_t side = kWidth / binning, rows = kHeight / binning;
    const uint32_t area = binning * binning;
    for (size_t y = 0; y < rows; ++y) {
      for (size_t x = 0; x < side; ++x) {
        uint32_t sum = 0;
        for (size_t dy = 0; dy < binning; ++dy)
          for (size_t dx = 0; dx < binning; ++dx)
            sum += window[(y * binning + dy) * kWidth + x * binning + dx];
        const uint32_t v = (sum + area / 2) / area;
        const size_t at = y * side + x;
        if (bytesPerPixel == 1) {
          out[at] = static_cast<uint8_t>(std::min<uint32_t>(v >> 4, 255));
        } else {
          out[2 * at] = static_cast<uint8_t>(v);  // little-endian
          out[2 * at + 1] = static_cast<uint8_t>(v >> 8);
        }
      }
    }
  }
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(index >> (8 * i));
  std::memcpy(out, le, sizeof le);
}

}  // namespace tucamsim
