# A Mac release without keys installs whatever the website offers: whoever takes the website over ships code to every
# player. So a Release build for Apple needs the keys, or says plainly that it goes without. launcher/CMakeLists.txt
# includes this file and asks; a test runs it alone, as `cmake -DCHECK_APPLE=... -P release_keys.cmake`, for each case.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(ravelmoor_require_release_keys apple build_type release_keys root_keys allow_unsigned)
  if(apple AND build_type STREQUAL "Release" AND release_keys STREQUAL "" AND root_keys STREQUAL "" AND
     NOT allow_unsigned)
    message(FATAL_ERROR "A Release build for macOS needs the publisher's public keys: -DRAVELMOOR_RELEASE_KEYS=\"$(cat "
                        "release.key.pub)\" (see README, Signed releases). -DRAVELMOOR_ALLOW_UNSIGNED=ON builds one that "
                        "installs builds nobody signed.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ravelmoor_require_release_keys("${CHECK_APPLE}" "${CHECK_BUILD_TYPE}" "${CHECK_RELEASE_KEYS}" "${CHECK_ROOT_KEYS}"
                                 "${CHECK_ALLOW_UNSIGNED}")
endif()
