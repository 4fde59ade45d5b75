/*
 * Turns an uploaded picture into RGBA pixels and those into a PNG. DecodeIcon picks a decoder by
 * the leading bytes; each decoder checks the size limit before allocating pixels and gives tightly
 * packed rows, which EncodePNG needs. libpng and libjpeg report errors by longjmp, so their work
 * sits in helpers that take a pointer to a state struct. The outer function owns that struct,
 * frees the library's objects whichever way the helper returns, and reports failure as a Result.
 */
#include "backend/autogen/icon.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace pf::autogen {

namespace {

// The most scans a progressive JPEG may have; more only costs time.
constexpr int kMaxJpegScans = 500;

Error Invalid() { return Error(std::string(kInvalidIconText), ErrKind::InvalidArgument); }

// The product is taken in 64 bits, so dimensions from a header cannot wrap it. The limit equals
// 4096 x 4096 pixels: 4096 * 4096 * 4 is exactly 67108864 and passes, while 4097 x 4096 fails.
bool FitsLimit(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w * h * 4 <= kMaxIconPixelsBytes; }

// ---- PNG ----

struct PngSource {
  const unsigned char* data;
  size_t size, off;
};

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource src{};
  Rgba img;
  std::vector<png_bytep> rows;
};

[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// libpng expects exactly len bytes, so a short source is an error. png_error does not return,
// which keeps the copy inside the data and off no greater than size.
void PngReadFn(png_structp png, png_bytep out, size_t len) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  if (s->size - s->off < len) png_error(png, "truncated");
  std::memcpy(out, s->data + s->off, len);
  s->off += len;
}

// Every object the decoder touches after setjmp lives in st, reached
// through a pointer, so a jump back finds it as it was left.
bool DecodePngInto(PngRead* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_set_read_fn(st->png, &st->src, PngReadFn);
  png_read_info(st->png, st->info);
  png_uint_32 w = png_get_image_width(st->png, st->info), h = png_get_image_height(st->png, st->info);
  if (!FitsLimit(w, h)) return false;
  // These transforms bring every PNG colour type to 8-bit RGBA: palette and low-depth grey are
  // expanded, transparency chunks become alpha, 16-bit samples lose their low byte, grey becomes
  // RGB, and opaque pictures get alpha 0xff. They must be set before png_read_update_info; the row
  // size check then confirms four bytes per pixel.
  png_set_expand(st->png);
  png_set_strip_16(st->png);
  png_set_gray_to_rgb(st->png);
  png_set_add_alpha(st->png, 0xff, PNG_FILLER_AFTER);
  (void)png_set_interlace_handling(st->png);
  png_read_update_info(st->png, st->info);
  if (png_get_rowbytes(st->png, st->info) != static_cast<size_t>(w) * 4) return false;
  st->img.width = w;
  st->img.height = h;
  st->img.pixels.resize(static_cast<size_t>(w) * h * 4);
  st->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y)
    st->rows[y] = reinterpret_cast<png_bytep>(st->img.pixels.data()) + static_cast<size_t>(y) * w * 4;
  png_read_image(st->png, st->rows.data());
  // The picture counts only when the file is whole up to its end chunk.
  png_read_end(st->png, nullptr);
  return true;
}

Result<Rgba> DecodePng(std::string_view b) {
  PngRead st;
  st.src = {reinterpret_cast<const unsigned char*>(b.data()), b.size(), 0};
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!st.png) return Fail("png: out of memory");
  st.info = png_create_info_struct(st.png);
  bool ok = st.info && DecodePngInto(&st);
  png_destroy_read_struct(&st.png, &st.info, nullptr);
  if (!ok) return Fail(Invalid());
  return std::move(st.img);
}

// ---- JPEG ----

struct JpegErr {
  // Must stay first: the callbacks get a pointer to this member and cast it to the whole JpegErr.
  jpeg_error_mgr pub;
  jmp_buf jump;
  int warnings = 0;
};

[[noreturn]] void JpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }
// A negative level is a warning about corrupt data; the others are trace messages. Warnings are
// counted because libjpeg carries on after one, and DecodeJpegInto refuses the picture at the end
// if there were any.
void JpegMessage(j_common_ptr c, int level) {
  if (level < 0) ++reinterpret_cast<JpegErr*>(c->err)->warnings;
}
void JpegOutput(j_common_ptr) {}
// A small progressive file can hold very many scans, each costing a pass over the picture. libjpeg
// calls this regularly while decoding, so it can jump out once scan 501 is reached.
void JpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1);
}

struct JpegRead {
  // Starts zeroed, so DecodeJpeg can destroy it even if jpeg_create_decompress itself jumps out.
  jpeg_decompress_struct cinfo{};
  JpegErr err;
  jpeg_progress_mgr progress{};
  Rgba img;
  bool cmyk = false;
};

bool DecodeJpegInto(JpegRead* st, std::string_view b) {
  if (setjmp(st->err.jump)) return false;
  jpeg_create_decompress(&st->cinfo);
  st->progress.progress_monitor = JpegProgress;
  st->cinfo.progress = &st->progress;
  jpeg_mem_src(&st->cinfo, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
  if (jpeg_read_header(&st->cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (!FitsLimit(st->cinfo.image_width, st->cinfo.image_height)) return false;
  // libjpeg does not convert CMYK or YCCK to RGB, so those come out as four-channel CMYK, which
  // DecodeJpeg converts afterwards. Both choices give four bytes per pixel and share the row code
  // below.
  st->cmyk = st->cinfo.jpeg_color_space == JCS_CMYK || st->cinfo.jpeg_color_space == JCS_YCCK;
  st->cinfo.out_color_space = st->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&st->cinfo);
  const uint32_t w = st->cinfo.output_width, h = st->cinfo.output_height;
  if (!FitsLimit(w, h) || st->cinfo.output_components != 4) return false;
  st->img.width = w;
  st->img.height = h;
  st->img.pixels.resize(static_cast<size_t>(w) * h * 4);
  while (st->cinfo.output_scanline < h) {
    JSAMPROW row =
        reinterpret_cast<JSAMPROW>(st->img.pixels.data()) + static_cast<size_t>(st->cinfo.output_scanline) * w * 4;
    if (jpeg_read_scanlines(&st->cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&st->cinfo);
  // A damaged or cut-off file decodes with warnings (and grey filler).
  return st->err.warnings == 0;
}

Result<Rgba> DecodeJpeg(std::string_view b) {
  JpegRead st;
  st.cinfo.err = jpeg_std_error(&st.err.pub);
  st.err.pub.error_exit = JpegErrorExit;
  st.err.pub.emit_message = JpegMessage;
  st.err.pub.output_message = JpegOutput;
  bool ok = DecodeJpegInto(&st, b);
  jpeg_destroy_decompress(&st.cinfo);
  if (!ok) return Fail(Invalid());
  if (st.cmyk) {
    // Inverted CMYK, as Adobe writes it.
    auto* p = reinterpret_cast<unsigned char*>(st.img.pixels.data());
    // In inverted values 255 means no ink, so each colour is scaled by k: c = 200 with k = 128
    // gives red 200 * 128 / 255 = 100. The slot that held k then becomes opaque alpha.
    for (size_t i = 0; i < st.img.pixels.size(); i += 4) {
      unsigned c = p[i], m = p[i + 1], y = p[i + 2], k = p[i + 3];
      p[i] = static_cast<unsigned char>(c * k / 255);
      p[i + 1] = static_cast<unsigned char>(m * k / 255);
      p[i + 2] = static_cast<unsigned char>(y * k / 255);
      p[i + 3] = 255;
    }
  }
  return std::move(st.img);
}

// ---- GIF ----

struct GifSource {
  const unsigned char* data;
  size_t size, off;
};

// Near the end of the data this returns fewer bytes than asked, which giflib treats as a failed
// read; nothing past the source is touched.
int GifReadFn(GifFileType* g, GifByteType* out, int len) {
  auto* s = static_cast<GifSource*>(g->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), s->size - s->off);
  std::memcpy(out, s->data + s->off, n);
  s->off += n;
  return static_cast<int>(n);
}

struct GifCloser {
  GifFileType* g;
  ~GifCloser() {
    int err = 0;
    if (g) DGifCloseFile(g, &err);
  }
};

// The first frame, at its own size, as the decoder hands out frames.
Result<Rgba> DecodeGif(std::string_view b) {
  GifSource src{reinterpret_cast<const unsigned char*>(b.data()), b.size(), 0};
  int err = 0;
  GifCloser gif{DGifOpen(&src, GifReadFn, &err)};
  if (!gif.g) return Fail(Invalid());
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(gif.g, &rt) == GIF_ERROR) return Fail(Invalid());
    if (rt == TERMINATE_RECORD_TYPE) return Fail(Invalid());
    if (rt == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.g, &code, &ext) == GIF_ERROR) return Fail(Invalid());
      // ext[0] is the block's length, bit 0 of ext[1] says that a transparent colour is set, and
      // ext[4] is its index. The extension precedes the image it applies to, so the index is known
      // before the pixels are converted.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // The remaining sub-blocks must be read so that the next record starts in the right place.
      while (ext)
        if (DGifGetExtensionNext(gif.g, &ext) == GIF_ERROR) return Fail(Invalid());
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.g) == GIF_ERROR) return Fail(Invalid());
    const GifImageDesc& d = gif.g->Image;
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) return Fail(Invalid());
    if (d.Left + d.Width > gif.g->SWidth || d.Top + d.Height > gif.g->SHeight) return Fail(Invalid());
    if (!FitsLimit(static_cast<uint64_t>(d.Width), static_cast<uint64_t>(d.Height))) return Fail(Invalid());
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif.g->SColorMap;
    if (!cmap || !cmap->Colors) return Fail(Invalid());
    const auto w = static_cast<uint32_t>(d.Width), h = static_cast<uint32_t>(d.Height);
    std::vector<GifPixelType> idx(static_cast<size_t>(w) * h);
    auto line = [&](uint32_t y) { return DGifGetLine(gif.g, idx.data() + static_cast<size_t>(y) * w, d.Width); };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For h = 10 they are 0, 8, then 4, then 2, 6, then
      // 1, 3, 5, 7, 9, and each is stored at its final place.
      static constexpr uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (uint32_t y = kStart[pass]; y < h; y += kStep[pass])
          if (line(y) == GIF_ERROR) return Fail(Invalid());
    } else {
      for (uint32_t y = 0; y < h; ++y)
        if (line(y) == GIF_ERROR) return Fail(Invalid());
    }
    Rgba img;
    img.width = w;
    img.height = h;
    img.pixels.resize(idx.size() * 4);
    for (size_t i = 0; i < idx.size(); ++i) {
      int c = idx[i];
      // An index past the colour map would read outside Colors, so it makes the picture invalid.
      if (c >= cmap->ColorCount) return Fail(Invalid());
      char* p = img.pixels.data() + i * 4;
      if (c == transparent) {
        std::memset(p, 0, 4);
        continue;
      }
      p[0] = static_cast<char>(cmap->Colors[c].Red);
      p[1] = static_cast<char>(cmap->Colors[c].Green);
      p[2] = static_cast<char>(cmap->Colors[c].Blue);
      p[3] = static_cast<char>(0xff);
    }
    return img;
  }
}

// ---- PNG out ----

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  std::vector<png_bytep> rows;
};

void PngWriteFn(png_structp png, png_bytep data, size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
void PngFlushFn(png_structp) {}

// As in DecodePngInto, what changes after setjmp lives behind st. img is only read; the const_cast
// is there because libpng's row type is not const.
bool EncodeInto(PngWrite* st, const Rgba* img) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_set_write_fn(st->png, &st->out, PngWriteFn, PngFlushFn);
  png_set_IHDR(st->png, st->info, img->width, img->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(st->png, st->info);
  st->rows.resize(img->height);
  for (uint32_t y = 0; y < img->height; ++y)
    st->rows[y] =
        reinterpret_cast<png_bytep>(const_cast<char*>(img->pixels.data())) + static_cast<size_t>(y) * img->width * 4;
  png_write_image(st->png, st->rows.data());
  png_write_end(st->png, nullptr);
  return true;
}

}  // namespace

Result<Rgba> DecodeIcon(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return DecodePng(b);
  if (b.starts_with("\xff\xd8")) return DecodeJpeg(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return DecodeGif(b);
  return Fail(Invalid());
}

Result<std::string> EncodePNG(const Rgba& img) {
  // The size check guarantees that the row pointers built from width and height stay inside
  // pixels.
  if (img.width == 0 || img.height == 0 || img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4)
    return Fail("encode icon png failed: invalid image size");
  PngWrite st;
  st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  if (!st.png) return Fail("encode icon png failed: out of memory");
  st.info = png_create_info_struct(st.png);
  bool ok = st.info && EncodeInto(&st, &img);
  png_destroy_write_struct(&st.png, &st.info);
  if (!ok) return Fail("encode icon png failed: libpng refused the picture");
  return std::move(st.out);
}

Result<std::string> ReencodeIconPNG(std::string_view bytes) {
  auto img = DecodeIcon(bytes);
  if (!img) return Fail(img.error());
  return EncodePNG(*img);
}

}  // namespace pf::autogen
