# Every third-party library of the core, gathered behind one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst xi)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# Media decoding: demuxers and decoders, and libswresample for the sample format only. The
# program opens them with the first media file instead of linking them (with the codec
# libraries they load they are most of the shared objects a start would otherwise load):
# their headers, and the names of the libraries of this version, in
# platform/media/ffmpeg_libraries.h.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
add_library(quorin_ffmpeg_headers INTERFACE)
target_include_directories(quorin_ffmpeg_headers INTERFACE ${FFMPEG_INCLUDE_DIRS})
set(QUORIN_FFMPEG_LIBRARY_FILES "")
set(_ffmpeg_names "")
foreach(_lib avformat avcodec avutil swresample)
  string(REGEX MATCH "^[0-9]+" _major "${FFMPEG_lib${_lib}_VERSION}")
  if(NOT _major OR NOT FFMPEG_lib${_lib}_LIBDIR)
    message(FATAL_ERROR "lib${_lib}: no version or folder from pkg-config")
  endif()
  string(APPEND _ffmpeg_names "inline constexpr const char* kLib${_lib} = \"lib${_lib}.so.${_major}\";\n")
  list(APPEND QUORIN_FFMPEG_LIBRARY_FILES ${FFMPEG_lib${_lib}_LIBDIR}/lib${_lib}.so.${_major})
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/platform/media/ffmpeg_libraries.h CONTENT
  "#pragma once\n\n// The FFmpeg libraries of the version built against, opened by name.\nnamespace quorin {\n${_ffmpeg_names}}  // namespace quorin\n"
  @ONLY)
# The FFTs of the media resampler, whose lengths are not powers of two.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(LibArchive REQUIRED)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

# ONNX Runtime: headers and library provisioned by scripts/setup into
# third_party/onnxruntime, or another install named by ORT_ROOT.
if(DEFINED ENV{ORT_ROOT})
  set(ORT_ROOT $ENV{ORT_ROOT})
else()
  set(ORT_ROOT ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
endif()
find_path(ORT_INCLUDE_DIR onnxruntime_c_api.h PATHS ${ORT_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(ORT_LIBRARY onnxruntime PATHS ${ORT_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
add_library(onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ORT_INCLUDE_DIR})

add_library(quorin_deps INTERFACE)
target_link_libraries(quorin_deps INTERFACE
  Threads::Threads
  fmt::fmt
  nlohmann_json::nlohmann_json
  SQLite::SQLite3
  OpenSSL::SSL
  OpenSSL::Crypto
  CURL::libcurl
  yaml-cpp
  ICU::uc
  ICU::i18n
  PkgConfig::GTK
  PkgConfig::GIO_UNIX
  PkgConfig::HTTPLIB
  PkgConfig::LIBSECRET
  PkgConfig::PULSE
  PkgConfig::X11
  PkgConfig::PNG
  PkgConfig::UUID
  quorin_ffmpeg_headers
  PkgConfig::FFTW3F
  PkgConfig::SODIUM
  LibArchive::LibArchive
  PkgConfig::WEBKIT
  PkgConfig::APPINDICATOR
  PkgConfig::BROTLI
  onnxruntime
)
# Standalone Asio without Boost.
target_compile_definitions(quorin_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
set(CMAKE_BUILD_RPATH ${ORT_ROOT}/lib)
set(CMAKE_INSTALL_RPATH ${ORT_ROOT}/lib)

# Python with onnx and numpy: fixture generators and reference checks of tests and benchmarks.
if(DEFINED ENV{QUORIN_PYTHON})
  set(QUORIN_PYTHON $ENV{QUORIN_PYTHON})
elseif(EXISTS ${CMAKE_SOURCE_DIR}/.venv/bin/python)
  set(QUORIN_PYTHON ${CMAKE_SOURCE_DIR}/.venv/bin/python)
else()
  set(QUORIN_PYTHON python3)
endif()
# The three values from which older versions derived the keys of the API keys they stored
# encrypted. The real values are not part of the source: set them when configuring to read
# such keys (lengths 30, 16 and 18 are checked at compile time). Only ai_providers/legacy_api_key sees them.
set(QUORIN_LEGACY_APP_SECRET "quorin-placeholder-app-secret0" CACHE STRING "Application secret of older versions (30 characters)")
set(QUORIN_LEGACY_KEY_PREFIX "quorin-key-pfx00" CACHE STRING "Key prefix of older versions (16 characters)")
set(QUORIN_LEGACY_SALT "quorin-placeholder" CACHE STRING "Salt of older versions (18 characters)")
mark_as_advanced(QUORIN_LEGACY_APP_SECRET QUORIN_LEGACY_KEY_PREFIX QUORIN_LEGACY_SALT)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/ai_providers/legacy_api_key.cpp PROPERTIES COMPILE_DEFINITIONS
  "QUORIN_LEGACY_APP_SECRET=\"${QUORIN_LEGACY_APP_SECRET}\";QUORIN_LEGACY_KEY_PREFIX=\"${QUORIN_LEGACY_KEY_PREFIX}\";QUORIN_LEGACY_SALT=\"${QUORIN_LEGACY_SALT}\"")
