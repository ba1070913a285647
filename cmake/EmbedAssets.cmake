# The front end's build output, compressed with brotli into a generated C++ source that
# quorin_core compiles: no front-end file is read from disk at run time.
set(QUORIN_UI_DIST "" CACHE PATH "Front-end build output to embed (default: ui/dist, built by npm)")

set(_ui_build_stamp "")
if(QUORIN_UI_DIST STREQUAL "")
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
    set(QUORIN_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
    find_program(NPM_PROGRAM npm REQUIRED)
    file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
    file(GLOB _ui_configs CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/package.json
      ${CMAKE_SOURCE_DIR}/ui/package-lock.json ${CMAKE_SOURCE_DIR}/ui/vite.config.*
      ${CMAKE_SOURCE_DIR}/ui/tsconfig*.json)
    set(_ui_build_stamp ${CMAKE_BINARY_DIR}/generated/ui_build.stamp)
    add_custom_command(OUTPUT ${_ui_build_stamp}
      COMMAND ${NPM_PROGRAM} --prefix ${CMAKE_SOURCE_DIR}/ui run build
      COMMAND ${CMAKE_COMMAND} -E touch ${_ui_build_stamp}
      DEPENDS ${_ui_sources} ${_ui_configs}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "Building the front end"
      VERBATIM)
  else()
    # Without a front end in the tree, the small hand-written test page stands in.
    set(QUORIN_UI_DIST ${CMAKE_SOURCE_DIR}/tests/fixtures/ui-dist)
    message(STATUS "ui/ not present: embedding ${QUORIN_UI_DIST}")
  endif()
endif()

add_executable(quorin_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_compile_features(quorin_embed_assets PRIVATE cxx_std_23)
target_link_libraries(quorin_embed_assets PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${QUORIN_UI_DIST}/*)
set(QUORIN_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(OUTPUT ${QUORIN_EMBEDDED_ASSETS_CPP}
  COMMAND quorin_embed_assets ${QUORIN_UI_DIST} ${QUORIN_EMBEDDED_ASSETS_CPP}
  DEPENDS quorin_embed_assets ${_ui_build_stamp} ${_dist_files}
  COMMENT "Embedding the front end from ${QUORIN_UI_DIST}"
  VERBATIM)
