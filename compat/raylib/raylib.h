/* A compact raylib-compatible layer: the subset of the raylib 6 API that the launcher window uses, with raylib's
 * names, signatures, struct layouts and constant values, so the same window code builds against the real library.
 * Implemented on GLFW 3.3, OpenGL 3.3 core and stb_truetype. All calls belong to the thread that called
 * InitWindow.
 *
 * Coordinates are screen coordinates (points on macOS) at any display scale: sizes, drawing, the mouse and
 * LoadImageFromScreen. On a Retina display the framebuffer has the display's scale, and fonts are rasterised at it
 * (rounded up) so text stays sharp. RAVELMOOR_TEST_RENDER_SCALE=2 (3, 4) in the environment makes a display without
 * scaling draw that way too, offscreen, copied down to the window: for tests.
 *
 * EndDrawing paces the loop: when presenting returns sooner than one refresh of the display (60 Hz when it does
 * not say), it sleeps the rest. */
#ifndef RAYLIB_H
#define RAYLIB_H

#include <stdbool.h>

#define RAYLIB_VERSION_MAJOR 6
#define RAYLIB_VERSION_MINOR 2
#define RAYLIB_VERSION "6.2"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Vector2 {
  float x;
  float y;
} Vector2;

typedef struct Rectangle {
  float x;
  float y;
  float width;
  float height;
} Rectangle;

typedef struct Color {
  unsigned char r;
  unsigned char g;
  unsigned char b;
  unsigned char a;
} Color;

typedef struct Image {
  void* data;
  int width;
  int height;
  int mipmaps;
  int format;
} Image;

typedef struct Texture {
  unsigned int id;
  int width;
  int height;
  int mipmaps;
  int format;
} Texture;
typedef Texture Texture2D;

typedef struct GlyphInfo {
  int value;
  int offsetX;
  int offsetY;
  int advanceX;
  Image image;
} GlyphInfo;

typedef struct Font {
  int baseSize;
  int glyphCount;
  int glyphPadding;
  Texture2D texture;
  Rectangle* recs;
  GlyphInfo* glyphs;
} Font;

typedef enum {
  FLAG_MSAA_4X_HINT = 0x00000020,
  FLAG_VSYNC_HINT = 0x00000040,
  FLAG_WINDOW_HIDDEN = 0x00000080
} ConfigFlags;

typedef enum { TEXTURE_FILTER_POINT = 0, TEXTURE_FILTER_BILINEAR = 1, TEXTURE_FILTER_TRILINEAR = 2 } TextureFilter;

typedef enum {
  PIXELFORMAT_UNCOMPRESSED_GRAYSCALE = 1,
  PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA = 2,
  PIXELFORMAT_UNCOMPRESSED_R8G8B8A8 = 7
} PixelFormat;

typedef enum { KEY_NULL = 0, KEY_ESCAPE = 256, KEY_ENTER = 257 } KeyboardKey;

typedef enum { MOUSE_BUTTON_LEFT = 0, MOUSE_BUTTON_RIGHT = 1, MOUSE_BUTTON_MIDDLE = 2 } MouseButton;

/* Window and frame loop */
void SetConfigFlags(unsigned int flags);
void InitWindow(int width, int height, const char* title);
void CloseWindow(void);
bool IsWindowReady(void);
bool WindowShouldClose(void);
void SetExitKey(int key);
void BeginDrawing(void);
void EndDrawing(void);
double GetTime(void);
int GetScreenWidth(void);
int GetScreenHeight(void);
void ClearBackground(Color color);

/* Fonts and text. A font's record (baseSize, glyph metrics, recs) is in pixels of its loaded size whatever the
 * display scale; its atlas may hold several texels to each of those pixels. */
Font GetFontDefault(void);
Font LoadFontFromMemory(const char* fileType, const unsigned char* fileData, int dataSize, int fontSize,
                        const int* codepoints, int codepointCount);
void GenTextureMipmaps(Texture2D* texture);
void SetTextureFilter(Texture2D texture, int filter);
void UnloadFont(Font font);
void DrawTextEx(Font font, const char* text, Vector2 position, float fontSize, float spacing, Color tint);
Vector2 MeasureTextEx(Font font, const char* text, float fontSize, float spacing);

/* Shapes. Rounded rectangles: corner radius = roundness (capped at 1) x shorter side / 2, `segments` slices per
 * 90-degree corner (below 4: chosen from the radius); the outline lies inside the rectangle, its outer edge on
 * the rounded border. */
void DrawCircleGradient(Vector2 center, float radius, Color inner, Color outer);
void DrawRectangleRounded(Rectangle rec, float roundness, int segments, Color color);
void DrawRectangleRoundedLinesEx(Rectangle rec, float roundness, int segments, float lineThick, Color color);
void DrawLineEx(Vector2 startPos, Vector2 endPos, float thick, Color color);
void DrawPoly(Vector2 center, int sides, float radius, float rotation, Color color);

/* Input. States change only when EndDrawing polls the window system. A press edge holds for the one frame after
 * the poll in which the press arrived, also when its release arrived in the same poll (a quick tap); auto-repeat
 * is not a press. */
Vector2 GetMousePosition(void);
bool CheckCollisionPointRec(Vector2 point, Rectangle rec);
bool IsMouseButtonPressed(int button);
bool IsMouseButtonDown(int button);
bool IsKeyPressed(int key);
bool IsKeyPressedRepeat(int key);
bool IsKeyDown(int key);

/* Reading the screen back (tests and screenshots): the frame being drawn, so call before EndDrawing. A
 * multisampled screen is read resolved, as it is shown. LoadImageFromScreen is the window's size in screen
 * coordinates, each pixel the average of the framebuffer pixels it covers at a display scale above 1.
 * TakeScreenshot writes a PNG of the framebuffer at full resolution to fileName as given. */
Image LoadImageFromScreen(void);
Color GetImageColor(Image image, int x, int y);
void UnloadImage(Image image);
void TakeScreenshot(const char* fileName);

#ifdef __cplusplus
}
#endif

#endif /* RAYLIB_H */
