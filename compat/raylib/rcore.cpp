// The window and its frame loop, the clock, input, logging, and reading the screen back.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  double start = 0;  // glfwGetTime at window creation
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
  glfwWindowHint(GLFW_COCOA_RETINA_FRAMEBUFFER, GLFW_FALSE);  // screen pixels, as without raylib's HIGHDPI flag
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

  if (!rlc::initRenderer()) {
    rlc::error("RLGL: Failed to initialize the renderer");
    rlc::closeRenderer();
    glfwDestroyWindow(window);
    glfwTerminate();
    core = rlc::Core{};
    return;
  }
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
  glfwGetFramebufferSize(core.window, &fbw, &fbh);
  rlc::beginFrame(core.width, core.height, fbw, fbh);
}

void EndDrawing(void) {
  if (!rlc::ready()) return;
  rlc::flush();
  glfwSwapBuffers(core.window);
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
  rlc::flush();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(core.window, &width, &height);
  if (width <= 0 || height <= 0) return image;
  const size_t row = static_cast<size_t>(width) * 4;
  auto* pixels = static_cast<unsigned char*>(std::malloc(row * static_cast<size_t>(height)));
  if (!pixels) return image;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  GLint multisampled = 0;
  glGetIntegerv(GL_SAMPLE_BUFFERS, &multisampled);
  if (multisampled) {
    // Reading a multisampled window directly may give one sample per pixel (Mesa does) rather than the blend
    // that is shown; a blit into a single-sampled buffer resolves it as presenting does.
    GLuint fbo = 0;
    GLuint colour = 0;
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &colour);
  } else {
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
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
  Image image = LoadImageFromScreen();
  if (image.data && stbi_write_png(fileName, image.width, image.height, 4, image.data, image.width * 4)) {
    rlc::info("SYSTEM: [%s] Screenshot taken successfully", fileName);
  } else {
    rlc::warning("SYSTEM: [%s] Failed to take screenshot", fileName);
  }
  UnloadImage(image);
}

}  // extern "C"
