// 2D shapes, all as filled triangles on the white texture.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal.hpp"

namespace {

using rlc::Vertex;

constexpr float degrees = std::numbers::pi_v<float> / 180.0f;

Vertex at(float x, float y, Color c) {
  return {x, y, 0.0f, 0.0f, c.r, c.g, c.b, c.a};
}

struct Point {
  float x, y;
};

// Slices per 90-degree corner: the caller's count, or below 4 enough that no chord strays more than half a pixel
// from the true arc.
int cornerSegments(float radius, int segments) {
  if (segments >= 4) return segments;
  if (radius <= 0.5f) return 4;
  const float slice = 2.0f * std::acos(1.0f - 0.5f / radius);
  return std::max(4, static_cast<int>(std::ceil((std::numbers::pi_v<float> / 2.0f) / slice)));
}

// The direction of step i of segments along corner k's quarter arc. Corners run top-left, top-right,
// bottom-right, bottom-left; with y down, the top-left arc runs from 180 to 270 degrees. The arc's ends are
// exact axis directions so that they meet the straight edges without a hairline gap or overlap.
Point arcDirection(int corner, int i, int segments) {
  static constexpr Point axes[4] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};  // 180, 270, 0, 90 degrees
  if (i == 0) return axes[corner];
  if (i == segments) return axes[(corner + 1) % 4];
  const float a = (180.0f + 90.0f * static_cast<float>(corner) + 90.0f * static_cast<float>(i) / segments) * degrees;
  return {std::cos(a), std::sin(a)};
}

// The centres of the four corner arcs of rectangle (x, y, w, h) with radius r, in corner order.
void cornerCentres(float x, float y, float w, float h, float r, Point out[4]) {
  out[0] = {x + r, y + r};
  out[1] = {x + w - r, y + r};
  out[2] = {x + w - r, y + h - r};
  out[3] = {x + r, y + h - r};
}

// Radius from raylib's roundness: roundness (at most 1) times half the shorter side.
float cornerRadius(Rectangle rec, float roundness) {
  return std::min(roundness, 1.0f) * std::min(rec.width, rec.height) / 2.0f;
}

void fillRectangle(Rectangle rec, Color c) {
  rlc::quad(at(rec.x, rec.y, c), at(rec.x + rec.width, rec.y, c), at(rec.x + rec.width, rec.y + rec.height, c),
            at(rec.x, rec.y + rec.height, c));
}

// A fan at each inset corner centre, a middle column and two side strips; the pieces do not overlap, so a
// translucent colour blends once everywhere.
void fillRounded(Rectangle rec, float r, int segments, Color c) {
  const float x = rec.x, y = rec.y, w = rec.width, h = rec.height;
  Point centres[4];
  cornerCentres(x, y, w, h, r, centres);
  for (int k = 0; k < 4; k++) {
    const Point o = centres[k];
    for (int i = 0; i < segments; i++) {
      const Point d0 = arcDirection(k, i, segments);
      const Point d1 = arcDirection(k, i + 1, segments);
      rlc::triangle(at(o.x, o.y, c), at(o.x + r * d0.x, o.y + r * d0.y, c), at(o.x + r * d1.x, o.y + r * d1.y, c));
    }
  }
  fillRectangle({x + r, y, w - 2 * r, h}, c);
  fillRectangle({x, y + r, r, h - 2 * r}, c);
  fillRectangle({x + w - r, y + r, r, h - 2 * r}, c);
}

}  // namespace

extern "C" {

void DrawCircleGradient(Vector2 center, float radius, Color inner, Color outer) {
  if (!rlc::ready()) return;
  rlc::useTexture(0);
  for (int i = 0; i < 36; i++) {
    const float a0 = static_cast<float>(i * 10) * degrees;
    const float a1 = static_cast<float>((i + 1) * 10) * degrees;
    rlc::triangle(at(center.x, center.y, inner),
                  at(center.x + radius * std::cos(a0), center.y + radius * std::sin(a0), outer),
                  at(center.x + radius * std::cos(a1), center.y + radius * std::sin(a1), outer));
  }
}

void DrawRectangleRounded(Rectangle rec, float roundness, int segments, Color color) {
  if (!rlc::ready()) return;
  rlc::useTexture(0);
  if (roundness <= 0.0f || rec.width < 1.0f || rec.height < 1.0f) {
    fillRectangle(rec, color);
    return;
  }
  const float r = cornerRadius(rec, roundness);
  fillRounded(rec, r, cornerSegments(r, segments), color);
}

// The stroke lies inside the rectangle: its outer edge is the rounded border (radius r) and its inner edge the
// rectangle inset by the thickness, with radius max(r - thick, 0). Corner bands join matching points of the two
// arcs; where the inner corner is sharp, every inner point is that corner and the band becomes a fan.
void DrawRectangleRoundedLinesEx(Rectangle rec, float roundness, int segments, float lineThick, Color color) {
  if (!rlc::ready() || lineThick <= 0.0f) return;
  rlc::useTexture(0);
  const float r = roundness > 0.0f ? cornerRadius(rec, roundness) : 0.0f;
  const int n = cornerSegments(r, segments);
  const float t = lineThick;
  const float x = rec.x, y = rec.y, w = rec.width, h = rec.height;
  if (w - 2 * t <= 0.0f || h - 2 * t <= 0.0f) {  // the stroke fills the whole shape
    if (r > 0.0f)
      fillRounded(rec, r, n, color);
    else
      fillRectangle(rec, color);
    return;
  }
  const float ri = std::max(r - t, 0.0f);
  Point outer[4];
  Point inner[4];
  cornerCentres(x, y, w, h, r, outer);
  cornerCentres(x + t, y + t, w - 2 * t, h - 2 * t, ri, inner);
  if (r > 0.0f) {
    for (int k = 0; k < 4; k++) {
      for (int i = 0; i < n; i++) {
        const Point d0 = arcDirection(k, i, n);
        const Point d1 = arcDirection(k, i + 1, n);
        rlc::quad(at(outer[k].x + r * d0.x, outer[k].y + r * d0.y, color),
                  at(outer[k].x + r * d1.x, outer[k].y + r * d1.y, color),
                  at(inner[k].x + ri * d1.x, inner[k].y + ri * d1.y, color),
                  at(inner[k].x + ri * d0.x, inner[k].y + ri * d0.y, color));
      }
    }
  }
  // The four sides, each from the end of one corner arc to the start of the next (trapezoids when r < t).
  rlc::quad(at(x + r, y, color), at(x + w - r, y, color), at(x + w - t - ri, y + t, color),
            at(x + t + ri, y + t, color));
  rlc::quad(at(x + w, y + r, color), at(x + w, y + h - r, color), at(x + w - t, y + h - t - ri, color),
            at(x + w - t, y + t + ri, color));
  rlc::quad(at(x + w - r, y + h, color), at(x + r, y + h, color), at(x + t + ri, y + h - t, color),
            at(x + w - t - ri, y + h - t, color));
  rlc::quad(at(x, y + h - r, color), at(x, y + r, color), at(x + t, y + t + ri, color),
            at(x + t, y + h - t - ri, color));
}

void DrawLineEx(Vector2 startPos, Vector2 endPos, float thick, Color color) {
  if (!rlc::ready()) return;
  const float dx = endPos.x - startPos.x;
  const float dy = endPos.y - startPos.y;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (length <= 0.0f || thick <= 0.0f) return;
  rlc::useTexture(0);
  // Half the thickness to each side along the perpendicular; the ends are cut square at the end points.
  const float px = -dy / length * thick / 2.0f;
  const float py = dx / length * thick / 2.0f;
  rlc::quad(at(startPos.x + px, startPos.y + py, color), at(endPos.x + px, endPos.y + py, color),
            at(endPos.x - px, endPos.y - py, color), at(startPos.x - px, startPos.y - py, color));
}

void DrawPoly(Vector2 center, int sides, float radius, float rotation, Color color) {
  if (!rlc::ready()) return;
  sides = std::max(sides, 3);
  rlc::useTexture(0);
  const float step = 360.0f / static_cast<float>(sides);
  for (int i = 0; i < sides; i++) {
    const float a0 = (rotation + step * static_cast<float>(i)) * degrees;
    const float a1 = (rotation + step * static_cast<float>(i + 1)) * degrees;
    rlc::triangle(at(center.x, center.y, color),
                  at(center.x + radius * std::cos(a0), center.y + radius * std::sin(a0), color),
                  at(center.x + radius * std::cos(a1), center.y + radius * std::sin(a1), color));
  }
}

}  // extern "C"
