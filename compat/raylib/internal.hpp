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
// Draws on an offscreen surface of the given size instead of the window's framebuffer, multisampled when samples
// > 1; present copies it down to the window. After initRenderer; false when the driver refuses it.
bool initTarget(int width, int height, int samples);
// Viewport in framebuffer (or target) pixels; drawing coordinates stay in screen coordinates, origin top-left, y
// down, whatever the framebuffer's scale.
void beginFrame(int screenWidth, int screenHeight, int framebufferWidth, int framebufferHeight);
void flush();
// Before the window's buffers are swapped: the offscreen target, if any, scaled onto the window's framebuffer.
void present(int windowWidth, int windowHeight);
// The frame drawn so far, RGBA8 rows bottom-up, from the surface being drawn on, multisampling resolved.
bool readSurface(int width, int height, unsigned char* pixels);
// Selects the texture for the triangles that follow; 0 selects the 1x1 white texture used for shapes.
void useTexture(unsigned id);
void triangle(const Vertex& a, const Vertex& b, const Vertex& c);
void quad(const Vertex& a, const Vertex& b, const Vertex& c, const Vertex& d);  // a, b, c, d around the edge

// A texture from pixels in one of the layer's formats (GRAYSCALE, GRAY_ALPHA, R8G8B8A8), one mip level, nearest
// filtering. Returns 0 on failure.
unsigned loadTexture(const void* pixels, int width, int height, int format);
void unloadTexture(unsigned id);

// Framebuffer pixels per screen coordinate (rcore.cpp): 1, or the display's scale (2 on a Retina display).
float renderScale();

// The built-in font (rtext.cpp), made at InitWindow and released at CloseWindow.
void loadDefaultFont();
void unloadDefaultFont();

}  // namespace rlc
