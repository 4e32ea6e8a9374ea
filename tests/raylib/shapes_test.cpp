// Shapes drawn in a real window and read back: each is compared with its exact outline over the whole region
// around it, away from the edges (4x multisampling blends the edge pixels).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "harness.hpp"

namespace {

using rltest::expectShape;
using rltest::render;

constexpr Color black = {0, 0, 0, 255};
constexpr Color white = {255, 255, 255, 255};
constexpr Color gold = {246, 202, 92, 255};
constexpr Color grey = {60, 60, 60, 255};

class Shapes : public testing::Test {
 protected:
  rltest::Window window{"shapes"};
};

Rectangle around(Rectangle r, float by) {
  return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

// Corner radius = roundness x shorter side / 2, roundness capped at 1; the shape is exactly a rounded box of that
// radius, and a translucent fill blends once everywhere (its pieces do not overlap).
TEST_F(Shapes, RoundedRectangleHasTheCornerRadiusOfItsRoundness) {
  struct Case {
    const char* what;
    Rectangle rec;
    float roundness;
    int segments;
    Color color;
    float radius;
  };
  const Case cases[] = {
      {"half roundness", {100, 80, 300, 120}, 0.5f, 8, gold, 30},
      {"the panel's 12 px", {110, 230, 600, 170}, 24.0f / 170.0f, 8, gold, 12},
      {"full roundness: round ends", {100, 80, 300, 120}, 1.0f, 6, gold, 60},
      {"roundness above 1 is capped", {100, 80, 300, 120}, 2.5f, 6, gold, 60},
      {"shorter side is the width", {150, 60, 120, 300}, 0.25f, 6, gold, 15},
      {"no roundness: square corners", {100, 80, 300, 120}, 0.0f, 6, gold, 0},
      {"segments chosen automatically", {100, 80, 300, 120}, 0.8f, 0, gold, 48},
      {"translucent", {100, 80, 300, 120}, 0.5f, 8, {246, 202, 92, 120}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto screen = render(grey, [&] { DrawRectangleRounded(c.rec, c.roundness, c.segments, c.color); });
    expectShape(
        screen, around(c.rec, 6), [&](float x, float y) { return rltest::roundedBox(x, y, c.rec, c.radius); },
        rltest::blend(c.color, grey), grey);
  }
}

// `segments` is the number of straight slices per 90-degree corner: with a large radius the chords are visible,
// and the fill is exactly the polygon through the arc points at multiples of 90 / segments degrees.
TEST_F(Shapes, SegmentsAreSlicesPerCorner) {
  const Rectangle rec = {210, 100, 400, 300};
  const float r = 150;  // roundness 1: half the shorter side
  for (int segments : {4, 6}) {
    SCOPED_TRACE(segments);
    auto screen = render(black, [&] { DrawRectangleRounded(rec, 1.0f, segments, white); });
    const Vector2 centres[4] = {{rec.x + r, rec.y + r},
                                {rec.x + rec.width - r, rec.y + r},
                                {rec.x + rec.width - r, rec.y + rec.height - r},
                                {rec.x + r, rec.y + rec.height - r}};
    std::vector<Vector2> outline;
    for (int k = 0; k < 4; k++)
      for (int i = 0; i <= segments; i++) {
        const float a = (180.0f + 90.0f * k + 90.0f * i / segments) * std::numbers::pi_v<float> / 180;
        outline.push_back({centres[k].x + r * std::cos(a), centres[k].y + r * std::sin(a)});
      }
    expectShape(
        screen, around(rec, 4),
        [&](float x, float y) { return rltest::convexPolygon(x, y, outline.data(), static_cast<int>(outline.size())); },
        white, black);
  }
}

// The outline's outer edge is the rounded border and it reaches inwards by the thickness, with inner radius
// max(r - thick, 0); nothing of it lies outside the rectangle.
TEST_F(Shapes, RoundedOutlineLiesInsideTheRectangle) {
  struct Case {
    const char* what;
    Rectangle rec;
    float radius;
    float thick;
    Color color;
    float margin = 1.0f;  // a 2 px stroke on whole pixels has no pixel centre further than 0.5 from its edges
  };
  const Case cases[] = {
      {"thin stroke, round corners", {100, 100, 300, 150}, 20, 3, gold},
      {"the panel's outer outline", {110, 230, 600, 170}, 12, 2, gold, 0.45f},
      {"stroke wider than the radius: sharp inner corner", {100, 100, 300, 150}, 4, 9, gold},
      {"square corners", {100, 100, 300, 150}, 0, 5, gold},
      {"round ends", {100, 100, 300, 40}, 20, 4, gold},
      {"translucent", {100, 100, 300, 150}, 20, 6, {246, 202, 92, 120}},
      {"thicker than half the height: filled", {100, 100, 300, 30}, 10, 20, gold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float roundness = 2 * c.radius / std::min(c.rec.width, c.rec.height);
    const Rectangle inner = {c.rec.x + c.thick, c.rec.y + c.thick, c.rec.width - 2 * c.thick,
                             c.rec.height - 2 * c.thick};
    const float innerRadius = std::max(c.radius - c.thick, 0.0f);
    const bool filled = inner.width <= 0 || inner.height <= 0;
    auto screen = render(grey, [&] { DrawRectangleRoundedLinesEx(c.rec, roundness, 8, c.thick, c.color); });
    expectShape(
        screen, around(c.rec, 6),
        [&](float x, float y) {
          const float outer = rltest::roundedBox(x, y, c.rec, c.radius);
          return filled ? outer : std::max(outer, -rltest::roundedBox(x, y, inner, innerRadius));
        },
        rltest::blend(c.color, grey), grey, c.margin);
  }
}

// Vertex k at rotation + k x 360 / sides degrees: four sides at 45 degrees give an axis-aligned square with corners
// at the centre +- 4.24, about 8.5 pixels across.
TEST_F(Shapes, PolygonWithFourSidesAt45DegreesIsAnAxisAlignedSquare) {
  const Vector2 c = {200, 150};
  auto screen = render(black, [&] { DrawPoly(c, 4, 6, 45, white); });
  const float h = 6 / std::numbers::sqrt2_v<float>;
  const Vector2 square[] = {{c.x - h, c.y - h}, {c.x + h, c.y - h}, {c.x + h, c.y + h}, {c.x - h, c.y + h}};
  expectShape(
      screen, {180, 130, 40, 40}, [&](float x, float y) { return rltest::convexPolygon(x, y, square, 4); }, white,
      black, 0.75f);
  // Not a diamond: the diamond's tips (6 px above and beside the centre) are dark, the square's corners lit.
  EXPECT_TRUE(rltest::near(screen.at(197, 147), white, 3));
  EXPECT_TRUE(rltest::near(screen.at(200, 144), black, 3));
  EXPECT_TRUE(rltest::near(screen.at(205, 150), black, 3));
  // Coverage along the middle row adds up to the square's width.
  float across = 0;
  for (int x = 190; x < 210; x++) across += screen.at(x, 150).r / 255.0f;
  EXPECT_NEAR(across, 2 * h, 0.5f);
}

TEST_F(Shapes, PolygonVerticesFollowTheRotation) {
  struct Case {
    const char* what;
    int sides;
    float radius;
    float rotation;
  };
  const Case cases[] = {
      {"hexagon, a vertex on the positive x axis", 6, 60, 0},
      {"triangle pointing up (y grows downwards)", 3, 70, -90},
      {"two sides are taken as three", 2, 50, 30},
  };
  const Vector2 c = {400, 250};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto screen = render(black, [&] { DrawPoly(c, k.sides, k.radius, k.rotation, white); });
    const int sides = std::max(k.sides, 3);
    Vector2 corners[8];
    for (int i = 0; i < sides; i++) {
      const float a = (k.rotation + i * 360.0f / sides) * std::numbers::pi_v<float> / 180;
      corners[i] = {c.x + k.radius * std::cos(a), c.y + k.radius * std::sin(a)};
    }
    expectShape(
        screen, {c.x - 80, c.y - 80, 160, 160},
        [&](float x, float y) { return rltest::convexPolygon(x, y, corners, sides); }, white, black);
  }
}

// A disc from the inner colour at the centre to the outer colour at the rim, 36 slices of 10 degrees.
TEST_F(Shapes, CircleGradientRunsFromInnerColourAtTheCentreToOuterAtTheRim) {
  const Vector2 c = {300, 250};
  const Color red = {255, 0, 0, 255};
  const Color blue = {0, 0, 255, 255};
  auto screen = render(black, [&] { DrawCircleGradient(c, 100, red, blue); });
  EXPECT_TRUE(rltest::near(screen.at(300, 250), red, 6)) << rltest::str(screen.at(300, 250));
  const Color half = screen.at(350, 250);  // halfway out
  EXPECT_NEAR(half.r, 128, 8) << rltest::str(half);
  EXPECT_NEAR(half.b, 128, 8) << rltest::str(half);
  for (int angle = 0; angle < 360; angle += 45) {
    SCOPED_TRACE(angle);
    const float a = angle * std::numbers::pi_v<float> / 180;
    const Color rim = screen.at(static_cast<int>(c.x + 95 * std::cos(a)), static_cast<int>(c.y + 95 * std::sin(a)));
    EXPECT_GE(rim.b, 225) << rltest::str(rim);
    EXPECT_LE(rim.r, 30) << rltest::str(rim);
    const Color out = screen.at(static_cast<int>(c.x + 104 * std::cos(a)), static_cast<int>(c.y + 104 * std::sin(a)));
    EXPECT_TRUE(rltest::near(out, black, 0)) << rltest::str(out);
  }

  // A transparent outer colour fades into what lies beneath, as the window's glows do.
  auto glow = render(grey, [&] { DrawCircleGradient(c, 100, {246, 202, 92, 200}, {246, 202, 92, 0}); });
  EXPECT_TRUE(rltest::near(glow.at(300, 250), rltest::blend({246, 202, 92, 200}, grey), 4));
  EXPECT_TRUE(rltest::near(glow.at(300, 152), grey, 4)) << rltest::str(glow.at(300, 152));
}

// A quad thick / 2 to each side, ends cut square at the end points; nothing for zero length or thickness.
TEST_F(Shapes, ThickLineIsARectangleAroundItsSegment) {
  struct Case {
    const char* what;
    Vector2 from, to;
    float thick;
  };
  const Case cases[] = {
      {"horizontal", {100, 200}, {400, 200}, 6},
      {"diagonal", {120, 120}, {380, 300}, 2.5f},
      {"vertical, on pixel centres", {500.5f, 50}, {500.5f, 450}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto screen = render(black, [&] { DrawLineEx(k.from, k.to, k.thick, white); });
    const float dx = k.to.x - k.from.x, dy = k.to.y - k.from.y, length = std::hypot(dx, dy);
    const float px = -dy / length * k.thick / 2, py = dx / length * k.thick / 2;
    const Vector2 quad[] = {{k.from.x + px, k.from.y + py},
                            {k.to.x + px, k.to.y + py},
                            {k.to.x - px, k.to.y - py},
                            {k.from.x - px, k.from.y - py}};
    expectShape(
        screen, {0, 0, 820, 500}, [&](float x, float y) { return rltest::convexPolygon(x, y, quad, 4); }, white, black,
        1.0f, 3);
  }

  auto nothing = render(black, [] {
    DrawLineEx({100, 100}, {100, 100}, 8, white);
    DrawLineEx({100, 100}, {300, 100}, 0, white);
  });
  int lit = 0;
  for (int y = 0; y < 500; y++)
    for (int x = 0; x < 820; x++) lit += !rltest::near(nothing.at(x, y), black, 0);
  EXPECT_EQ(lit, 0);
}

// Inside means x >= left, x < left + width, y >= top and y < top + height: the top and left edges belong to the
// rectangle, the bottom and right edges to what lies beyond. Needs no window.
TEST(Collision, PointInRectangleHoldsTheTopAndLeftEdgesOnly) {
  const Rectangle r = {10, 20, 30, 40};
  struct Case {
    Vector2 point;
    bool inside;
  };
  const Case cases[] = {
      {{10, 20}, true},                               // top-left corner
      {{39.999f, 59.999f}, true},                     // just short of the bottom-right corner
      {{25, 40}, true},           {{40, 30}, false},  // right edge
      {{25, 60}, false},                              // bottom edge
      {{40, 60}, false},                              // bottom-right corner
      {{9.999f, 30}, false},                          // just left of the left edge
      {{25, 19.999f}, false},                         // just above the top edge
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCollisionPointRec(c.point, r), c.inside) << c.point.x << ", " << c.point.y;
  }
  EXPECT_FALSE(CheckCollisionPointRec({10, 20}, {10, 20, 0, 0}));  // an empty rectangle holds nothing
  EXPECT_FALSE(CheckCollisionPointRec({5, 25}, {10, 20, -10, 10}));
}

// Drawing order holds across texture changes: a shape drawn after text covers it, text drawn after a shape
// shows on it, and a clear covers whatever was drawn before it in the frame.
TEST_F(Shapes, LaterDrawingCoversEarlierAcrossTextures) {
  const Color red = {200, 30, 30, 255};
  const Color green = {30, 200, 30, 255};
  const Rectangle cover = {160, 90, 60, 120};
  auto screen = render(black, [&] {
    DrawRectangleRounded({100, 100, 300, 100}, 0, 0, red);
    DrawTextEx(GetFontDefault(), "MMMMMMMM", {110, 110}, 80, 0, white);
    DrawRectangleRounded(cover, 0, 0, green);
  });
  expectShape(
      screen, cover, [&](float x, float y) { return rltest::roundedBox(x, y, cover, 0); }, green, black);
  int lit = 0;
  for (int y = 110; y < 190; y++)
    for (int x = 230; x < 390; x++) lit += rltest::near(screen.at(x, y), white, 3);
  EXPECT_GT(lit, 500) << "the text is not drawn over the red rectangle";

  const Color blue = {20, 40, 160, 255};
  auto cleared = render(black, [&] {
    DrawRectangleRounded({100, 100, 300, 100}, 0, 0, red);
    DrawTextEx(GetFontDefault(), "MMMM", {110, 110}, 40, 0, white);
    ClearBackground(blue);
    DrawRectangleRounded(cover, 0, 0, green);
  });
  expectShape(
      cleared, {0, 0, 820, 500}, [&](float x, float y) { return rltest::roundedBox(x, y, cover, 0); }, green, blue);
}

}  // namespace
