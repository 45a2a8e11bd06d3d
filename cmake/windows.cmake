# What the Windows build takes from Debian's packages instead of the host's libraries:
# GoogleTest built from its sources (package googletest), CLI11's and nlohmann-json's
# headers (header-only, packages libcli11-dev and nlohmann-json3-dev) and zlib built for
# mingw-w64 (package libz-mingw-w64-dev). The
# host's /usr/include is never put on the include path: its C library headers would
# shadow the cross compiler's.

# CLI11: its headers alone, through a folder of our own that holds only them.
set(tressel_cli11_root ${CMAKE_BINARY_DIR}/windows-deps/cli11)
if(NOT EXISTS /usr/include/CLI/CLI.hpp)
  message(FATAL_ERROR "CLI11's headers are missing: install libcli11-dev")
endif()
file(MAKE_DIRECTORY ${tressel_cli11_root}/include)
file(CREATE_LINK /usr/include/CLI ${tressel_cli11_root}/include/CLI SYMBOLIC)
file(WRITE ${tressel_cli11_root}/CLI11Config.cmake
  "if(NOT TARGET CLI11::CLI11)\n"
  "  add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
  "  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${tressel_cli11_root}/include\")\n"
  "endif()\n"
  "set(CLI11_INCLUDE_DIRS \"${tressel_cli11_root}/include\")\n")
set(CLI11_DIR ${tressel_cli11_root} CACHE PATH "CLI11's headers for the Windows build" FORCE)

# nlohmann-json: its headers alone, the same way. Its own CMake package would put the
# host's /usr/include on the path.
set(tressel_json_root ${CMAKE_BINARY_DIR}/windows-deps/nlohmann_json)
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json's headers are missing: install nlohmann-json3-dev")
endif()
file(MAKE_DIRECTORY ${tressel_json_root}/include)
file(CREATE_LINK /usr/include/nlohmann ${tressel_json_root}/include/nlohmann SYMBOLIC)
file(WRITE ${tressel_json_root}/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${tressel_json_root}/include\")\n"
  "endif()\n")
set(nlohmann_json_DIR ${tressel_json_root} CACHE PATH "nlohmann-json's headers for the Windows build" FORCE)

# zlib, for reading the saved archive back.
set(ZLIB_USE_STATIC_LIBS ON)  # zlib goes into the programs, like every other library
find_package(ZLIB REQUIRED)

# GoogleTest from source, compiled by the cross compiler; SYSTEM keeps our warnings out
# of its headers. Its targets carry the GTest:: names that tests/ links.
if(TRESSEL_TESTS)
  set(tressel_gtest_source /usr/src/googletest)
  if(NOT EXISTS ${tressel_gtest_source}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are missing: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)  # no test uses GMock
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${tressel_gtest_source} ${CMAKE_BINARY_DIR}/windows-deps/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
endif()

# A Windows program's manifest (run as the invoking user; MANIFEST_EXTRA adds elements such
# as the common controls dependency) and version resource, plus a resource script of its
# own (RC). Resource scripts are compiled in a target of their own, which does not take
# the C++ warning options.
function(tressel_windows_resources target)
  cmake_parse_arguments(arg "" "NAME;DESCRIPTION;MANIFEST_EXTRA;RC" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/windows-resources/${arg_NAME})
  set(TRESSEL_RC_NAME ${arg_NAME})
  set(TRESSEL_RC_DESCRIPTION ${arg_DESCRIPTION})
  set(TRESSEL_RC_MANIFEST_EXTRA "${arg_MANIFEST_EXTRA}")
  set(TRESSEL_RC_MANIFEST_FILE ${dir}/${arg_NAME}.exe.manifest)
  set(TRESSEL_RC_EXTRA "")
  if(arg_RC)
    set(TRESSEL_RC_EXTRA "#include \"${arg_RC}\"")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/tool/dialog/win32/app.manifest.in ${TRESSEL_RC_MANIFEST_FILE} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/tool/dialog/win32/program.rc.in ${dir}/${arg_NAME}.rc @ONLY)
  add_library(${target}_resources OBJECT ${dir}/${arg_NAME}.rc)
  if(arg_RC)
    # Files named in the script (the icon) are found beside it.
    get_filename_component(rc_dir ${arg_RC} DIRECTORY)
    target_include_directories(${target}_resources PRIVATE ${rc_dir})
    set_property(SOURCE ${dir}/${arg_NAME}.rc APPEND PROPERTY OBJECT_DEPENDS ${arg_RC})
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_resources>)
endfunction()
