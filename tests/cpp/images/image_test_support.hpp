// Shared by the image tests: the 5 x 3 pattern every corpus sample shows (the corpus is
// made by tests/data/images/make_corpus.py), file reading and sample access.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/image.hpp"

namespace solvane::protocol::test {

inline constexpr std::uint32_t kPatternWidth = 5;
inline constexpr std::uint32_t kPatternHeight = 3;

inline std::array<int, 4> pattern_rgba8(int x, int y) {
  return {40 * x + 20, 80 * y + 30, 200 - 30 * x - 20 * y, 250 - 30 * x - 40 * y};
}
inline int pattern_gray8(int x, int y) { return 40 * x + 30 * y + 10; }
inline std::array<int, 4> pattern_rgba16(int x, int y) {
  return {12000 * x + 300 * y + 7, 65535 - 9000 * x - 100 * y, 1000 * y + 5 * x, 65535 - 5000 * x - 7000 * y};
}
inline int pattern_gray16(int x, int y) { return 10000 * x + 2000 * y + 1; }

inline std::string data_path(const std::string& name) { return std::string(SOLVANE_TEST_DATA_DIR) + "/images/" + name; }

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Sample c of pixel (x, y) as a double (integer samples unscaled).
inline double sample(const Image& image, std::uint32_t x, std::uint32_t y, unsigned c) {
  const unsigned bps = bytes_per_sample(image.layout);
  const std::uint8_t* p =
      image.pixels.data() + ((std::size_t{y} * image.width + x) * channel_count(image.layout) + c) * bps;
  if (bps == 1) return *p;
  if (bps == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// A deterministic image of any layout, for round trips.
inline Image make_test_image(std::uint32_t w, std::uint32_t h, PixelLayout layout, std::uint32_t seed = 1) {
  Image image = Image::blank(w, h, layout);
  std::uint32_t state = seed;
  for (auto& b : image.pixels) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

}  // namespace solvane::protocol::test
