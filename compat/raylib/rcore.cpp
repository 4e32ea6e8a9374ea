// The window and its frame loop, the clock, input, logging, and reading the screen back.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#define GLFW_INCLUDE_GLCOREARB
#include <GLFW/glfw3.h>
#include <stb_image_write.h>

#include "internal.hpp"

namespace rlc {
namespace {

constexpr int keyCount = GLFW_KEY_LAST + 1;
constexpr int buttonCount = GLFW_MOUSE_BUTTON_LAST + 1;

struct Core {
  GLFWwindow* window = nullptr;
  int width = 0;
  int height = 0;
  double start = 0;                 // glfwGetTime at window creation
  int forcedScale = 0;              // the offscreen target's scale, when one stands in for the window's framebuffer
  double frameInterval = 1.0 / 60;  // one refresh of the display
  double lastPresent = 0;           // glfwGetTime when the previous frame's present and pacing ended
  int exitKey = KEY_ESCAPE;
  bool shouldClose = false;  // as of the last poll

  // Held now, and went down during the last poll. A press is latched rather than derived from two snapshots so
  // that a press and release arriving in the same poll (a quick tap) still counts as a press in that frame.
  bool keyDown[keyCount] = {};
  bool keyPressed[keyCount] = {};
  bool keyRepeated[keyCount] = {};
  bool buttonDown[buttonCount] = {};
  bool buttonPressed[buttonCount] = {};
  Vector2 mouse = {0, 0};
};

// Flags outlive a window, as raylib's do: they are ORed in and read by the next InitWindow.
unsigned int configFlags = 0;
Core core;

void emit(const char* prefix, const char* format, va_list args) {
  char line[2048];
  std::vsnprintf(line, sizeof line, format, args);
  std::printf("%s%s\n", prefix, line);
}

void onGlfwError(int code, const char* description) {
  warning("GLFW: Error: %d Description: %s", code, description);
}

void onKey(GLFWwindow* window, int key, int, int action, int) {
  if (key < 0 || key >= keyCount) return;
  switch (action) {
    case GLFW_PRESS:
      core.keyDown[key] = true;
      core.keyPressed[key] = true;
      break;
    case GLFW_RELEASE:
      core.keyDown[key] = false;
      break;
    case GLFW_REPEAT:  // auto-repeat is not a new press
      core.keyRepeated[key] = true;
      break;
    default:
      break;
  }
  if (core.exitKey != KEY_NULL && key == core.exitKey && action == GLFW_PRESS) glfwSetWindowShouldClose(window, 1);
}

void onMouseButton(GLFWwindow*, int button, int action, int) {
  if (button < 0 || button >= buttonCount) return;
  if (action == GLFW_PRESS) {
    core.buttonDown[button] = true;
    core.buttonPressed[button] = true;
  } else if (action == GLFW_RELEASE) {
    core.buttonDown[button] = false;
  }
}

void onCursor(GLFWwindow*, double x, double y) {
  core.mouse = {static_cast<float>(x), static_cast<float>(y)};
}

// The size of what is drawn on, in pixels: the window's framebuffer, or the offscreen target standing in for it.
void renderSize(int* width, int* height) {
  if (core.forcedScale > 0) {
    *width = core.width * core.forcedScale;
    *height = core.height * core.forcedScale;
  } else {
    glfwGetFramebufferSize(core.window, width, height);
  }
}

// A display without scaling (X11, Xvfb) can still be made to show the scaled path: the variable names a whole
// scale of 2 to 4 at which frames are drawn offscreen and copied down to the window. For tests.
int requestedScale() {
  const char* value = std::getenv("RAVELMOOR_TEST_RENDER_SCALE");
  if (!value) return 0;
  const int scale = std::atoi(value);
  return scale >= 2 && scale <= 4 ? scale : 0;
}

// The frame, read back at the size it is drawn at, top-down, alpha 255; nullptr on failure. Free with std::free.
unsigned char* readFrame(int width, int height) {
  const size_t row = static_cast<size_t>(width) * 4;
  auto* pixels = static_cast<unsigned char*>(std::malloc(row * static_cast<size_t>(height)));
  if (!pixels) return nullptr;
  if (!readSurface(width, height, pixels)) {
    std::free(pixels);
    return nullptr;
  }
  // GL's rows run bottom-up; images run top-down.
  unsigned char* swap = static_cast<unsigned char*>(std::malloc(row));
  if (swap) {
    for (int y = 0; y < height / 2; y++) {
      unsigned char* top = pixels + row * static_cast<size_t>(y);
      unsigned char* bottom = pixels + row * static_cast<size_t>(height - 1 - y);
      std::memcpy(swap, top, row);
      std::memcpy(top, bottom, row);
      std::memcpy(bottom, swap, row);
    }
    std::free(swap);
  }
  for (size_t i = 3; i < row * static_cast<size_t>(height); i += 4) pixels[i] = 255;
  return pixels;
}

// Each pixel of the smaller image the average of the block of the larger one it covers.
unsigned char* shrink(const unsigned char* from, int fromWidth, int fromHeight, int width, int height) {
  auto* to = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
  if (!to) return nullptr;
  for (int y = 0; y < height; y++) {
    const int y0 = y * fromHeight / height;
    const int y1 = std::max(y0 + 1, (y + 1) * fromHeight / height);
    for (int x = 0; x < width; x++) {
      const int x0 = x * fromWidth / width;
      const int x1 = std::max(x0 + 1, (x + 1) * fromWidth / width);
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; sy++)
        for (int sx = x0; sx < x1; sx++)
          for (int c = 0; c < 4; c++)
            sum[c] += from[(static_cast<size_t>(sy) * static_cast<size_t>(fromWidth) + static_cast<size_t>(sx)) * 4 +
                           static_cast<size_t>(c)];
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 4; c++)
        to[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 +
           static_cast<size_t>(c)] = static_cast<unsigned char>((sum[c] + n / 2) / n);
    }
  }
  return to;
}

// Where presenting does not wait for the display (a virtual display; on macOS a hidden, minimised or covered
// window), the loop would draw as fast as the processor allows: the rest of one refresh is slept instead.
void pace() {
  const double now = glfwGetTime();
  const double rest = core.lastPresent + core.frameInterval - now;
  if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
  // From when the wait ended rather than when it was due, so a display a little faster than it reports never
  // accumulates a lag that would make a waiting present miss its refresh.
  core.lastPresent = glfwGetTime();
}

// A renderer that draws on the processor (Mesa's llvmpipe and softpipe, Apple's software renderer, SwiftShader):
// in a virtual machine or a remote session without a GPU. There every pixel costs processor time, a launcher frame
// about 15 ms, so 60 frames a second would take a whole core from the work the window only reports on.
bool drawnByProcessor(const char* renderer) {
  if (!renderer) return false;
  const std::string_view r(renderer);
  for (const std::string_view name :
       {"llvmpipe", "softpipe", "Software Renderer", "Software Rasterizer", "SwiftShader"})
    if (r.find(name) != std::string_view::npos) return true;
  return false;
}

// The most frames a second drawn by the processor: under a fifth of a core for a launcher frame, smooth enough for a
// progress bar and a slow glow (every animation runs on the clock, so only its steps get coarser).
constexpr double processorFrameRate = 10;

void centre(GLFWwindow* window, int width, int height) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (!mode) return;
  int mx = 0;
  int my = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
}

}  // namespace

void info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit("INFO: ", format, args);
  va_end(args);
}

void warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit("WARNING: ", format, args);
  va_end(args);
}

void error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit("ERROR: ", format, args);
  va_end(args);
}

bool ready() {
  return core.window != nullptr;
}

float renderScale() {
  if (!ready() || core.width <= 0) return 1;
  int width = 0;
  int height = 0;
  renderSize(&width, &height);
  return width > 0 ? static_cast<float>(width) / static_cast<float>(core.width) : 1;
}

}  // namespace rlc

using rlc::core;

extern "C" {

void SetConfigFlags(unsigned int flags) {
  rlc::configFlags |= flags;
}

void InitWindow(int width, int height, const char* title) {
  rlc::info("Initializing raylib %s", RAYLIB_VERSION);
  if (rlc::ready()) {
    rlc::warning("SYSTEM: Window already initialized");
    return;
  }
  rlc::info("Platform backend: DESKTOP (GLFW)");
  core = rlc::Core{};

  glfwSetErrorCallback(rlc::onGlfwError);
#ifdef __APPLE__
  glfwInitHint(GLFW_COCOA_CHDIR_RESOURCES, GLFW_FALSE);  // a bundled program keeps its working directory
#endif
  if (!glfwInit()) {
    rlc::warning("GLFW: Failed to initialize GLFW");
    return;
  }

  const unsigned int flags = rlc::configFlags;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once placed
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
#ifdef __APPLE__
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  // A framebuffer at the display's scale: drawing stays in points, but text and edges get every pixel.
  glfwWindowHint(GLFW_COCOA_RETINA_FRAMEBUFFER, GLFW_TRUE);
#endif
  if (flags & FLAG_MSAA_4X_HINT) {
    rlc::info("DISPLAY: Trying to enable MSAA x4");
    glfwWindowHint(GLFW_SAMPLES, 4);
  }

  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if ((width <= 0 || height <= 0) && mode) {
    width = width > 0 ? width : mode->width;
    height = height > 0 ? height : mode->height;
  }
  GLFWwindow* window =
      width > 0 && height > 0 ? glfwCreateWindow(width, height, title ? title : "", nullptr, nullptr) : nullptr;
  if (!window) {
    rlc::warning("GLFW: Failed to initialize Window");
    glfwTerminate();
    return;
  }
  core.window = window;
  core.width = width;
  core.height = height;
  core.start = glfwGetTime();
  if (mode && mode->refreshRate > 0) core.frameInterval = 1.0 / mode->refreshRate;
  core.lastPresent = core.start;

  glfwMakeContextCurrent(window);
  if (flags & FLAG_VSYNC_HINT) rlc::info("DISPLAY: Trying to enable VSYNC");
  glfwSwapInterval((flags & FLAG_VSYNC_HINT) ? 1 : 0);
  rlc::centre(window, width, height);
  if (!(flags & FLAG_WINDOW_HIDDEN)) glfwShowWindow(window);

  glfwSetKeyCallback(window, rlc::onKey);
  glfwSetMouseButtonCallback(window, rlc::onMouseButton);
  glfwSetCursorPosCallback(window, rlc::onCursor);
  double mx = 0;
  double my = 0;
  glfwGetCursorPos(window, &mx, &my);
  core.mouse = {static_cast<float>(mx), static_cast<float>(my)};

  int fbw = 0;
  int fbh = 0;
  glfwGetFramebufferSize(window, &fbw, &fbh);
  rlc::info("DISPLAY: Device initialized successfully");
  if (mode) rlc::info("    > Display size: %d x %d", mode->width, mode->height);
  rlc::info("    > Screen size:  %d x %d", width, height);
  rlc::info("    > Render size:  %d x %d", fbw, fbh);
  rlc::info("    > Viewport offsets: 0, 0");
  rlc::info("GL: OpenGL device information:");
  rlc::info("    > Vendor:   %s", reinterpret_cast<const char*>(glGetString(GL_VENDOR)));
  rlc::info("    > Renderer: %s", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  rlc::info("    > Version:  %s", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
  rlc::info("    > GLSL:     %s", reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));
  if (rlc::drawnByProcessor(reinterpret_cast<const char*>(glGetString(GL_RENDERER)))) {
    core.frameInterval = std::max(core.frameInterval, 1.0 / rlc::processorFrameRate);
    rlc::info("DISPLAY: Drawn by the processor: at most %.0f frames a second", rlc::processorFrameRate);
  }

  if (!rlc::initRenderer()) {
    rlc::error("RLGL: Failed to initialize the renderer");
    rlc::closeRenderer();
    glfwDestroyWindow(window);
    glfwTerminate();
    core = rlc::Core{};
    return;
  }
  const int scale = rlc::requestedScale();
  if (scale > 0 && fbw == width && fbh == height) {
    if (rlc::initTarget(width * scale, height * scale, (flags & FLAG_MSAA_4X_HINT) ? 4 : 0)) {
      core.forcedScale = scale;
      rlc::info("DISPLAY: Drawing offscreen at scale %d (%d x %d)", scale, width * scale, height * scale);
    } else {
      rlc::warning("DISPLAY: No offscreen target at scale %d; drawing at the window's own scale", scale);
    }
  }
  rlc::renderSize(&fbw, &fbh);
  rlc::beginFrame(width, height, fbw, fbh);
  rlc::loadDefaultFont();
}

void CloseWindow(void) {
  if (!rlc::ready()) return;
  rlc::unloadDefaultFont();
  rlc::closeRenderer();
  glfwDestroyWindow(core.window);
  glfwTerminate();
  core = rlc::Core{};
  rlc::info("Window closed successfully");
}

bool IsWindowReady(void) {
  return rlc::ready();
}

bool WindowShouldClose(void) {
  return rlc::ready() ? core.shouldClose : true;
}

void SetExitKey(int key) {
  core.exitKey = key;
}

void BeginDrawing(void) {
  if (!rlc::ready()) return;
  int fbw = 0;
  int fbh = 0;
  rlc::renderSize(&fbw, &fbh);
  rlc::beginFrame(core.width, core.height, fbw, fbh);
}

void EndDrawing(void) {
  if (!rlc::ready()) return;
  int fbw = 0;
  int fbh = 0;
  glfwGetFramebufferSize(core.window, &fbw, &fbh);
  rlc::present(fbw, fbh);
  glfwSwapBuffers(core.window);
  rlc::pace();
  std::memset(core.keyPressed, 0, sizeof core.keyPressed);
  std::memset(core.keyRepeated, 0, sizeof core.keyRepeated);
  std::memset(core.buttonPressed, 0, sizeof core.buttonPressed);
  // The close control and, on macOS, the system's quit request (which GLFW refuses and turns into a close
  // request on every window) both raise GLFW's flag; once seen, it stays.
  glfwPollEvents();
  if (glfwWindowShouldClose(core.window)) core.shouldClose = true;
}

double GetTime(void) {
  return rlc::ready() ? glfwGetTime() - core.start : 0.0;
}

int GetScreenWidth(void) {
  return core.width;
}

int GetScreenHeight(void) {
  return core.height;
}

void ClearBackground(Color color) {
  if (!rlc::ready()) return;
  rlc::flush();  // what was batched before the clear belongs under it
  glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

Vector2 GetMousePosition(void) {
  return core.mouse;
}

bool CheckCollisionPointRec(Vector2 point, Rectangle rec) {
  return point.x >= rec.x && point.x < rec.x + rec.width && point.y >= rec.y && point.y < rec.y + rec.height;
}

bool IsMouseButtonPressed(int button) {
  return button >= 0 && button < rlc::buttonCount && core.buttonPressed[button];
}

bool IsMouseButtonDown(int button) {
  return button >= 0 && button < rlc::buttonCount && core.buttonDown[button];
}

bool IsKeyPressed(int key) {
  return key >= 0 && key < rlc::keyCount && core.keyPressed[key];
}

bool IsKeyPressedRepeat(int key) {
  return key >= 0 && key < rlc::keyCount && core.keyRepeated[key];
}

bool IsKeyDown(int key) {
  return key >= 0 && key < rlc::keyCount && core.keyDown[key];
}

Image LoadImageFromScreen(void) {
  Image image = {nullptr, 0, 0, 0, 0};
  if (!rlc::ready()) return image;
  int width = 0;
  int height = 0;
  rlc::renderSize(&width, &height);
  if (width <= 0 || height <= 0) return image;
  unsigned char* pixels = rlc::readFrame(width, height);
  if (!pixels) return image;
  // In screen coordinates whatever the display's scale, so that a pixel of the image is a point of the layout.
  if (width != core.width || height != core.height) {
    unsigned char* shrunk = rlc::shrink(pixels, width, height, core.width, core.height);
    std::free(pixels);
    if (!shrunk) return image;
    pixels = shrunk;
    width = core.width;
    height = core.height;
  }
  image = {pixels, width, height, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
  return image;
}

Color GetImageColor(Image image, int x, int y) {
  Color color = {0, 0, 0, 0};
  if (!image.data) return color;
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
    rlc::warning("IMAGE: Requested image pixel (%d, %d) out of bounds", x, y);
    return color;
  }
  const auto* p = static_cast<const unsigned char*>(image.data);
  const size_t i = static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x);
  switch (image.format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE:
      color = {p[i], p[i], p[i], 255};
      break;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
      color = {p[2 * i], p[2 * i], p[2 * i], p[2 * i + 1]};
      break;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8:
      color = {p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]};
      break;
    default:
      rlc::warning("IMAGE: Pixel format not supported for reading colors");
      break;
  }
  return color;
}

void UnloadImage(Image image) {
  std::free(image.data);
}

void TakeScreenshot(const char* fileName) {
  if (!rlc::ready() || !fileName) return;
  // Every pixel that is drawn: at the display's scale.
  int width = 0;
  int height = 0;
  rlc::renderSize(&width, &height);
  unsigned char* pixels = width > 0 && height > 0 ? rlc::readFrame(width, height) : nullptr;
  if (pixels && stbi_write_png(fileName, width, height, 4, pixels, width * 4)) {
    rlc::info("SYSTEM: [%s] Screenshot taken successfully", fileName);
  } else {
    rlc::warning("SYSTEM: [%s] Failed to take screenshot", fileName);
  }
  std::free(pixels);
}

}  // extern "C"
