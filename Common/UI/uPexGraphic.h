// The drawing routines every skinned control uses: nine-slice drawing of
// skin images (plain, with tiled bands, and alpha-blended onto a DC), plain
// tiling, the region of the transparent pixels of an image, re-tinting of
// colours and images in HSL, the fit of a size into a box, saving images;
// and the text side: the shared string format, GDI+ fonts made from class
// library fonts at 96 pixels per inch, drawing and measuring text, text
// clipped to character ranges, gradient-filled framed rectangles,
// rounded-rectangle paths and glowing text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Gdip/GdipTypes.h"
#include "Platform/Gdip/Icons.h"
#include "Platform/Vcl/Graphics.h"

// Pixels of this colour are transparent in images without an alpha channel.
constexpr Platform::ARGB kTransparentKeyColor = 0xFFFF00FF;
// The lightness every tint is measured against.
constexpr double kTintPivot = 0.5;
// Flags of the shared string format: NoFitBlackBox, NoWrap and NoClip.
constexpr Platform::TStringFormatFlags kDefaultStringFormatFlags = 0x5004;
// Padding around the text of a glow bitmap before the glow grows.
constexpr int kGlowTextPadding = 2;

// --- Images -----------------------------------------------------------------------

// The region (SrcX, SrcY, SrcW, SrcH) of Image split at column SepX and row
// SepY (image coordinates): corners unscaled, the single column and row at
// the split stretched, into (DestX, DestY, DestW, DestH). An axis whose
// destination is not larger than the source is scaled as one part.
void DrawNineGridImage(Platform::TGPGraphics& G, const Platform::TGPImage& Image, int SrcX, int SrcY,
                       int SrcW, int SrcH, int SepX, int SepY, int DestX, int DestY, int DestW, int DestH,
                       const Platform::TColorMatrix* ColorMatrix = nullptr);
// The same with a middle band of TileW x TileH source pixels repeated rather than stretched.
void DrawTiledNineGridImage(Platform::TGPGraphics& G, const Platform::TGPImage& Image, int SrcX, int SrcY,
                            int SrcW, int SrcH, int SepX, int SepY, int TileW, int TileH, int DestX,
                            int DestY, int DestW, int DestH,
                            const Platform::TColorMatrix* ColorMatrix = nullptr);
// The source region repeated from the top-left over the destination.
void TileImage(Platform::TGPGraphics& G, const Platform::TGPImage& Image, int SrcX, int SrcY, int SrcW,
               int SrcH, const Platform::TGPImageAttributes* ImageAttributes, int DestX, int DestY, int DestW,
               int DestH);
// The nine-slice drawn into a bitmap of the destination size and blended
// with its per-pixel alpha onto DC at (DestX, DestY).
void AlphaDrawNineGridImage(Platform::TDC& DC, const Platform::TGPImage& Image, int SrcX, int SrcY, int SrcW,
                            int SrcH, int SepX, int SepY, int DestX, int DestY, int DestW, int DestH);
// The fully transparent pixels of the image (magenta counts as transparent
// in images without alpha).
Platform::TRgn CreateRegionFromImage(const Platform::TGPImage& Image);

// Colour with the hue and saturation of Target and its own lightness moved
// by how far Target's lightness lies from Pivot; alpha kept. Black and
// white stay as they are.
Platform::ARGB TintColor(Platform::ARGB Colour, Platform::TColor Target, double Pivot = kTintPivot);
// A new 32-bit ARGB copy of the image with every visible pixel tinted.
std::unique_ptr<Platform::TGPBitmap> CreateTintedImage(const Platform::TGPImage* Image,
                                                       Platform::TColor Target);

// Shrinks (MaxW, MaxH) to the largest W:H box inside it. All four must be above 0.
void FitAspect(int W, int H, int& MaxW, int& MaxH);
// False when there is no encoder for the MIME type or saving fails.
bool SaveImageAs(Platform::TGPImage& Bitmap, const std::string& FileName, const std::string& MimeType);
// The icon as a PNG file; false when there is no icon or saving fails.
bool SaveIconToPng(const Platform::TIconImage* Icon, const std::string& FileName);
// The large icon of a program (see ExtractProgramIcon for where it comes
// from on this system); nullptr for a file that is no program. The caller
// owns the icon.
std::unique_ptr<Platform::TIconImage> GetExeLargeIcon(const std::string& FileName);

// --- Text ---------------------------------------------------------------------------

// Shared for the whole process; never freed by callers.
const Platform::TGPStringFormat& GetDefaultStringFormat();
// Typographic, centred vertically, hot-key prefix shown, no wrapping.
std::unique_ptr<Platform::TGPStringFormat> CreateStringFormat(Platform::TStringAlignment Align,
                                                              Platform::TStringTrimming Trimming);
// Style bits: 1 bold, 2 italic, 4 underline, 8 strike-out. PixelSize is the character height.
Platform::TLogFont MakePixelFont(const std::string& FaceName, uint8_t Style, float PixelSize);
std::unique_ptr<Platform::TGPFont> CreatePixelGPFont(const std::string& FaceName, uint8_t Style,
                                                     float PixelSize);
std::unique_ptr<Platform::TGPFont> CreateGPFont(const std::string& FamilyName, uint8_t Style,
                                                Platform::TUnit Unit, float Size);
// Size 0: the font's own pixel height.
std::unique_ptr<Platform::TGPFont> CreateGPFontFromFont(const Platform::TFont& Font, uint8_t Style,
                                                        float Size);

void DrawTextGP(Platform::TGPGraphics& G, const Platform::TGPRectF& Rect, const Platform::TFont& Font,
                Platform::TStringAlignment Align, Platform::TStringTrimming Trimming, const std::string& Text,
                Platform::ARGB Colour);
void DrawTextGPFont(Platform::TGPGraphics& G, const Platform::TGPRectF& Rect, const Platform::TGPFont& GPFont,
                    Platform::TStringAlignment Align, Platform::TStringTrimming Trimming,
                    const std::string& Text, Platform::ARGB Colour);
// Draws only the listed character ranges of the text (all of it without ranges).
void DrawTextRanges(Platform::TGPGraphics& G, const Platform::TGPRectF& Rect, const Platform::TGPFont& GPFont,
                    const Platform::TCharacterRange* Ranges, int RangeCount,
                    const Platform::TGPStringFormat* Format, const std::string& Text,
                    const Platform::TGPBrush& Brush);
void MeasureTextGP(const Platform::TGPFont& GPFont, const std::string& Text,
                   const Platform::TGPStringFormat* Format, Platform::TGPSizeF& Size, int MaxWidth);
// PointSize 0: the font's own size.
void MeasureText(const Platform::TFont& Font, const std::string& Text,
                 const Platform::TGPStringFormat* Format, Platform::TGPSizeF& Size, int MaxWidth,
                 float PointSize);
int MeasureTextWidth(const Platform::TFont& Font, const std::string& Text);
Platform::TGPRectF MakeRectF(float X, float Y, float Width, float Height);

// Colours[0] is the border, Colours[1..High] the fill (evenly spaced).
void FillGradientRect(Platform::TGPGraphics& G, const Platform::TGPRectF& Rect, const Platform::ARGB* Colours,
                      Platform::TLinearGradientMode Mode, int High);
// nullptr when the rectangle is empty or smaller than a corner.
std::unique_ptr<Platform::TGPGraphicsPath> CreateRoundRectPath(const Platform::TGPRectF& Rect, float CornerW,
                                                               float CornerH);

// A mask of W x H bytes, row by row.
using TTextMask = std::vector<uint8_t>;
void CreateTextMask(const std::string& Text, const Platform::TFont& Font, int PadX, int PadY, TTextMask& Mask,
                    Platform::TSize& Size);
void GrowGlowMask(TTextMask& Mask, Platform::TSize& Size, int Radius);
void ApplyAlphaMask(Platform::TBitmap& Bitmap, const TTextMask& Mask, const Platform::TSize& Size);
// Text in TextColour with a halo of GlowColour fading out over Radius
// pixels; premultiplied, for AlphaBlend with per-pixel alpha.
std::unique_ptr<Platform::TBitmap> CreateGlowTextBitmap(const std::string& Text, const Platform::TFont& Font,
                                                        Platform::TColor TextColour,
                                                        Platform::TColor GlowColour, int Radius);
