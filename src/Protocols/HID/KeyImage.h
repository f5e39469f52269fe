#pragma once

// Key images of the key pads: drawn with cairo, turned as the model mounts its display, and
// encoded as the model takes them (a Windows bitmap file or a JPEG file).

#include <cstdint>
#include <string>
#include <vector>

namespace quintor {

// A square image of 32-bit pixels 0x00RRGGBB, row by row from the top.
struct TKeyImage {
  int Size = 0;
  std::vector<uint32_t> Pixels;

  explicit TKeyImage(int iSize = 0) : Size(iSize), Pixels(static_cast<size_t>(iSize) * static_cast<size_t>(iSize)) {}
  uint32_t& At(int iX, int iY) { return Pixels[static_cast<size_t>(iY) * static_cast<size_t>(Size) + iX]; }
  uint32_t At(int iX, int iY) const { return Pixels[static_cast<size_t>(iY) * static_cast<size_t>(Size) + iX]; }
};

// Colours are 0xRRGGBB.
void FillKeyImage(TKeyImage& ioImage, uint32_t iColor);
// iText centred in the font "Liberation Sans" at 24 points (32 pixels).
void DrawKeyText(TKeyImage& ioImage, const std::string& iText, uint32_t iColor);

TKeyImage RotateKeyImage180(const TKeyImage& iImage);
// Flipped top to bottom, then turned by 90 degrees clockwise: the pixel at (x, y) goes to (y, x).
TKeyImage FlipAndRotateKeyImage90(const TKeyImage& iImage);

// A Windows bitmap file: 14-byte file header, 40-byte information header, 24 bits per pixel,
// rows from the bottom, each padded to four bytes.
std::vector<uint8_t> EncodeKeyImageBMP(const TKeyImage& iImage);
// A baseline JPEG file; raises Exception when the encoder fails.
std::vector<uint8_t> EncodeKeyImageJPEG(const TKeyImage& iImage, int iQuality = 90);

}  // namespace quintor
