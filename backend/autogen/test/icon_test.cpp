/*
 * Checks that icons in PNG, JPEG and GIF come out as plain RGBA PNGs, and that damaged, oversized
 * or foreign input is refused with one fixed error. The helpers build the input in memory with
 * libpng, libjpeg and giflib, or chunk by chunk where a library would not write what is wanted.
 * Accepted pictures go through ReencodeIconPNG, then back through DecodeIcon for a look at size
 * and first pixel, and through the "file" tool as a second opinion on the header.
 */
#include "backend/autogen/icon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include "backend/autogen/test/util.h"
#include "tests/fakes/pki.h"

namespace pf::autogen {
namespace {

using testing::Sh;
using testing::WriteFile;

// ---- fixtures, written with the same libraries ----

void AppendFn(png_structp png, png_bytep d, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(d), n);
}

// A PNG of any colour type; rows hold the packed samples.
std::string WritePng(uint32_t w, uint32_t h, int color, int depth, const std::vector<std::string>& rows,
                     bool interlace = false, std::vector<png_color> palette = {}, std::string trns = {}) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendFn, nullptr);
  // With Adam7 set, png_write_image runs all the passes itself, so the rows are handed over once
  // in either case.
  png_set_IHDR(png, info, w, h, depth, color, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency must be set before png_write_info, which writes their chunks ahead of
  // the image data.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty())
    png_set_tRNS(png, info, reinterpret_cast<png_const_bytep>(trns.data()), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  // libpng takes non-const row pointers but only reads them when writing; the strings in rows must
  // stay alive until png_write_image returns.
  for (const auto& r : rows) ptrs.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(r.data())));
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// One flat colour, mid-gray or red. The input colour space must be set before jpeg_set_defaults,
// which derives its settings from it, and the progressive script must come after the defaults and
// before the start.
std::string Jpeg(uint32_t w, uint32_t h, bool gray, bool progressive = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and updates buf and size when compression finishes; destroying
  // the compressor does not free it, hence the free below.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = gray ? 1 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::string row(w * (gray ? 1 : 3), '\0');
  // In RGB every third byte, starting at 0, is red: ff 00 00 ff 00 00 and so on. The same row is
  // written h times.
  for (size_t i = 0; i < row.size(); ++i) row[i] = gray ? '\x80' : (i % 3 == 0 ? '\xff' : '\0');  // red
  while (c.next_scanline < h) {
    JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// Write callback for giflib; returning fewer than n bytes would count as a write error.
int GifAppend(GifFileType* g, const GifByteType* d, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(d), n);
  return n;
}

// Frames of one colour index each, over a two-colour palette (red, blue)
// with index 2 transparent.
std::string Gif(int sw, int sh, const std::vector<std::tuple<int, int, int, int, int>>& frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, GifAppend, &err);
  GifColorType colors[4] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(g, sw, sh, 2, 0, map);
  for (auto [left, top, w, h, index] : frames) {
    // A graphic control block: flag 1 turns transparency on, 10 and 0 are the delay in hundredths
    // of a second, low byte first, and 2 is the transparent index. It applies to the image that
    // follows, so it is written before each frame.
    GifByteType gce[4] = {1, 10, 0, 2};  // transparent index 2
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(g, left, top, w, h, false, nullptr);
    std::vector<GifPixelType> line(w, static_cast<GifPixelType>(index));
    for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  }
  // Closing writes the GIF trailer into out, so it must come before the return.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// A PNG chunk: length, type, data and CRC, numbers with the high byte first. The length counts the
// data alone, while the CRC covers type and data. An empty IEND is thus 4 + 4 + 0 + 4 = 12 bytes.
std::string Chunk(const char* type, std::string_view data) {
  std::string c;
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((n >> s) & 0xff);
  std::string body = std::string(type, 4) + std::string(data);
  c += body;
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((crc >> s) & 0xff);
  return c;
}

// Four bytes per pixel, rows without padding: in an image 192 wide, (40, 96) starts at byte (96 *
// 192 + 40) * 4 = 73888.
std::string Px(const Rgba& img, uint32_t x, uint32_t y) { return img.pixels.substr((y * img.width + x) * 4, 4); }

// ---- tests ----

TEST(IconTest, FormatsAreToldByContentAndComeOutAsRgbaPng) {
  std::string rgba_row;
  for (int x = 0; x < 3; ++x) rgba_row += std::string("\x10\x20\x30\x40", 4);
  // An empty first_pixel marks the JPEG cases, whose lossy colours are not compared. The 16-bit
  // case expects the high byte of each sample, so ff00 8000 0000 gives ff 80 00. In the palette
  // case the first pixel is index 1, so it takes the second colour and the second alpha, 0.
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t w, h;
    std::string first_pixel;
  } cases[] = {
      {"rgba", WritePng(3, 2, PNG_COLOR_TYPE_RGBA, 8, {rgba_row, rgba_row}), 3, 2, std::string("\x10\x20\x30\x40", 4)},
      {"interlaced rgba", WritePng(3, 2, PNG_COLOR_TYPE_RGBA, 8, {rgba_row, rgba_row}, true), 3, 2,
       std::string("\x10\x20\x30\x40", 4)},
      {"gray", WritePng(2, 1, PNG_COLOR_TYPE_GRAY, 8, {"\x7f\x00"}), 2, 1, std::string("\x7f\x7f\x7f\xff", 4)},
      {"16-bit rgb", WritePng(1, 1, PNG_COLOR_TYPE_RGB, 16, {std::string("\xff\x00\x80\x00\x00\x00", 6)}), 1, 1,
       std::string("\xff\x80\x00\xff", 4)},
      {"palette with transparency",
       WritePng(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {std::string("\x01\x00", 2)}, false, {{1, 2, 3}, {4, 5, 6}},
                std::string("\xff\x00", 2)),
       2, 1, std::string("\x04\x05\x06\x00", 4)},
      {"jpeg", Jpeg(16, 8, false), 16, 8, ""},
      {"progressive jpeg", Jpeg(16, 8, false, true), 16, 8, ""},
      {"gray jpeg", Jpeg(8, 8, true), 8, 8, ""},
      {"gif", Gif(4, 4, {{0, 0, 4, 4, 1}}), 4, 4, std::string("\x00\x00\xff\xff", 4)},
      {"gif transparent", Gif(2, 2, {{0, 0, 2, 2, 2}}), 2, 2, std::string(4, '\0')},
      // Animated: the first frame, at its own size.
      {"animated gif", Gif(8, 8, {{1, 1, 3, 2, 0}, {0, 0, 8, 8, 1}}), 3, 2, std::string("\xff\x00\x00\xff", 4)},
  };
  fakes::TempDir dir;
  for (const auto& c : cases) {
    auto png = ReencodeIconPNG(c.bytes);
    ASSERT_TRUE(png) << c.what << ": " << png.error().Text();
    auto back = DecodeIcon(*png);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->width, c.w) << c.what;
    EXPECT_EQ(back->height, c.h) << c.what;
    if (!c.first_pixel.empty()) {
      EXPECT_EQ(Px(*back, 0, 0), c.first_pixel) << c.what;
    } else {
      std::string p = Px(*back, 0, 0);
      // JPEG has no alpha channel, so the pixel must come out opaque.
      EXPECT_EQ(p[3], '\xff') << c.what;
    }
    WriteFile(dir.Path() / "out.png", *png);
    auto f = Sh("file -b '" + (dir.Path() / "out.png").string() + "'");
    EXPECT_EQ(f.out, "PNG image data, " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                         ", 8-bit/color RGBA, non-interlaced\n")
        << c.what;
  }
  // Same picture, same bytes, in every process and on every run: package
  // ids depend on them.
  auto again = ReencodeIconPNG(cases[0].bytes);
  ASSERT_TRUE(again);
  std::string hex;
  for (unsigned char ch : *again) hex += fmt::format("{:02x}", ch);
  // The comparison pins the compressed stream as well, so a change of compression level or row
  // filter fails here even when the pixels stay the same.
  EXPECT_EQ(hex,
            "89504e470d0a1a0a0000000d49484452000000030000000208060000009d74661a00000013494441540899631450307060800226"
            "062400000eae00a4c3ad11070000000049454e44ae426082");
}

TEST(IconTest, AnythingButAWholePictureIsRefused) {
  std::string row(4 * 4, '\x33');
  const std::string png = WritePng(4, 4, PNG_COLOR_TYPE_RGBA, 8, {row, row, row, row});
  const std::string jpeg = Jpeg(64, 64, false);
  const std::string gif = Gif(4, 4, {{0, 0, 4, 4, 1}});
  // 30000 x 30000 declared: 3.6 GB of pixels from a few kilobytes.
  std::string ihdr;
  // High byte first, as PNG stores numbers: 30000 is 0x7530, so 00 00 75 30.
  for (uint32_t v : {30000u, 30000u})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  // Bit depth 8 and colour type 6, which is RGBA, then the default compression, filter and no
  // interlacing.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string zeros(1 << 20, '\0'), packed(compressBound(zeros.size()), '\0');
  // In: the room in packed; out: the length used, to which the string is then cut.
  uLongf plen = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &plen, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  packed.resize(plen);
  const std::string bomb =
      std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", packed) + Chunk("IEND", "");
  // 4096 x 4097 x 4 is just past 64 MiB.
  const std::string over = Jpeg(4096, 4097, true);

  // The JPEG above has one gray channel, yet the limit counts four bytes per decoded pixel: 4096 *
  // 4097 * 4 = 67125248, against 67108864 for 64 MiB. Among the cases below, cutting 12 bytes from
  // the PNG removes exactly its IEND chunk, and the last GIF frame reaches to 2 + 4 = 6 on a
  // screen 4 wide.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not a picture"},
      {"webp", std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16) + std::string(18, '\x01')},
      {"png without its end", png.substr(0, png.size() - 12)},
      {"png cut in half", png.substr(0, png.size() / 2)},
      {"png signature only", png.substr(0, 8)},
      {"png with a bad crc",
       [&] {
         std::string b = png;
         // Signature 8, length 4, type 4 and IHDR data 13 make 29 bytes, so index 30 lies inside
         // the CRC of IHDR and the picture data stays intact.
         b[30] ^= 1;
         return b;
       }()},
      {"png bomb", bomb},
      {"jpeg cut short", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg over the pixel limit", over},
      {"gif cut short", gif.substr(0, gif.size() - 8)},
      {"gif without a frame", Gif(4, 4, {})},
      {"gif frame outside the screen", Gif(4, 4, {{2, 2, 4, 4, 1}})},
  };
  for (const auto& c : cases) {
    auto r = ReencodeIconPNG(c.bytes);
    ASSERT_FALSE(r) << c.what;
    // Text and kind are the same whatever the cause, so callers can rely on a single answer for a
    // bad icon.
    EXPECT_EQ(r.error().Text(), kInvalidIconText) << c.what;
    EXPECT_EQ(r.error().Kind(), ErrKind::InvalidArgument) << c.what;
  }
}

TEST(IconTest, DefaultIconIsA192SquareRgbaPng) {
  auto img = DecodeIcon(defaultAutogenIconPNG());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 192u);
  EXPECT_EQ(img->height, 192u);
  EXPECT_EQ(Px(*img, 0, 0), "\xff\xff\xff\xff");                    // white
  // The colour starts with a zero byte, so the string needs its length; the white one above does
  // not.
  EXPECT_EQ(Px(*img, 40, 96), std::string("\x00\x80\x80\xff", 4));  // teal
  fakes::TempDir dir;
  WriteFile(dir.Path() / "d.png", defaultAutogenIconPNG());
  EXPECT_EQ(Sh("file -b '" + (dir.Path() / "d.png").string() + "'").out,
            "PNG image data, 192 x 192, 8-bit/color RGBA, non-interlaced\n");
  // The committed file is what the binary carries.
  EXPECT_EQ(testing::ReadFile(PF_SOURCE_DIR "/backend/autogen/default_icon.png"), defaultAutogenIconPNG());
}

}  // namespace
}  // namespace pf::autogen
