# Every library and header the build looks for, found here and nowhere else. The launcher's build includes this file,
# and so do the fuzz targets' (which set RAVELMOOR_UPDATE_ONLY: they build the update code alone) and the benchmarks'
# (which set RAVELMOOR_BENCH). What only the window, the tests or the benchmarks need is looked for only when they are
# built.

# The update library, the common code and the publisher's tool.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# libzip writes the publisher's archives; the tests and a fuzz target read archives with it too, to check the
# launcher's own reader against it. The launcher links none.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/ed25519.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/libdeflate.cmake)
if(RAVELMOOR_UPDATE_ONLY)
  return()
endif()

# Debian ships cpp-httplib (the tool's server, the tests' loopback sites) as a compiled library described by
# pkg-config, whose flags must match the library's; elsewhere, Homebrew for one, it is header-only and found through
# its CMake package or on the include path.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
if(NOT HTTPLIB_FOUND)
  find_package(httplib CONFIG QUIET)
endif()

# The window draws through the raylib API: an installed raylib 6, or compat/raylib on GLFW and OpenGL. The raylib
# tests call OpenGL themselves.
if(RAVELMOOR_SYSTEM_RAYLIB)
  pkg_check_modules(RAYLIB REQUIRED IMPORTED_TARGET raylib>=6.0)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/glfw.cmake)
endif()
if(NOT RAVELMOOR_SYSTEM_RAYLIB OR RAVELMOOR_TESTS)
  find_package(OpenGL REQUIRED)
endif()

# The test suites: GoogleTest, Xlib for the close request, FUSE for the power-cut file system, and the system's stb
# headers (a copy of stb_truetype apart from the pinned one the window builds, and stb_image_write for screenshots).
if(RAVELMOOR_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  if(APPLE)
    # No Mac runner has FUSE (macFUSE is a kernel extension), nor Homebrew the stb headers: the power-cut tests are
    # left out there, and the pinned stb headers stand in for the system's.
    pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
    set(stb_hint HINTS ${PROJECT_SOURCE_DIR}/third_party/stb)
  else()
    pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
  endif()
  find_path(SYSTEM_STB_DIR stb_truetype.h PATH_SUFFIXES stb ${stb_hint} REQUIRED)
  find_path(STB_IMAGE_WRITE_DIR stb_image_write.h PATH_SUFFIXES stb ${stb_hint} REQUIRED)
endif()

# The benchmark drivers.
if(RAVELMOOR_BENCH)
  find_package(benchmark REQUIRED)
  find_package(X11 REQUIRED)
endif()
