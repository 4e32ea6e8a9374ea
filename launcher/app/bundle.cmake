# On a Mac the launcher is "Ravelmoor Launcher.app". `cmake --install` makes the installed copy self-contained: any
# Homebrew library that it or its window module links (none today: what they need is built in or the system's) is
# copied into Contents/Frameworks and the references to it rewritten, so it runs on a Mac without Homebrew. Then it checks the
# result (ravelmoor-release check-app, codesign --verify) and fails rather than install an app that would not start.
# Signing it for others is the publisher's step (README).
set(RAVELMOOR_BUNDLE_ID com.ravelmoor.launcher CACHE STRING "CFBundleIdentifier of the launcher's app")

set_target_properties(ravelmoor-launcher PROPERTIES
  MACOSX_BUNDLE TRUE
  OUTPUT_NAME "Ravelmoor Launcher"
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_LIST_DIR}/Info.plist.in
  MACOSX_BUNDLE_GUI_IDENTIFIER ${RAVELMOOR_BUNDLE_ID}
  MACOSX_BUNDLE_BUNDLE_NAME "Ravelmoor Launcher"
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})

# The fonts' licence travels inside the app.
set(font_notices ${CMAKE_BINARY_DIR}/fonts/Cinzel-OFL.txt ${CMAKE_BINARY_DIR}/fonts/NunitoSans-OFL.txt
                 ${CMAKE_BINARY_DIR}/fonts/README)
target_sources(ravelmoor-launcher PRIVATE ${font_notices})
set_source_files_properties(${font_notices} PROPERTIES MACOSX_PACKAGE_LOCATION Resources/fonts)

# The icon that launcher/window draws at build time, in Resources where Info.plist names it.
target_sources(ravelmoor-launcher PRIVATE ${RAVELMOOR_ICON})
set_source_files_properties(${RAVELMOOR_ICON} PROPERTIES MACOSX_PACKAGE_LOCATION Resources GENERATED TRUE)
set_target_properties(ravelmoor-launcher PROPERTIES MACOSX_BUNDLE_ICON_FILE Ravelmoor.icns)
add_dependencies(ravelmoor-launcher ravelmoor_icon)

install(TARGETS ravelmoor-launcher BUNDLE DESTINATION .)
# The window module (launcher/window/CMakeLists.txt builds it into the app already) goes where the launcher looks for
# it, Contents/Frameworks, before the libraries are bundled: GLFW is its prerequisite, not the executable's.
install(TARGETS ravelmoor_window_dso LIBRARY DESTINATION "Ravelmoor Launcher.app/Contents/Frameworks")

# Where fixup_bundle may look for a library named by @rpath rather than by its full path.
set(library_dirs)
execute_process(COMMAND brew --prefix OUTPUT_VARIABLE brew_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(brew_prefix AND IS_DIRECTORY "${brew_prefix}/lib")
  list(APPEND library_dirs ${brew_prefix}/lib)
endif()
set(minimum_macos "${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT minimum_macos)
  set(minimum_macos 13.0)
endif()
install(CODE "set(ravelmoor_library_dirs \"${library_dirs}\")
set(ravelmoor_minimum_macos \"${minimum_macos}\")
set(ravelmoor_release_tool \"$<TARGET_FILE:ravelmoor-release>\")")
install(CODE [[
include(BundleUtilities)
# Plain dylibs go where Apple puts them, Contents/Frameworks (BundleUtilities would choose Contents/MacOS).
function(gp_item_default_embedded_path_override item path_var)
  set(${path_var} "@executable_path/../Frameworks" PARENT_SCOPE)
endfunction()
set(app "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/Ravelmoor Launcher.app")
# Homebrew's libraries are read-only: fixup_bundle must make its copies writable before it rewrites them.
set(BU_CHMOD_BUNDLE_ITEMS ON)
# The module is loaded with dlopen, so no load command names it: it is handed to fixup_bundle as a plug-in.
fixup_bundle("${app}" "${app}/Contents/Frameworks/ravelmoor-window.dylib" "${ravelmoor_library_dirs}")

# Rewriting a library's references breaks its signature, and Apple silicon runs no unsigned code: sign it all
# again ad hoc, the libraries before the app that seals them.
file(GLOB libraries "${app}/Contents/Frameworks/*.dylib")
foreach(library IN LISTS libraries)
  execute_process(COMMAND codesign --force --sign - "${library}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND codesign --force --sign - "${app}" COMMAND_ERROR_IS_FATAL ANY)

# An app that would not start on every Mac it promises is no app to ship: install fails and says why. A library
# left outside the app, or one built for a later macOS than the app's minimum (a Homebrew bottle is built for the
# macOS it was poured on), stops dyld on a player's Mac; a broken signature stops the system before that.
execute_process(COMMAND "${ravelmoor_release_tool}" check-app "${app}" --macos "${ravelmoor_minimum_macos}"
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE why)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The installed app would not start on every Mac with macOS ${ravelmoor_minimum_macos}:\n${why}")
endif()
execute_process(COMMAND codesign --verify --deep --strict --verbose=2 "${app}"
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE why)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The installed app's code signature does not pass codesign --verify --deep --strict:\n${why}")
endif()
]])
