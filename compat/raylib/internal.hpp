// Shared by the layer's source files; not part of the raylib API. Everything here belongs to the thread that
// called InitWindow.
#pragma once

#include <cstdint>

#include "raylib.h"

namespace rlc {

// raylib's log lines: standard output, one line each, with the level as prefix.
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True from a successful InitWindow to CloseWindow: only then is a GL context current, and every call that
// would touch GL does nothing outside that span.
bool ready();

// The renderer (rgl.cpp): one shader, one vertex batch of triangles, flushed when the texture changes, when it
// fills up, before the screen is read or cleared, and at the end of the frame.
struct Vertex {
  float x, y;
  float u, v;
  std::uint8_t r, g, b, a;
};

bool initRenderer();
void closeRenderer();
// Viewport in framebuffer pixels; drawing coordinates stay in screen pixels, origin top-left, y down.
void beginFrame(int screenWidth, int screenHeight, int framebufferWidth, int framebufferHeight);
void flush();
// Selects the texture for the triangles that follow; 0 selects the 1x1 white texture used for shapes.
void useTexture(unsigned id);
void triangle(const Vertex& a, const Vertex& b, const Vertex& c);
void quad(const Vertex& a, const Vertex& b, const Vertex& c, const Vertex& d);  // a, b, c, d around the edge

// A texture from pixels in one of the layer's formats (GRAYSCALE, GRAY_ALPHA, R8G8B8A8), one mip level, nearest
// filtering. Returns 0 on failure.
unsigned loadTexture(const void* pixels, int width, int height, int format);
void unloadTexture(unsigned id);

// The built-in font (rtext.cpp), made at InitWindow and released at CloseWindow.
void loadDefaultFont();
void unloadDefaultFont();

}  // namespace rlc
