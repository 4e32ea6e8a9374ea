// The renderer: one shader program (position, texture coordinate, colour), a batch of triangles in screen
// pixels, and textures. Batching keeps a frame of a few hundred shapes and some text to a handful of draw calls.
#include <cmath>
#include <cstddef>
#include <vector>

#define GLFW_INCLUDE_GLCOREARB
#include <GLFW/glfw3.h>

#include "internal.hpp"

namespace rlc {
namespace {

// Maps layout coordinates with y pointing down to clip space. On an 800-wide screen x = 0 gives
// -1, 400 gives 0 and 800 gives 1; y = 0 gives +1, the top edge. Since `screen` holds the window's
// size rather than the framebuffer's, the display scale enters only through the viewport.
const char* const vertexSource = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in vec4 color;
uniform vec2 screen;
out vec2 uv;
out vec4 tint;
void main() {
  uv = texcoord;
  tint = color;
  gl_Position = vec4(position.x * 2.0 / screen.x - 1.0, 1.0 - position.y * 2.0 / screen.y, 0.0, 1.0);
}
)";

// Multiplies the texel by the vertex colour. Solid shapes sample a white texel, which leaves the
// tint unchanged, so shapes and textured quads share one program.
const char* const fragmentSource = R"(#version 330 core
in vec2 uv;
in vec4 tint;
uniform sampler2D atlas;
out vec4 fragColor;
void main() { fragColor = texture(atlas, uv) * tint; }
)";

// Flushing at a bounded size keeps the upload small even if a caller draws without end.
constexpr std::size_t maxBatchVertices = 3 * 16384;

// An offscreen surface drawn on instead of the window's framebuffer, copied down to the window at each present.
struct Target {
  // 0 means no offscreen target. It is also GL's name for the window's framebuffer, so beginFrame
  // can bind this value without testing it.
  GLuint fbo = 0;
  GLuint colour = 0;
  GLuint resolveFbo = 0;  // single-sampled copy of a multisampled target, what is shown and read
  GLuint resolveColour = 0;
  int width = 0;
  int height = 0;
};

// State shared by the functions here. The triangles waiting in `batch` have not reached GL yet and
// belong to `texture`; whatever changes that texture, its parameters or the surface has to flush
// first, or they would be drawn with the new state.
struct Renderer {
  GLuint program = 0;
  GLint screenUniform = -1;
  GLuint vao = 0;
  GLuint vbo = 0;
  // One opaque white texel, standing in for texture id 0.
  GLuint white = 0;
  GLuint texture = 0;  // of the triangles in the batch
  std::vector<Vertex> batch;
  Target target;
};

Renderer gl;

// Returns 0 on failure, after logging the driver's message and deleting the shader, so the caller
// has nothing to release.
GLuint compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    warning("SHADER: [ID %u] Failed to compile shader code: %s", shader, log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint link(GLuint vs, GLuint fs) {
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // Once detached, the shaders are really freed when initRenderer deletes them; while attached
  // they would live as long as the program.
  glDetachShader(program, vs);
  glDetachShader(program, fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    warning("SHADER: [ID %u] Failed to link shader program: %s", program, log);
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

const char* formatName(int format) {
  switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE:
      return "GRAYSCALE";
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
      return "GRAY_ALPHA";
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8:
      return "R8G8B8A8";
    default:
      return "UNKNOWN";
  }
}

// Sets what flush relies on but does not set itself. The array buffer is bound separately because
// a vertex array does not record that binding, and flush uploads into whichever buffer is bound.
// Blending expects colours not premultiplied by alpha. With culling off, triangles may wind either
// way.
void applyState() {
  glUseProgram(gl.program);
  glBindVertexArray(gl.vao);
  glBindBuffer(GL_ARRAY_BUFFER, gl.vbo);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// A framebuffer with one colour renderbuffer; 0 when the driver refuses it.
GLuint framebuffer(GLuint* colour, int width, int height, int samples) {
  glGenRenderbuffers(1, colour);
  glBindRenderbuffer(GL_RENDERBUFFER, *colour);
  if (samples > 1)
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width, height);
  else
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, *colour);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  // Leaves the window's framebuffer bound whether or not creation succeeded, so a caller drawing
  // elsewhere must bind its own again.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (complete) return fbo;
  glDeleteFramebuffers(1, &fbo);
  glDeleteRenderbuffers(1, colour);
  *colour = 0;
  return 0;
}

// Zeroes both handles, so a second call does nothing.
void deleteFramebuffer(GLuint* fbo, GLuint* colour) {
  if (*fbo) glDeleteFramebuffers(1, fbo);
  if (*colour) glDeleteRenderbuffers(1, colour);
  *fbo = *colour = 0;
}

// The multisampled target's samples blended into its single-sampled copy; that copy is then the one to read.
GLuint resolvedTarget() {
  const Target& t = gl.target;
  // Without a resolve copy the target is single-sampled already and can be read as it is.
  if (!t.resolveFbo) return t.fbo;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.resolveFbo);
  // Source and destination rectangles match because GL does not allow a multisampled blit to
  // scale. Any scaling has to be a second blit from the resolved copy, as in present.
  glBlitFramebuffer(0, 0, t.width, t.height, 0, 0, t.width, t.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // The blit split the read and draw bindings; this points both back at the target. Callers then
  // bind the returned framebuffer for reading themselves.
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  return t.resolveFbo;
}

}  // namespace

// Works in full or not at all: when the resolve copy cannot be made, the multisampled buffer is
// deleted too. `fbo` is then 0 and drawing continues on the window's framebuffer.
bool initTarget(int width, int height, int samples) {
  Target& t = gl.target;
  t.fbo = framebuffer(&t.colour, width, height, samples);
  if (t.fbo && samples > 1) {
    t.resolveFbo = framebuffer(&t.resolveColour, width, height, 1);
    if (!t.resolveFbo) deleteFramebuffer(&t.fbo, &t.colour);
  }
  if (!t.fbo) return false;
  t.width = width;
  t.height = height;
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  return true;
}

// Needs a current GL context. On failure it returns with whatever it had created still in `gl`;
// InitWindow then calls closeRenderer, which skips handles that are 0.
bool initRenderer() {
  GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
  GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, fragmentSource) : 0;
  if (vs && fs) gl.program = link(vs, fs);
  if (vs) glDeleteShader(vs);
  if (fs) glDeleteShader(fs);
  if (!gl.program) return false;
  info("SHADER: [ID %u] Default shader loaded successfully", gl.program);
  gl.screenUniform = glGetUniformLocation(gl.program, "screen");
  glUseProgram(gl.program);
  // Texture unit 0, the unit applyState makes active and flush binds to.
  glUniform1i(glGetUniformLocation(gl.program, "atlas"), 0);

  glGenVertexArrays(1, &gl.vao);
  glBindVertexArray(gl.vao);
  glGenBuffers(1, &gl.vbo);
  // Must be bound before the attribute pointers are set: each pointer records the buffer bound at
  // that moment.
  glBindBuffer(GL_ARRAY_BUFFER, gl.vbo);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
  glEnableVertexAttribArray(2);
  // Normalised: a colour byte of 255 reaches the shader as 1.0.
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, r)));
  gl.batch.reserve(maxBatchVertices);
  info("RLGL: Render batch vertex buffers loaded successfully in VRAM (GPU)");

  const unsigned char whitePixel[4] = {255, 255, 255, 255};
  gl.white = loadTexture(whitePixel, 1, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
  if (!gl.white) return false;
  gl.texture = gl.white;
  applyState();
  return true;
}

// Runs while the context is still current, so before the window is destroyed. The batch is emptied
// first because unloading the white texture may call flush, which then has nothing to draw.
void closeRenderer() {
  gl.batch.clear();
  gl.batch.shrink_to_fit();
  if (gl.white) unloadTexture(gl.white);
  if (gl.vbo) glDeleteBuffers(1, &gl.vbo);
  if (gl.vao) glDeleteVertexArrays(1, &gl.vao);
  deleteFramebuffer(&gl.target.fbo, &gl.target.colour);
  deleteFramebuffer(&gl.target.resolveFbo, &gl.target.resolveColour);
  if (gl.program) {
    glDeleteProgram(gl.program);
    info("SHADER: [ID %u] Default shader unloaded successfully", gl.program);
  }
  // Back to zero handles, so a later InitWindow starts afresh.
  gl = Renderer{};
}

// Leftover triangles are drawn first, under the old viewport and surface. applyState must precede
// the uniform, which is set on the program in use. For an 800-point window at scale 2 the uniform
// holds 800 and the viewport is 1600 wide, so x = 400 lands on pixel 800.
void beginFrame(int screenWidth, int screenHeight, int framebufferWidth, int framebufferHeight) {
  flush();
  applyState();
  glBindFramebuffer(GL_FRAMEBUFFER, gl.target.fbo);
  glViewport(0, 0, framebufferWidth, framebufferHeight);
  glUniform2f(gl.screenUniform, static_cast<float>(screenWidth), static_cast<float>(screenHeight));
}

void flush() {
  if (gl.batch.empty()) return;
  // Bound at each draw, since loadTexture and the filter and mipmap calls leave other textures
  // bound.
  glBindTexture(GL_TEXTURE_2D, gl.texture);
  // Orphaning the buffer each time lets the driver keep the previous draw's data while we upload the next.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(gl.batch.size() * sizeof(Vertex)), gl.batch.data(),
               GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(gl.batch.size()));
  // Keeps the capacity reserved in initRenderer, so later batches need no reallocation.
  gl.batch.clear();
}

// Must run before the buffers are swapped. Without a target the flush is enough, as the triangles
// go straight to the window's framebuffer.
void present(int windowWidth, int windowHeight) {
  flush();
  const Target& t = gl.target;
  if (!t.fbo) return;
  // resolvedTarget runs first, as the argument, and changes the bindings itself; the bindings made
  // here and below therefore have the last word.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, resolvedTarget());
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // Scales as it copies: a 1600x1200 target fills an 800x600 window, with linear filtering
  // blending neighbouring pixels.
  glBlitFramebuffer(0, 0, t.width, t.height, 0, 0, windowWidth, windowHeight, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
}

// `pixels` must hold width * height * 4 bytes; rows arrive bottom-up. Flushing first includes
// shapes still waiting in the batch. Returns false only when the temporary resolve buffer cannot
// be created.
bool readSurface(int width, int height, unsigned char* pixels) {
  flush();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (gl.target.fbo) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, resolvedTarget());
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindFramebuffer(GL_FRAMEBUFFER, gl.target.fbo);
    return true;
  }
  GLint multisampled = 0;
  glGetIntegerv(GL_SAMPLE_BUFFERS, &multisampled);
  if (!multisampled) {
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    return true;
  }
  // Reading a multisampled window directly may give one sample per pixel (Mesa does) rather than the blend that
  // is shown; a blit into a single-sampled buffer resolves it as presenting does.
  GLuint colour = 0;
  GLuint fbo = framebuffer(&colour, width, height, 1);
  if (!fbo) return false;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
  glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  deleteFramebuffer(&fbo, &colour);
  return true;
}

// Call before adding triangles that use the texture; id 0 selects the white texel. The flush
// precedes the assignment because flush draws with `gl.texture`. Repeating the current texture
// costs nothing, which lets consecutive shapes share a draw call.
void useTexture(unsigned id) {
  GLuint texture = id ? id : gl.white;
  if (texture == gl.texture) return;
  flush();
  gl.texture = texture;
}

void triangle(const Vertex& a, const Vertex& b, const Vertex& c) {
  // Checked for a whole triangle, so a flush never splits one. The limit, 49152, is a multiple of
  // 3 and the batch can fill it exactly.
  if (gl.batch.size() + 3 > maxBatchVertices) flush();
  gl.batch.push_back(a);
  gl.batch.push_back(b);
  gl.batch.push_back(c);
}

// Corners go round the perimeter, either way; the two triangles share the diagonal a-c.
void quad(const Vertex& a, const Vertex& b, const Vertex& c, const Vertex& d) {
  triangle(a, b, c);
  triangle(a, c, d);
}

// Returns 0 on failure. The new texture has one level, nearest filtering and repeat wrapping until
// SetTextureFilter or GenTextureMipmaps changes it.
unsigned loadTexture(const void* pixels, int width, int height, int format) {
  GLint internal = 0;
  GLenum layout = 0;
  // Gray formats live in one or two channels; the swizzle makes them sample as white (gray) with alpha.
  GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
  switch (format) {
    case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE:
      internal = GL_R8;
      layout = GL_RED;
      swizzle[1] = swizzle[2] = GL_RED;
      swizzle[3] = GL_ONE;
      break;
    case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA:
      internal = GL_RG8;
      layout = GL_RG;
      swizzle[1] = swizzle[2] = GL_RED;
      swizzle[3] = GL_GREEN;
      break;
    case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8:
      internal = GL_RGBA8;
      layout = GL_RGBA;
      break;
    default:
      warning("TEXTURE: Unsupported pixel format %d", format);
      return 0;
  }
  flush();  // the batch's texture binding is about to change
  // Discards errors left by earlier calls, so the check after the upload reports only this
  // texture's.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // Rows are tightly packed. A 3-pixel grayscale row is 3 bytes, and GL's default alignment of 4
  // would skip a byte after each.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, layout, GL_UNSIGNED_BYTE, pixels);
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  // GL's default minifying filter expects mipmaps; with only level 0 the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &id);
    warning("TEXTURE: Failed to load texture (%dx%d | %s)", width, height, formatName(format));
    return 0;
  }
  info("TEXTURE: [ID %u] Texture loaded successfully (%dx%d | %s | 1 mipmaps)", id, width, height, formatName(format));
  return id;
}

void unloadTexture(unsigned id) {
  if (!id) return;
  // Triangles still waiting for this texture are drawn before it goes, and the batch falls back to
  // white so that it does not name a deleted texture.
  if (id == gl.texture) {
    flush();
    gl.texture = gl.white;
  }
  GLuint name = id;
  glDeleteTextures(1, &name);
  info("TEXTURE: [ID %u] Unloaded texture data from VRAM (GPU)", id);
}

}  // namespace rlc

extern "C" {

// Updates the level count in the caller's record, which SetTextureFilter reads later; call this
// first to get mipmapped filtering.
void GenTextureMipmaps(Texture2D* texture) {
  if (!rlc::ready() || !texture || !texture->id) return;
  rlc::flush();
  glBindTexture(GL_TEXTURE_2D, texture->id);
  glGenerateMipmap(GL_TEXTURE_2D);
  int longer = texture->width > texture->height ? texture->width : texture->height;
  // One level per halving of the longer side down to 1: 512x256 gives 1 + 9 = 10, and 300 gives 1
  // + 8 = 9.
  texture->mipmaps = longer > 0 ? 1 + static_cast<int>(std::floor(std::log2(longer))) : 1;
  rlc::info("TEXTURE: [ID %u] Mipmaps generated automatically, total: %d", texture->id, texture->mipmaps);
}

void SetTextureFilter(Texture2D texture, int filter) {
  if (!rlc::ready() || !texture.id) return;
  // The record passed in decides, not the GL object: a copy that predates GenTextureMipmaps says 1 level.
  bool mipmapped = texture.mipmaps > 1;
  GLint minFilter = 0;
  GLint magFilter = 0;
  switch (filter) {
    case TEXTURE_FILTER_POINT:
      minFilter = mipmapped ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST;
      magFilter = GL_NEAREST;
      break;
    case TEXTURE_FILTER_BILINEAR:
      minFilter = mipmapped ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR;
      magFilter = GL_LINEAR;
      break;
    case TEXTURE_FILTER_TRILINEAR:
      if (mipmapped) {
        minFilter = GL_LINEAR_MIPMAP_LINEAR;
      } else {
        rlc::warning("TEXTURE: [ID %u] No mipmaps available for TRILINEAR texture filtering", texture.id);
        // A mipmap filter on a texture with a single level would make it incomplete, so plain
        // linear is used.
        minFilter = GL_LINEAR;
      }
      magFilter = GL_LINEAR;
      break;
    default:
      // An unknown filter leaves the texture as it was.
      return;
  }
  // Filtering belongs to the texture object, so triangles already batched must be drawn before it
  // changes.
  rlc::flush();
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter);
}

}  // extern "C"
