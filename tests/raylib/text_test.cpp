// Fonts and text with the launcher's real faces. Expected metrics come from the font files themselves, read here
// with a private copy of stb_truetype, and drawn text is found on screen by its ink.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "harness.hpp"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

namespace {

constexpr Color black = {0, 0, 0, 255};
constexpr Color white = {255, 255, 255, 255};

// The face as the file describes it, for expectations independent of the layer.
class Face {
 public:
  Face(const std::string& bytes, int pixelSize) : bytes_(bytes) {
    stbtt_InitFont(&info_, reinterpret_cast<const unsigned char*>(bytes_.data()), 0);
    scale_ = stbtt_ScaleForPixelHeight(&info_, static_cast<float>(pixelSize));
    int descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info_, &ascent_, &descent, &gap);
  }
  // Whole pixels at the loaded size, as the atlas keeps them.
  int advance(int cp) const {
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&info_, cp, &advance, &bearing);
    return static_cast<int>(advance * scale_);
  }
  void box(int cp, int* x0, int* y0, int* x1, int* y1) const {
    stbtt_GetCodepointBitmapBox(&info_, cp, scale_, scale_, x0, y0, x1, y1);
  }
  int baseline() const { return static_cast<int>(ascent_ * scale_); }

 private:
  std::string bytes_;
  stbtt_fontinfo info_;
  float scale_ = 0;
  int ascent_ = 0;
};

// Width as measured text has it: whole-pixel advances at the loaded size, scaled, plus spacing between glyphs.
float expectedWidth(const Face& face, const std::string& ascii, int baseSize, float size, float spacing) {
  if (ascii.empty()) return 0;
  float sum = 0;
  for (char c : ascii) sum += face.advance(c);
  return sum * size / baseSize + (ascii.size() - 1) * spacing;
}

struct Ink {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;  // right and bottom exclusive
  int pixels = 0;
};

Ink inkOf(const rltest::Screen& screen, Rectangle region, int threshold = 60) {
  Ink ink;
  for (int y = static_cast<int>(region.y); y < static_cast<int>(region.y + region.height); y++)
    for (int x = static_cast<int>(region.x); x < static_cast<int>(region.x + region.width); x++)
      if (screen.at(x, y).g > threshold) {
        ink.left = std::min(ink.left, x), ink.top = std::min(ink.top, y);
        ink.right = std::max(ink.right, x + 1), ink.bottom = std::max(ink.bottom, y + 1);
        ink.pixels++;
      }
  return ink;
}

GLint parameter(unsigned texture, GLenum name) {
  GLint value = 0;
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  return value;
}

// As the launcher loads its faces: mipmaps first, then trilinear filtering.
Font loadSmooth(const std::string& bytes, int size) {
  Font font = rltest::loadFont(bytes, size);
  GenTextureMipmaps(&font.texture);
  SetTextureFilter(font.texture, TEXTURE_FILTER_TRILINEAR);
  return font;
}

class Text : public testing::Test {
 protected:
  rltest::Window window{"text"};
  const std::string nunito = rltest::fontBytes(rltest::nunito);
  const std::string cinzel = rltest::fontBytes(rltest::cinzel);
};

TEST_F(Text, LoadsPrintableAsciiIntoAWhiteAtlasWithCoverageAsAlpha) {
  testing::internal::CaptureStdout();
  Font font = rltest::loadFont(nunito, 64);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("INFO: FONT: Data loaded successfully (64 pixel size | 95 glyphs)\n"), std::string::npos) << log;

  ASSERT_NE(font.texture.id, 0u);
  EXPECT_NE(font.texture.id, GetFontDefault().texture.id);
  EXPECT_EQ(font.baseSize, 64);
  EXPECT_EQ(font.glyphCount, 95);
  EXPECT_EQ(font.glyphPadding, 4);
  EXPECT_EQ(font.texture.format, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA);
  EXPECT_EQ(font.texture.mipmaps, 1);
  EXPECT_EQ(parameter(font.texture.id, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
  EXPECT_EQ(parameter(font.texture.id, GL_TEXTURE_MAG_FILTER), GL_NEAREST);

  // The atlas as stored: gray 255 everywhere, alpha holding each glyph's coverage at its rectangle with at least
  // the padding of empty pixels around it.
  const int w = font.texture.width, h = font.texture.height;
  std::vector<unsigned char> atlas(static_cast<size_t>(w) * h * 2);
  glBindTexture(GL_TEXTURE_2D, font.texture.id);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_UNSIGNED_BYTE, atlas.data());
  auto alpha = [&](int x, int y) { return atlas[(static_cast<size_t>(y) * w + x) * 2 + 1]; };
  int notWhite = 0;
  for (size_t i = 0; i < atlas.size(); i += 2) notWhite += atlas[i] != 255;
  EXPECT_EQ(notWhite, 0);

  const Face face(nunito, 64);
  for (int i = 0; i < font.glyphCount; i++) {
    const GlyphInfo& g = font.glyphs[i];
    const Rectangle& rec = font.recs[i];
    SCOPED_TRACE(std::string("glyph '") + static_cast<char>(32 + i) + "'");
    ASSERT_EQ(g.value, 32 + i);
    EXPECT_EQ(g.advanceX, face.advance(g.value));
    if (g.value == ' ') {
      EXPECT_EQ(rec.width * rec.height, 0);
      EXPECT_GT(g.advanceX, 0);
      continue;
    }
    int x0, y0, x1, y1;
    face.box(g.value, &x0, &y0, &x1, &y1);
    EXPECT_EQ(g.offsetX, x0);
    EXPECT_EQ(g.offsetY, y0 + face.baseline());  // from the top of the line
    ASSERT_EQ(rec.width, x1 - x0);
    ASSERT_EQ(rec.height, y1 - y0);
    const int rx = static_cast<int>(rec.x), ry = static_cast<int>(rec.y);
    ASSERT_EQ(g.image.width, x1 - x0);
    const auto* image = static_cast<const unsigned char*>(g.image.data);
    int mismatched = 0, paddingInk = 0;
    for (int y = -4; y < rec.height + 4; y++)
      for (int x = -4; x < rec.width + 4; x++) {
        const bool in = x >= 0 && y >= 0 && x < rec.width && y < rec.height;
        if (in)
          mismatched += alpha(rx + x, ry + y) != image[y * g.image.width + x];
        else
          paddingInk += alpha(rx + x, ry + y) != 0;
      }
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(paddingInk, 0);
  }
  UnloadFont(font);
}

TEST_F(Text, MeasuredWidthIsTheScaledAdvancesPlusSpacing) {
  Font body = rltest::loadFont(nunito, 64);
  Font title = rltest::loadFont(cinzel, 96);
  const Face bodyFace(nunito, 64), titleFace(cinzel, 96);
  struct Case {
    const char* text;
    bool useTitle;
    float size;
    float spacing;
  };
  const Case cases[] = {
      {"RAVELMOOR", true, 72, 2},
      {"Play (3)", true, 24, 2},
      {"Ready to ride out", false, 22, 0.5f},
      {"50%   5.0 of 10.0 MB", false, 17, 0.5f},
      {"Start automatically", false, 18, 0.5f},
      {"x", false, 64, 10},  // one glyph: no spacing at all
      {"  a  ", false, 30, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Vector2 m = MeasureTextEx(c.useTitle ? title : body, c.text, c.size, c.spacing);
    EXPECT_NEAR(m.x, expectedWidth(c.useTitle ? titleFace : bodyFace, c.text, c.useTitle ? 96 : 64, c.size, c.spacing),
                1e-3);
    EXPECT_EQ(m.y, c.size);
  }

  const Vector2 empty = MeasureTextEx(body, "", 22, 0.5f);
  EXPECT_EQ(empty.x, 0);
  EXPECT_EQ(empty.y, 0);
  // Lines: the widest one, and the height grows by the size and two pixels per line break.
  const Vector2 lines = MeasureTextEx(body, "ab\nlonger line\ncd", 20, 1);
  EXPECT_NEAR(lines.x, expectedWidth(bodyFace, "longer line", 64, 20, 1), 1e-3);
  EXPECT_EQ(lines.y, 3 * 20 + 2 * 2);
  UnloadFont(title);
  UnloadFont(body);
}

// Text lands where its metrics put it: ink starts at the first glyph's left edge, ends at the last glyph's right
// edge (advances and spacing before it), and its top is the tallest glyph's top below the line's top.
TEST_F(Text, DrawnTextLandsWhereItsMetricsPutIt) {
  Font body = loadSmooth(nunito, 64);
  Font title = loadSmooth(cinzel, 96);
  const Face bodyFace(nunito, 64), titleFace(cinzel, 96);
  struct Case {
    const char* text;
    bool useTitle;
    Vector2 at;
    float size;
    float spacing;
  };
  const Case cases[] = {
      {"RAVELMOOR", true, {200, 70}, 72, 2},
      {"Ravelmoor Launcher", false, {100, 200}, 64, 0.5f},
      {"Looking for a new version...", false, {140, 256}, 22, 0.5f},
      {"HIM", true, {300, 330}, 40, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Font& font = c.useTitle ? title : body;
    const Face& face = c.useTitle ? titleFace : bodyFace;
    const float scale = c.size / font.baseSize;
    auto screen = rltest::render(black, [&] { DrawTextEx(font, c.text, c.at, c.size, c.spacing, white); });
    const Ink ink = inkOf(screen, {0, 0, 820, 500});
    ASSERT_GT(ink.pixels, 0);

    const std::string s = c.text;
    int x0, y0, x1, y1;
    face.box(s.front(), &x0, &y0, &x1, &y1);
    const float left = c.at.x + x0 * scale;
    float before = 0;
    for (size_t i = 0; i + 1 < s.size(); i++) before += face.advance(s[i]) * scale + c.spacing;
    face.box(s.back(), &x0, &y0, &x1, &y1);
    const float right = c.at.x + before + x1 * scale;
    int highest = 1 << 20;
    for (char ch : s) {
      if (ch == ' ') continue;
      face.box(ch, &x0, &y0, &x1, &y1);
      highest = std::min(highest, y0 + face.baseline());
    }
    const float top = c.at.y + highest * scale;
    EXPECT_NEAR(ink.left, left, 1.5);
    EXPECT_NEAR(ink.right, right, 1.5);
    EXPECT_NEAR(ink.top, top, 1.5);
    EXPECT_LE(ink.right, c.at.x + MeasureTextEx(font, c.text, c.size, c.spacing).x + 1);
  }

  // For looking at: the launcher's sizes, scaled down from the atlases with mipmaps.
  BeginDrawing();
  ClearBackground({14, 10, 8, 255});
  DrawTextEx(title, "RAVELMOOR", {240, 40}, 72, 2, {246, 202, 92, 255});
  DrawTextEx(body, "Launcher", {380, 130}, 20, 0.5f, {184, 168, 142, 255});
  DrawTextEx(body, "Downloading version 1.4.2", {140, 200}, 22, 0.5f, {244, 234, 212, 255});
  DrawTextEx(body, "50%   5.0 of 10.0 MB", {140, 240}, 17, 0.5f, {184, 168, 142, 255});
  DrawTextEx(body, "Start automatically", {140, 280}, 18, 0.5f, {244, 234, 212, 255});
  DrawTextEx(title, "Play (3)", {520, 280}, 24, 2, {246, 202, 92, 255});
  DrawTextEx(body, "Note in 16 px: caf\xC3\xA9 becomes ?", {140, 320}, 16, 0.5f, {246, 202, 92, 255});
  TakeScreenshot(rltest::outputPath("text.png").c_str());
  EndDrawing();
  UnloadFont(title);
  UnloadFont(body);
}

// A codepoint the font lacks (anything beyond printable ASCII here) and malformed UTF-8 use the '?' glyph.
TEST_F(Text, CharactersOutsideTheFontAreQuestionMarks) {
  Font body = loadSmooth(nunito, 64);
  struct Case {
    const char* text;
    const char* asDrawn;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf?"},             // two-byte é
      {"\xE2\x82\xAC 5", "? 5"},           // three-byte euro sign
      {"a\xF0\x9F\x98\x80z", "a?z"},       // four-byte emoji: one glyph, not four
      {"v1.0\tbeta", "v1.0?beta"},         // tab: not in the set, advances like '?'
      {"bad \xFF byte", "bad ? byte"},     // not UTF-8 at all
      {"cut \xC3", "cut ?"},               // sequence cut short by the end
      {"over\xC0\xAFlong", "over??long"},  // overlong encoding of '/'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asDrawn);
    const Vector2 a = MeasureTextEx(body, c.text, 22, 0.5f);
    const Vector2 b = MeasureTextEx(body, c.asDrawn, 22, 0.5f);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
  }

  // Drawn the same, pixel for pixel (the tab advances without drawing, so it is left out here).
  for (int i : {0, 1, 2, 4, 5, 6}) {
    SCOPED_TRACE(cases[i].asDrawn);
    auto drawn = rltest::render(black, [&] { DrawTextEx(body, cases[i].text, {100, 100}, 22, 0.5f, white); });
    auto expected = rltest::render(black, [&] { DrawTextEx(body, cases[i].asDrawn, {100, 100}, 22, 0.5f, white); });
    int differ = 0;
    for (int y = 80; y < 140; y++)
      for (int x = 80; x < 400; x++) differ += !rltest::near(drawn.at(x, y), expected.at(x, y), 0);
    EXPECT_EQ(differ, 0);
    EXPECT_GT(inkOf(drawn, {80, 80, 320, 60}).pixels, 20);
  }
  UnloadFont(body);
}

// GenTextureMipmaps makes the whole chain and records its length; trilinear filtering then takes; a texture
// record without mipmaps gets bilinear filtering and a warning naming the texture.
TEST_F(Text, MipmapsThenTrilinearFiltering) {
  Font font = rltest::loadFont(cinzel, 96);
  ASSERT_NE(font.texture.id, 0u);
  const Texture2D before = font.texture;
  GenTextureMipmaps(&font.texture);
  const int longer = std::max(font.texture.width, font.texture.height);
  EXPECT_EQ(font.texture.mipmaps, 1 + static_cast<int>(std::floor(std::log2(longer))));

  glBindTexture(GL_TEXTURE_2D, font.texture.id);
  GLint lastWidth = 0, lastHeight = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, font.texture.mipmaps - 1, GL_TEXTURE_WIDTH, &lastWidth);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, font.texture.mipmaps - 1, GL_TEXTURE_HEIGHT, &lastHeight);
  EXPECT_EQ(std::max(lastWidth, lastHeight), 1);
  // Level 2 holds the glyphs averaged down, still white with some alpha.
  std::vector<unsigned char> level(static_cast<size_t>(std::max(font.texture.width >> 2, 1)) *
                                   std::max(font.texture.height >> 2, 1) * 2);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 2, GL_RG, GL_UNSIGNED_BYTE, level.data());
  int inked = 0, white = 0;
  for (size_t i = 0; i < level.size(); i += 2) inked += level[i + 1] > 0, white += level[i] == 255;
  EXPECT_GT(inked, 100);
  EXPECT_EQ(white * 2, static_cast<int>(level.size()));

  testing::internal::CaptureStdout();
  SetTextureFilter(font.texture, TEXTURE_FILTER_TRILINEAR);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_EQ(parameter(font.texture.id, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
  EXPECT_EQ(parameter(font.texture.id, GL_TEXTURE_MAG_FILTER), GL_LINEAR);

  // The record passed decides: one taken before GenTextureMipmaps says one level.
  testing::internal::CaptureStdout();
  SetTextureFilter(before, TEXTURE_FILTER_TRILINEAR);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("WARNING: TEXTURE: [ID " + std::to_string(before.id) +
                     "] No mipmaps available for TRILINEAR texture filtering\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(parameter(font.texture.id, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
  EXPECT_EQ(parameter(font.texture.id, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  UnloadFont(font);
}

// Data that is not a usable font gives a warning and the built-in font, which still draws and measures text;
// unloading such a font leaves the built-in one alone.
TEST_F(Text, UnusableFontDataFallsBackToTheBuiltInFont) {
  const std::string garbage(5000, '\x5a');
  const std::string cut = nunito.substr(0, 3000);
  struct Case {
    const char* what;
    const char* type;
    const std::string* data;
  };
  const Case cases[] = {
      {"not a font", ".ttf", &garbage},
      {"a font cut short", ".ttf", &cut},
      {"a type that is not TrueType", ".png", &nunito},
      {"no type", nullptr, &nunito},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    Font font = LoadFontFromMemory(c.type, reinterpret_cast<const unsigned char*>(c.data->data()),
                                   static_cast<int>(c.data->size()), 64, nullptr, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WARNING: FONT: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Data loaded successfully"), std::string::npos) << log;
    EXPECT_EQ(font.texture.id, GetFontDefault().texture.id);
    ASSERT_NE(font.texture.id, 0u);

    // The launcher's loading steps on it, then drawing and measuring.
    GenTextureMipmaps(&font.texture);
    SetTextureFilter(font.texture, TEXTURE_FILTER_TRILINEAR);
    const Vector2 m = MeasureTextEx(font, "Ready to ride out", 22, 0.5f);
    EXPECT_GT(m.x, 100);
    EXPECT_EQ(m.y, 22);
    auto screen = rltest::render(black, [&] { DrawTextEx(font, "Ready to ride out", {100, 100}, 22, 0.5f, white); });
    const Ink ink = inkOf(screen, {0, 0, 820, 500});
    // Filtering a small bitmap font scaled up softens its edges by a pixel or so.
    EXPECT_GT(ink.pixels, 200);
    EXPECT_GE(ink.left, 100 - 2);
    EXPECT_LE(ink.right, 100 + m.x + 2);
    EXPECT_GE(ink.top, 100 - 2);
    EXPECT_LE(ink.bottom, 100 + 22 + 2);
    UnloadFont(font);
  }
  auto after = rltest::render(black, [] { DrawTextEx(GetFontDefault(), "still here", {100, 100}, 20, 1, white); });
  EXPECT_GT(inkOf(after, {0, 0, 820, 500}).pixels, 100);

  // The file type is matched without regard to case.
  Font upper = LoadFontFromMemory(".TTF", reinterpret_cast<const unsigned char*>(nunito.data()),
                                  static_cast<int>(nunito.size()), 64, nullptr, 0);
  EXPECT_NE(upper.texture.id, GetFontDefault().texture.id);
  EXPECT_EQ(upper.glyphCount, 95);
  UnloadFont(upper);
}

}  // namespace
