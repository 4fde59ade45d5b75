// Application icons: an uploaded picture (PNG, JPEG or GIF, told by its
// content) decoded with the reference decoders and encoded again as an
// 8-bit RGBA PNG with libpng's default settings; an animated GIF gives its
// first frame. A picture whose decoded size would pass kMaxIconPixelsBytes
// is refused from its header, before any pixel is decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pf::autogen {

// The most of an upload that is read.
inline constexpr size_t kMaxIconUploadBytes = 4 << 20;
// The most a decoded picture may take as RGBA.
inline constexpr size_t kMaxIconPixelsBytes = 64 << 20;

inline constexpr std::string_view kInvalidIconText = "icon must be a valid png/jpg/gif image";

// The built-in icon: 192 x 192, 8-bit RGBA, non-interlaced. Package ids
// depend on its bytes, so it never changes.
std::string_view defaultAutogenIconPNG();

// The picture in bytes as PNG. Errors: InvalidArgument with
// kInvalidIconText for anything that is not a whole picture of the three
// formats (or is too large); "encode icon png failed: ..." when encoding
// fails.
Result<std::string> ReencodeIconPNG(std::string_view bytes);

// A decoded picture, 8-bit RGBA rows without padding.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::string pixels;
};
Result<Rgba> DecodeIcon(std::string_view bytes);
Result<std::string> EncodePNG(const Rgba& img);

}  // namespace pf::autogen
