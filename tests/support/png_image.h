// Reading PNG files (browser screenshots) into pixels, so tests can look at what was drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::testing {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes per pixel, rows top to bottom
};

// The image, or nullopt with *error set when the file is not a readable PNG.
std::optional<RgbaImage> ReadPng(const std::string& path, std::string* error);

// Share of pixels that differ from the most common colour (the background), and the number of
// distinct colours: a blank page has a share near 0 and a handful of colours.
struct InkStats {
  double ink_share = 0;
  std::size_t colours = 0;
};
InkStats MeasureInk(const RgbaImage& image);

}  // namespace kestrom::testing
