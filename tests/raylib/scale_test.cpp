// Drawing at a display scale above 1, as on a Retina display: frames drawn offscreen at twice the window's size
// (the test display has no scaling of its own), the layout in points, the screen read back in points, text
// rasterised at the scale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>

namespace {

constexpr Color black = {0, 0, 0, 255};
constexpr Color white = {255, 255, 255, 255};
constexpr Color red = {220, 20, 20, 255};
constexpr Rectangle card = {100, 300, 240, 120};
constexpr Vector2 textAt = {420, 120};

// The scale the next window is drawn at, for as long as it lives.
class Scaled {
 public:
  explicit Scaled(int scale) {
    if (scale > 1)
      setenv("RAVELMOOR_TEST_RENDER_SCALE", std::to_string(scale).c_str(), 1);
    else
      unsetenv("RAVELMOOR_TEST_RENDER_SCALE");
  }
  ~Scaled() { unsetenv("RAVELMOOR_TEST_RENDER_SCALE"); }
  Scaled(const Scaled&) = delete;
  Scaled& operator=(const Scaled&) = delete;
};

struct Layout {
  int width = 0, height = 0;
  Vector2 measured = {0, 0};
  int inkLeft = 1 << 20, inkTop = 1 << 20, inkRight = -1, inkBottom = -1;
};

// One frame of a card and a line of text at the given scale, with the card's shape checked in points.
Layout drawScene(int scale) {
  Scaled scaled(scale);
  rltest::Window window("scaled");
  Font font = rltest::loadFont(rltest::fontBytes(rltest::nunito), 32);
  Layout layout;
  layout.measured = MeasureTextEx(font, "Ravelmoor", 40, 0.5f);
  auto screen = rltest::render(black, [&] {
    DrawRectangleRounded(card, 0.4f, 8, red);
    DrawTextEx(font, "Ravelmoor", textAt, 40, 0.5f, white);
  });
  layout.width = screen.image().width;
  layout.height = screen.image().height;
  const float radius = 0.4f * card.height / 2;
  rltest::expectShape(
      screen, {card.x - 10, card.y - 10, card.width + 20, card.height + 20},
      [&](float x, float y) { return rltest::roundedBox(x, y, card, radius); }, red, black);
  for (int y = 100; y < 200; y++)
    for (int x = 400; x < 700; x++)
      if (screen.at(x, y).g > 100) {
        layout.inkLeft = std::min(layout.inkLeft, x), layout.inkTop = std::min(layout.inkTop, y);
        layout.inkRight = std::max(layout.inkRight, x + 1), layout.inkBottom = std::max(layout.inkBottom, y + 1);
      }
  UnloadFont(font);
  return layout;
}

// The same frame at scale 1 and at scale 2, read back: the same size in points, the same shapes where they were,
// the text measured the same and inked in the same place.
TEST(Scale, TheLayoutAndTheScreenReadBackStayInPoints) {
  Layout one, two;
  {
    SCOPED_TRACE("scale 1");
    one = drawScene(1);
  }
  {
    SCOPED_TRACE("scale 2");
    two = drawScene(2);
  }
  EXPECT_EQ(two.width, 820);
  EXPECT_EQ(two.height, 500);
  EXPECT_EQ(two.measured.x, one.measured.x);
  EXPECT_EQ(two.measured.y, one.measured.y);
  ASSERT_GT(one.inkRight, one.inkLeft);
  EXPECT_NEAR(two.inkLeft, one.inkLeft, 1);
  EXPECT_NEAR(two.inkRight, one.inkRight, 1);
  EXPECT_NEAR(two.inkTop, one.inkTop, 1);
  EXPECT_NEAR(two.inkBottom, one.inkBottom, 1);
}

// At scale 2 a glyph drawn at its loaded size has a texel for every pixel. Read at full size from a screenshot,
// the text has detail within 2x2 blocks of pixels; glyphs rasterised at points and stretched (nearest filtering,
// drawn at whole points) would fill every such block with one colour.
TEST(Scale, TextIsRasterisedAtTheScaleAndScreenshotsKeepEveryPixel) {
  Scaled scaled(2);
  rltest::Window window("crisp");
  Font font = rltest::loadFont(rltest::fontBytes(rltest::nunito), 20);
  const std::string png = rltest::outputPath("scale2.png");
  std::remove(png.c_str());
  BeginDrawing();
  ClearBackground(black);
  DrawTextEx(font, "Ravelmoor Launcher", {100, 100}, 20, 0, white);
  TakeScreenshot(png.c_str());
  EndDrawing();
  UnloadFont(font);

  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(png.c_str(), &width, &height, &channels, 4);
  ASSERT_NE(pixels, nullptr) << png;
  EXPECT_EQ(width, 1640);
  EXPECT_EQ(height, 1000);
  const auto green = [&](int x, int y) { return pixels[(static_cast<size_t>(y) * width + x) * 4 + 1]; };
  int inked = 0, detailed = 0;
  for (int y = 190; y < 260; y += 2)
    for (int x = 190; x < 600; x += 2) {
      const int a = green(x, y), b = green(x + 1, y), c = green(x, y + 1), d = green(x + 1, y + 1);
      if (std::max({a, b, c, d}) < 40) continue;
      inked++;
      detailed += std::max({a, b, c, d}) - std::min({a, b, c, d}) > 24;
    }
  stbi_image_free(pixels);
  EXPECT_GT(inked, 100);
  EXPECT_GT(detailed, inked / 4) << "of " << inked << " inked 2x2 blocks";
}

}  // namespace
