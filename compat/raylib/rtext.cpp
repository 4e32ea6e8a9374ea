// Fonts: TrueType glyphs rasterised once into a GRAY_ALPHA atlas, a small built-in font for when that fails,
// and UTF-8 text drawn and measured from the glyph metrics.
#include <stb_easy_font.h>
#include <stb_rect_pack.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "internal.hpp"

namespace {

constexpr int ttfPadding = 4;        // empty pixels around each glyph in the atlas, so filtering never bleeds
constexpr int defaultSize = 10;      // the built-in font's pixel height
constexpr int lineSpacing = 2;       // extra pixels between lines of multi-line text
constexpr int unsizedFontSize = 32;  // a font asked for at size 0 or less

// Metrics and size in the font's own pixels (the units of its size); the coverage at `density` pixels to each.
struct RawGlyph {
  int value = 0;
  int offsetX = 0;
  int offsetY = 0;
  int advanceX = 0;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> coverage;  // width x height times density squared, one byte per pixel
};

Font defaultFont = {};

// Atlas pixels per font pixel, by texture, for the fonts rasterised at a display's scale; the others have 1.
std::map<unsigned, int> densities;

int densityOf(const Font& font) {
  const auto it = densities.find(font.texture.id);
  return it == densities.end() ? 1 : it->second;
}

int floorDiv(int a, int b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

bool sameText(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// stb_truetype trusts the file: a table directory pointing past the end would make it read outside the buffer.
// This turns away data that is not a single sfnt font or that was cut short before stb_truetype sees it.
bool plausibleFont(const unsigned char* data, int size) {
  if (!data || size < 12) return false;
  const std::uint32_t tag = be32(data);
  if (tag != 0x00010000u && tag != 0x74727565u /* true */ && tag != 0x4F54544Fu /* OTTO */) return false;
  const std::uint64_t tables = (std::uint64_t{data[4]} << 8) | data[5];
  if (tables == 0 || 12 + 16 * tables > static_cast<std::uint64_t>(size)) return false;
  for (std::uint64_t i = 0; i < tables; i++) {
    const unsigned char* record = data + 12 + 16 * i;
    if (std::uint64_t{be32(record + 8)} + be32(record + 12) > static_cast<std::uint64_t>(size)) return false;
  }
  return true;
}

void freeFont(Font& font) {
  if (font.glyphs)
    for (int i = 0; i < font.glyphCount; i++) std::free(font.glyphs[i].image.data);
  std::free(font.glyphs);
  std::free(font.recs);
  font = Font{};
}

// Packs the glyphs into a power-of-two atlas, uploads it and fills in the font record. Returns a font without
// texture when that fails. The record is in font pixels at any density: recs are the glyphs' places in the atlas
// divided by the density, so text is laid out the same whatever the atlas's resolution.
Font makeFont(const std::vector<RawGlyph>& raw, int baseSize, int padding, int density) {
  Font font = {};
  const int count = static_cast<int>(raw.size());
  const int pad = padding * density;
  std::vector<stbrp_rect> rects(raw.size());
  long area = 0;
  for (int i = 0; i < count; i++) {
    const bool empty = raw[i].width <= 0 || raw[i].height <= 0;
    rects[i] = {};
    rects[i].id = i;
    rects[i].w = empty ? 0 : raw[i].width * density + 2 * pad;
    rects[i].h = empty ? 0 : raw[i].height * density + 2 * pad;
    area += static_cast<long>(rects[i].w) * rects[i].h;
  }
  int width = 64;
  int height = 64;
  while (static_cast<long>(width) * height < area) (width <= height ? width : height) *= 2;
  for (;;) {
    std::vector<stbrp_node> nodes(static_cast<size_t>(width));
    stbrp_context context;
    stbrp_init_target(&context, width, height, nodes.data(), width);
    if (stbrp_pack_rects(&context, rects.data(), count)) break;
    if (width > 8192) {
      rlc::warning("FONT: Glyphs do not fit in an atlas of %dx%d", width, height);
      return font;
    }
    (width <= height ? width : height) *= 2;
  }

  // White everywhere, so that mip levels and filtering average coverage only; alpha carries the glyphs.
  std::vector<unsigned char> atlas(static_cast<size_t>(width) * static_cast<size_t>(height) * 2, 0);
  for (size_t i = 0; i < atlas.size(); i += 2) atlas[i] = 255;
  font.baseSize = baseSize;
  font.glyphCount = count;
  font.glyphPadding = padding;
  font.recs = static_cast<Rectangle*>(std::calloc(raw.size(), sizeof(Rectangle)));
  font.glyphs = static_cast<GlyphInfo*>(std::calloc(raw.size(), sizeof(GlyphInfo)));
  if (!font.recs || !font.glyphs) {
    freeFont(font);
    return font;
  }
  for (int i = 0; i < count; i++) {
    const RawGlyph& g = raw[i];
    GlyphInfo& info = font.glyphs[i];
    info.value = g.value;
    info.offsetX = g.offsetX;
    info.offsetY = g.offsetY;
    info.advanceX = g.advanceX;
    if (rects[i].w == 0) continue;
    const int x0 = rects[i].x + pad;
    const int y0 = rects[i].y + pad;
    const int w = g.width * density;
    const int h = g.height * density;
    const auto d = static_cast<float>(density);
    font.recs[i] = {static_cast<float>(x0) / d, static_cast<float>(y0) / d, static_cast<float>(g.width),
                    static_cast<float>(g.height)};
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        atlas[(static_cast<size_t>(y0 + y) * static_cast<size_t>(width) + static_cast<size_t>(x0 + x)) * 2 + 1] =
            g.coverage[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    // Each glyph also keeps its own grayscale image (at the atlas's density), as raylib's do.
    info.image.data = std::malloc(g.coverage.size());
    if (info.image.data) {
      std::memcpy(info.image.data, g.coverage.data(), g.coverage.size());
      info.image.width = w;
      info.image.height = h;
      info.image.mipmaps = 1;
      info.image.format = PIXELFORMAT_UNCOMPRESSED_GRAYSCALE;
    }
  }
  const unsigned id = rlc::loadTexture(atlas.data(), width, height, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA);
  if (!id) {
    freeFont(font);
    return font;
  }
  font.texture = {id, width, height, 1, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA};
  if (density > 1) densities[id] = density;
  return font;
}

// Metrics at the font's size; coverage at `density` times it, placed in a box of whole font pixels so that each
// glyph's quad covers exactly the pixels rasterised for it.
std::vector<RawGlyph> rasteriseTrueType(const stbtt_fontinfo& face, int size, int density, const int* codepoints,
                                        int count) {
  const float scale = stbtt_ScaleForPixelHeight(&face, static_cast<float>(size));
  const float fine = scale * static_cast<float>(density);
  int ascent = 0;
  int descent = 0;
  int gap = 0;
  stbtt_GetFontVMetrics(&face, &ascent, &descent, &gap);
  const int baseline = static_cast<int>(static_cast<float>(ascent) * scale);
  std::vector<RawGlyph> glyphs(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    RawGlyph& g = glyphs[static_cast<size_t>(i)];
    g.value = codepoints ? codepoints[i] : 32 + i;
    int advance = 0;
    int bearing = 0;
    stbtt_GetCodepointHMetrics(&face, g.value, &advance, &bearing);
    g.advanceX = static_cast<int>(static_cast<float>(advance) * scale);
    if (g.value == ' ') continue;  // nothing to draw, only the advance
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    unsigned char* bitmap = stbtt_GetCodepointBitmap(&face, fine, fine, g.value, &width, &height, &left, &top);
    // The box in font pixels that holds the fine bitmap; at density 1 the bitmap's own.
    g.offsetX = floorDiv(left, density);
    g.offsetY = floorDiv(top, density);
    if (bitmap && width > 0 && height > 0) {
      g.width = floorDiv(left + width + density - 1, density) - g.offsetX;
      g.height = floorDiv(top + height + density - 1, density) - g.offsetY;
      const int stride = g.width * density;
      g.coverage.assign(static_cast<size_t>(stride) * static_cast<size_t>(g.height * density), 0);
      const int dx = left - g.offsetX * density;
      const int dy = top - g.offsetY * density;
      for (int y = 0; y < height; y++)
        std::memcpy(&g.coverage[static_cast<size_t>(y + dy) * static_cast<size_t>(stride) + static_cast<size_t>(dx)],
                    bitmap + static_cast<size_t>(y) * static_cast<size_t>(width), static_cast<size_t>(width));
    }
    g.offsetY += baseline;  // from the top of the line, not the baseline
    stbtt_FreeBitmap(bitmap, nullptr);
  }
  return glyphs;
}

// The built-in font: stb_easy_font's stroke glyphs for printable ASCII, drawn at 10 pixels.
std::vector<RawGlyph> rasteriseBuiltIn() {
  std::vector<RawGlyph> glyphs;
  for (int c = 32; c < 127; c++) {
    RawGlyph g;
    g.value = c;
    char text[2] = {static_cast<char>(c), 0};
    g.advanceX = stb_easy_font_width(text);
    // Each quad is four vertices of 16 bytes: x, y, z as floats and a colour.
    float quads[64 * 16];
    const int count = stb_easy_font_print(0, 0, text, nullptr, quads, sizeof quads);
    if (count > 0) {
      int x0 = 1 << 20, y0 = 1 << 20, x1 = -(1 << 20), y1 = -(1 << 20);
      for (int v = 0; v < count * 4; v++) {
        const int x = static_cast<int>(quads[v * 4]), y = static_cast<int>(quads[v * 4 + 1]);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
      g.offsetX = x0;
      g.offsetY = y0;
      g.width = x1 - x0;
      g.height = y1 - y0;
      g.coverage.assign(static_cast<size_t>(g.width) * static_cast<size_t>(g.height), 0);
      for (int q = 0; q < count; q++) {
        const float* v = quads + q * 16;  // four corners of an axis-aligned rectangle
        const int qx0 = static_cast<int>(std::min({v[0], v[4], v[8], v[12]})) - x0;
        const int qy0 = static_cast<int>(std::min({v[1], v[5], v[9], v[13]})) - y0;
        const int qx1 = static_cast<int>(std::max({v[0], v[4], v[8], v[12]})) - x0;
        const int qy1 = static_cast<int>(std::max({v[1], v[5], v[9], v[13]})) - y0;
        for (int y = qy0; y < qy1; y++)
          for (int x = qx0; x < qx1; x++)
            g.coverage[static_cast<size_t>(y) * static_cast<size_t>(g.width) + static_cast<size_t>(x)] = 255;
      }
    }
    glyphs.push_back(std::move(g));
  }
  return glyphs;
}

// One codepoint of UTF-8 and its length in bytes; a malformed sequence reads as '?' one byte long.
int nextCodepoint(const char* text, int* bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  *bytes = 1;
  if (s[0] < 0x80) return s[0];
  int length = 0;
  int cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (s[0] >= 0xC2 && s[0] <= 0xDF) {
    length = 2, cp = s[0] & 0x1F;
  } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    length = 3, cp = s[0] & 0x0F;
    if (s[0] == 0xE0) low = 0xA0;   // overlong
    if (s[0] == 0xED) high = 0x9F;  // surrogates
  } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    length = 4, cp = s[0] & 0x07;
    if (s[0] == 0xF0) low = 0x90;   // overlong
    if (s[0] == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return '?';
  }
  for (int i = 1; i < length; i++) {
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (s[i] < lo || s[i] > hi) return '?';  // also stops at the terminating zero
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  *bytes = length;
  return cp;
}

// The glyph for a codepoint; one the font lacks uses '?', and failing that the first glyph.
int glyphIndex(const Font& font, int codepoint) {
  const int guess = codepoint - 32;  // the default set is consecutive from the space
  if (guess >= 0 && guess < font.glyphCount && font.glyphs[guess].value == codepoint) return guess;
  int fallback = 0;
  for (int i = 0; i < font.glyphCount; i++) {
    if (font.glyphs[i].value == codepoint) return i;
    if (font.glyphs[i].value == '?') fallback = i;
  }
  return fallback;
}

const Font& usable(const Font& font) {
  return font.texture.id ? font : defaultFont;
}

}  // namespace

namespace rlc {

void loadDefaultFont() {
  defaultFont = makeFont(rasteriseBuiltIn(), defaultSize, 1, 1);
  if (defaultFont.texture.id) info("FONT: Default font loaded successfully (%d glyphs)", defaultFont.glyphCount);
}

void unloadDefaultFont() {
  unloadTexture(defaultFont.texture.id);
  freeFont(defaultFont);
  densities.clear();  // every texture goes with the window; a later one may reuse an id
}

}  // namespace rlc

extern "C" {

Font GetFontDefault(void) {
  return defaultFont;
}

Font LoadFontFromMemory(const char* fileType, const unsigned char* fileData, int dataSize, int fontSize,
                        const int* codepoints, int codepointCount) {
  if (!rlc::ready()) {
    rlc::warning("FONT: Cannot load a font before the window is initialized");
    return Font{};
  }
  if (!fileType || !(sameText(fileType, ".ttf") || sameText(fileType, ".otf"))) {
    rlc::warning("FONT: [%s] Font file type not supported, using default font", fileType ? fileType : "");
    return defaultFont;
  }
  stbtt_fontinfo face;
  if (!plausibleFont(fileData, dataSize) || !stbtt_InitFont(&face, fileData, 0)) {
    rlc::warning("FONT: Failed to process TTF font data, using default font");
    return defaultFont;
  }
  const int size = fontSize > 0 ? fontSize : unsizedFontSize;
  const int count = codepointCount > 0 ? codepointCount : 95;
  // At the display's scale (rounded up to whole pixels), so that drawn at its size a glyph has a texel per pixel.
  const int density = std::max(1, static_cast<int>(std::ceil(rlc::renderScale() - 0.01f)));
  Font font = makeFont(rasteriseTrueType(face, size, density, codepointCount > 0 ? codepoints : nullptr, count), size,
                       ttfPadding, density);
  if (!font.texture.id) {
    rlc::warning("FONT: Failed to build the font atlas, using default font");
    return defaultFont;
  }
  rlc::info("FONT: Data loaded successfully (%d pixel size | %d glyphs)", size, font.glyphCount);
  return font;
}

void UnloadFont(Font font) {
  // The built-in font belongs to the window; a font that fell back to it shares its texture.
  if (font.texture.id && font.texture.id == defaultFont.texture.id) return;
  densities.erase(font.texture.id);
  if (rlc::ready()) rlc::unloadTexture(font.texture.id);
  freeFont(font);
}

void DrawTextEx(Font font, const char* text, Vector2 position, float fontSize, float spacing, Color tint) {
  if (!rlc::ready() || !text) return;
  const Font& f = usable(font);
  if (!f.glyphs || f.baseSize <= 0) return;
  const float scale = fontSize / static_cast<float>(f.baseSize);
  const float pad = static_cast<float>(f.glyphPadding);
  // Texture coordinates from the record's font pixels: the atlas may hold several texels to each.
  const auto density = static_cast<float>(densityOf(f));
  const float tw = static_cast<float>(f.texture.width) / density;
  const float th = static_cast<float>(f.texture.height) / density;
  rlc::useTexture(f.texture.id);
  float x = 0;
  float y = 0;
  for (int bytes = 0; *text; text += bytes) {
    const int cp = nextCodepoint(text, &bytes);
    if (cp == '\n') {
      y += fontSize + lineSpacing;
      x = 0;
      continue;
    }
    const int i = glyphIndex(f, cp);
    const GlyphInfo& g = f.glyphs[i];
    const Rectangle& rec = f.recs[i];
    if (cp != ' ' && cp != '\t' && rec.width > 0 && rec.height > 0) {
      // The quad carries the glyph's padding, scaled with it.
      const float left = position.x + x + (static_cast<float>(g.offsetX) - pad) * scale;
      const float top = position.y + y + (static_cast<float>(g.offsetY) - pad) * scale;
      const float right = left + (rec.width + 2 * pad) * scale;
      const float bottom = top + (rec.height + 2 * pad) * scale;
      const float u0 = (rec.x - pad) / tw, v0 = (rec.y - pad) / th;
      const float u1 = (rec.x + rec.width + pad) / tw, v1 = (rec.y + rec.height + pad) / th;
      rlc::quad({left, top, u0, v0, tint.r, tint.g, tint.b, tint.a},
                {right, top, u1, v0, tint.r, tint.g, tint.b, tint.a},
                {right, bottom, u1, v1, tint.r, tint.g, tint.b, tint.a},
                {left, bottom, u0, v1, tint.r, tint.g, tint.b, tint.a});
    }
    x += (g.advanceX ? static_cast<float>(g.advanceX) : rec.width) * scale + spacing;
  }
}

Vector2 MeasureTextEx(Font font, const char* text, float fontSize, float spacing) {
  Vector2 size = {0, 0};
  const Font& f = usable(font);
  if (!text || !*text || !f.glyphs || f.baseSize <= 0) return size;
  const float scale = fontSize / static_cast<float>(f.baseSize);
  float widest = 0;
  float line = 0;  // sum of advances, in font pixels
  int count = 0;   // codepoints on the line
  size.y = fontSize;
  for (int bytes = 0; *text; text += bytes) {
    const int cp = nextCodepoint(text, &bytes);
    if (cp == '\n') {
      if (count > 0) widest = std::max(widest, line * scale + static_cast<float>(count - 1) * spacing);
      line = 0;
      count = 0;
      size.y += fontSize + lineSpacing;
      continue;
    }
    const int i = glyphIndex(f, cp);
    line += f.glyphs[i].advanceX ? static_cast<float>(f.glyphs[i].advanceX)
                                 : f.recs[i].width + static_cast<float>(f.glyphs[i].offsetX);
    count++;
  }
  if (count > 0) widest = std::max(widest, line * scale + static_cast<float>(count - 1) * spacing);
  size.x = widest;
  return size;
}

}  // extern "C"
