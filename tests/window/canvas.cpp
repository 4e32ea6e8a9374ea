#include "canvas.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <span>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace windowtest {

std::string Picture::save(const std::string& name) const {
  std::filesystem::create_directories(RAVELMOOR_SCREENSHOT_DIR);
  const std::string path = std::string(RAVELMOOR_SCREENSHOT_DIR) + "/" + name + ".png";
  stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4);
  return path;
}

Canvas::Canvas() {
  SetConfigFlags(FLAG_VSYNC_HINT | FLAG_MSAA_4X_HINT);
  InitWindow(820, 500, "Ravelmoor Launcher");
  SetExitKey(KEY_NULL);
  title_ = window::loadFont({window::fonts::cinzel, static_cast<std::size_t>(window::fonts::cinzelSize)}, 96);
  body_ = window::loadFont({window::fonts::nunito, static_cast<std::size_t>(window::fonts::nunitoSize)}, 64);
  reset(false);
  // InitWindow places the window after creating it; let that settle before anyone points at it.
  int frames = 0;
  until([&] { return ++frames >= 3; });
}

Canvas::~Canvas() {
  UnloadFont(body_);
  UnloadFont(title_);
  CloseWindow();
}

void Canvas::reset(bool autostart) {
  d_ = window::drawer{title_, body_, autostart, -1.0f};
}

Picture Canvas::shoot(const std::function<void()>& draw) {
  BeginDrawing();
  draw();
  Image img = LoadImageFromScreen();
  Picture p;
  p.width = img.width;
  p.height = img.height;
  p.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
  for (int y = 0; y < img.height; y++) {
    for (int x = 0; x < img.width; x++)
      p.pixels[static_cast<std::size_t>(y) * img.width + x] = GetImageColor(img, x, y);
  }
  UnloadImage(img);
  EndDrawing();
  return p;
}

Picture Canvas::screen(const window::Status& st, float t, window::action* a) {
  return shoot([&] {
    const window::action got = d_.frame(st, t);
    if (a != nullptr) *a = got;
  });
}

bool Canvas::until(const std::function<bool()>& done, const std::function<void()>& draw, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    BeginDrawing();
    ClearBackground(window::bgColor);
    if (draw) draw();
    EndDrawing();
    if (done()) return true;
  }
  return false;
}

bool near(Color a, Color b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Color over(Color top, Color under) {
  const auto mix = [&](int t, int u) {
    return static_cast<unsigned char>(std::lround((t * top.a + u * (255 - top.a)) / 255.0));
  };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), 255};
}

std::string str(Color c) {
  char s[48];
  std::snprintf(s, sizeof s, "(%d, %d, %d, %d)", c.r, c.g, c.b, c.a);
  return s;
}

namespace {

int channelDistance(Color a, Color b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

}  // namespace

Region inkBox(const Picture& p, Region r, int bgX, int threshold) {
  Region box{r.x1, r.y1, r.x0, r.y0};
  for (int y = r.y0; y < r.y1; y++) {
    const Color bg = p.at(bgX, y);
    for (int x = r.x0; x < r.x1; x++) {
      if (channelDistance(p.at(x, y), bg) <= threshold) continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x + 1);
      box.y1 = std::max(box.y1, y + 1);
    }
  }
  return box;
}

Region colourBox(const Picture& p, Region r, Color colour, int tolerance) {
  Region box{r.x1, r.y1, r.x0, r.y0};
  for (int y = r.y0; y < r.y1; y++) {
    for (int x = r.x0; x < r.x1; x++) {
      if (!near(p.at(x, y), colour, tolerance)) continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x + 1);
      box.y1 = std::max(box.y1, y + 1);
    }
  }
  return box;
}

Color inkColour(const Picture& p, Region r, int bgX, const std::vector<Color>& candidates) {
  struct Inked {
    Color px, bg;
    int strength;
  };
  std::vector<Inked> inked;
  for (int y = r.y0; y < r.y1; y++) {
    const Color bg = p.at(bgX, y);
    for (int x = r.x0; x < r.x1; x++) inked.push_back({p.at(x, y), bg, channelDistance(p.at(x, y), bg)});
  }
  std::sort(inked.begin(), inked.end(), [](const Inked& a, const Inked& b) { return a.strength > b.strength; });
  inked.resize(std::min<std::size_t>(inked.size(), 24));

  // A text pixel is bg + a (c - bg) for its coverage a; the right colour leaves the smallest residual.
  Color best{};
  double bestErr = INFINITY;
  for (const Color c : candidates) {
    double err = 0;
    for (const Inked& i : inked) {
      const double d[3] = {double(c.r) - i.bg.r, double(c.g) - i.bg.g, double(c.b) - i.bg.b};
      const double v[3] = {double(i.px.r) - i.bg.r, double(i.px.g) - i.bg.g, double(i.px.b) - i.bg.b};
      const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const double a = std::clamp((v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / dd, 0.0, 1.0);
      for (int k = 0; k < 3; k++) err += (v[k] - a * d[k]) * (v[k] - a * d[k]);
    }
    if (err < bestErr) {
      bestErr = err;
      best = c;
    }
  }
  return best;
}

int sharpest(const Picture& p, Region r) {
  int most = 0;
  for (int y = r.y0; y < r.y1; y++) {
    for (int x = r.x0; x < r.x1; x++) {
      if (x + 1 < r.x1) most = std::max(most, channelDistance(p.at(x, y), p.at(x + 1, y)));
      if (y + 1 < r.y1) most = std::max(most, channelDistance(p.at(x, y), p.at(x, y + 1)));
    }
  }
  return most;
}

int difference(const Picture& a, const Picture& b, Region r) {
  int most = 0;
  for (int y = r.y0; y < r.y1; y++) {
    for (int x = r.x0; x < r.x1; x++) most = std::max(most, channelDistance(a.at(x, y), b.at(x, y)));
  }
  return most;
}

const std::vector<Color>& textColours() {
  static const std::vector<Color> all{window::textColor, window::mutedColor, window::accentColor,
                                      window::okColor,   window::errorColor, window::inkColor};
  return all;
}

}  // namespace windowtest
