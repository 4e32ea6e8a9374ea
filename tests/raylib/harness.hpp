// What the raylib layer's tests share: the test program's own Xvfb display (started by main in harness.cpp), a
// window opened and closed around a test, frames rendered and read back, and shape checks over whole regions.
#pragma once

#include <raylib.h>

#include <functional>
#include <string>

namespace rltest {

// The display that main started for this test program; DISPLAY points at it.
const std::string& display();

// The launcher's own configuration: vertical sync and 4x multisampling (flags stay ORed in for the process).
class Window {
 public:
  explicit Window(const char* title = "raylib layer test", int width = 820, int height = 500);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& title() const { return title_; }
  // The X window, found by its title.
  unsigned long id() const;

 private:
  std::string title_;
};

// An image read back with LoadImageFromScreen, unloaded on destruction.
class Screen {
 public:
  explicit Screen(Image image) : image_(image) {}
  ~Screen() { UnloadImage(image_); }
  Screen(Screen&& other) noexcept : image_(other.image_) { other.image_.data = nullptr; }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  const Image& image() const { return image_; }
  Color at(int x, int y) const { return GetImageColor(image_, x, y); }

 private:
  Image image_;
};

// One frame: clear to background, draw, read the screen back before the frame is presented.
Screen render(Color background, const std::function<void()>& draw);

// Draws empty frames until done() holds, checking it after every frame; false after `seconds` without it.
// every() runs after each frame, before done(), to observe per-frame input states.
bool framesUntil(const std::function<bool()>& done, double seconds = 10, const std::function<void()>& every = nullptr);
// Exactly n empty frames, with every() after each.
void frames(int n, const std::function<void()>& every = nullptr);

// Channels within tolerance of each other.
bool near(Color a, Color b, int tolerance);
std::string str(Color c);
// src over dst with src's alpha, as the layer blends.
Color blend(Color src, Color dst);

// Checks a shape against its exact outline: every pixel in region whose centre lies more than `margin` pixels
// from the edge must be `inside` when distance() < 0 and `outside` when distance() > 0. distance(x, y) is a signed
// distance to the shape's edge (negative inside) or an underestimate of it. Reports mismatches as failures.
void expectShape(const Screen& screen, Rectangle region, const std::function<float(float, float)>& distance,
                 Color inside, Color outside, float margin = 1.0f, int tolerance = 3);

// Signed distances for expectShape.
float roundedBox(float x, float y, Rectangle rec, float radius);
float convexPolygon(float x, float y, const Vector2* corners, int count);  // corners in order around the edge

// A file of the project's font packages (node_modules/@expo-google-fonts/...), as bytes.
std::string fontBytes(const std::string& relative);
inline const char* const nunito = "nunito-sans/200ExtraLight/NunitoSans_200ExtraLight.ttf";
inline const char* const cinzel = "cinzel/400Regular/Cinzel_400Regular.ttf";
Font loadFont(const std::string& bytes, int size);

// Where a test may leave PNGs for a person to look at (the build tree).
std::string outputPath(const std::string& name);

}  // namespace rltest
