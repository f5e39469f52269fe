#include "Protocols/HID/KeyImage.h"

#include <cairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

// 24 points on a 96-dpi screen, the size the key numbers were designed at.
constexpr double cKeyFontPixels = 24.0 * 96.0 / 72.0;

void PutLE16(std::vector<uint8_t>& ioData, size_t iOffset, uint32_t iValue) {
  ioData[iOffset] = static_cast<uint8_t>(iValue);
  ioData[iOffset + 1] = static_cast<uint8_t>(iValue >> 8);
}

void PutLE32(std::vector<uint8_t>& ioData, size_t iOffset, uint32_t iValue) {
  PutLE16(ioData, iOffset, iValue & 0xFFFF);
  PutLE16(ioData, iOffset + 2, iValue >> 16);
}

struct TCairoDeleter {
  void operator()(cairo_surface_t* iSurface) const { cairo_surface_destroy(iSurface); }
  void operator()(cairo_t* iCairo) const { cairo_destroy(iCairo); }
};

void SetSourceColor(cairo_t* iCairo, uint32_t iColor) {
  cairo_set_source_rgb(iCairo, ((iColor >> 16) & 0xFF) / 255.0, ((iColor >> 8) & 0xFF) / 255.0,
                       (iColor & 0xFF) / 255.0);
}

}  // namespace

void FillKeyImage(TKeyImage& ioImage, uint32_t iColor) {
  std::fill(ioImage.Pixels.begin(), ioImage.Pixels.end(), iColor & 0xFFFFFF);
}

void DrawKeyText(TKeyImage& ioImage, const std::string& iText, uint32_t iColor) {
  if (ioImage.Size <= 0) return;
  // cairo's RGB24 is our pixel layout: 32 bits per pixel, the top byte unused, no row padding.
  std::unique_ptr<cairo_surface_t, TCairoDeleter> surface(
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(ioImage.Pixels.data()), CAIRO_FORMAT_RGB24,
                                          ioImage.Size, ioImage.Size, ioImage.Size * 4));
  std::unique_ptr<cairo_t, TCairoDeleter> cairo(cairo_create(surface.get()));
  cairo_select_font_face(cairo.get(), "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cairo.get(), cKeyFontPixels);
  cairo_font_extents_t font;
  cairo_font_extents(cairo.get(), &font);
  cairo_text_extents_t text;
  cairo_text_extents(cairo.get(), iText.c_str(), &text);
  // Centred by the advance and the line's height, as text boxes are, not by the ink.
  const int width = static_cast<int>(std::lround(text.x_advance));
  const int height = static_cast<int>(std::lround(font.ascent + font.descent));
  const int left = (ioImage.Size - width) / 2;
  const int top = (ioImage.Size - height) / 2;
  SetSourceColor(cairo.get(), iColor);
  cairo_move_to(cairo.get(), left, top + font.ascent);
  cairo_show_text(cairo.get(), iText.c_str());
  cairo_surface_flush(surface.get());
  // RGB24 leaves the top byte undefined; ours is zero.
  for (uint32_t& pixel : ioImage.Pixels) pixel &= 0xFFFFFF;
}

TKeyImage RotateKeyImage180(const TKeyImage& iImage) {
  TKeyImage result(iImage.Size);
  std::reverse_copy(iImage.Pixels.begin(), iImage.Pixels.end(), result.Pixels.begin());
  return result;
}

TKeyImage FlipAndRotateKeyImage90(const TKeyImage& iImage) {
  TKeyImage result(iImage.Size);
  for (int y = 0; y < iImage.Size; ++y)
    for (int x = 0; x < iImage.Size; ++x) result.At(y, x) = iImage.At(x, y);
  return result;
}

std::vector<uint8_t> EncodeKeyImageBMP(const TKeyImage& iImage) {
  constexpr size_t cHeaderSize = 14 + 40;
  const size_t size = static_cast<size_t>(iImage.Size);
  const size_t rowBytes = (size * 3 + 3) / 4 * 4;
  const size_t imageBytes = rowBytes * size;
  std::vector<uint8_t> data(cHeaderSize + imageBytes, 0);
  data[0] = 'B';
  data[1] = 'M';
  PutLE32(data, 2, static_cast<uint32_t>(data.size()));
  PutLE32(data, 10, cHeaderSize);
  PutLE32(data, 14, 40);
  PutLE32(data, 18, static_cast<uint32_t>(size));
  PutLE32(data, 22, static_cast<uint32_t>(size));  // positive: rows from the bottom
  PutLE16(data, 26, 1);
  PutLE16(data, 28, 24);
  PutLE32(data, 34, static_cast<uint32_t>(imageBytes));
  for (size_t row = 0; row < size; ++row) {
    uint8_t* out = data.data() + cHeaderSize + (size - 1 - row) * rowBytes;
    const uint32_t* in = iImage.Pixels.data() + row * size;
    for (size_t x = 0; x < size; ++x) {
      *out++ = static_cast<uint8_t>(in[x]);
      *out++ = static_cast<uint8_t>(in[x] >> 8);
      *out++ = static_cast<uint8_t>(in[x] >> 16);
    }
  }
  return data;
}

std::vector<uint8_t> EncodeKeyImageJPEG(const TKeyImage& iImage, int iQuality) {
  struct TCompressor {
    tjhandle Handle = tjInitCompress();
    ~TCompressor() {
      if (Handle != nullptr) tjDestroy(Handle);
    }
  };
  // One encoder per thread: made once, used for every key.
  thread_local TCompressor sCompressor;
  if (sCompressor.Handle == nullptr) throw Exception("JPEG encoder not available");
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  // Little-endian 0x00RRGGBB is B, G, R, X in memory.
  const int result =
      tjCompress2(sCompressor.Handle, reinterpret_cast<const unsigned char*>(iImage.Pixels.data()), iImage.Size,
                  iImage.Size * 4, iImage.Size, TJPF_BGRX, &buffer, &length, TJSAMP_444, iQuality, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, &tjFree);
  if (result != 0) throw Exception(Format("JPEG encoding failed: %s", std::string(tjGetErrorStr2(sCompressor.Handle))));
  return {buffer, buffer + length};
}

}  // namespace quintor
