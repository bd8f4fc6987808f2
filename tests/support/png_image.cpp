/*
 * Decodes PNG files through libpng's simplified API and measures how much of an image differs from
 * its most frequent colour.
 */
#include "tests/support/png_image.h"

#include <png.h>

#include <unordered_map>

namespace kestrom::testing {

std::optional<RgbaImage> ReadPng(const std::string& path, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    *error = image.message;
    return std::nullopt;
  }
  // Set before the size is computed and the read finished: libpng converts to this layout, and
  // PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    *error = image.message;
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

InkStats MeasureInk(const RgbaImage& image) {
  std::unordered_map<std::uint32_t, std::size_t> counts;
  const std::size_t n = image.pixels.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.pixels[i * 4];
    // Packs the four channels into one key, so alpha counts too: 255, 0, 0, 255 becomes
    // 0xFF0000FF.
    ++counts[static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3]];
  }
  std::size_t background = 0;
  for (const auto& [colour, count] : counts) background = std::max(background, count);
  InkStats stats;
  stats.colours = counts.size();
  // If 90 of 100 pixels share a colour the result is 0.1; an image without pixels gives 0 instead
  // of a division by zero.
  stats.ink_share = n == 0 ? 0 : 1.0 - static_cast<double>(background) / static_cast<double>(n);
  return stats;
}

}  // namespace kestrom::testing
