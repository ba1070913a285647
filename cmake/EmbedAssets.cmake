# The front end's build output, compressed with brotli into a generated C++ source that
# quorin_core compiles: no front-end file is read from disk at run time.
set(QUORIN_UI_DIST "" CACHE PATH "Front-end build output to embed (default: ui/dist, built by npm)")

set(_ui_build_stamp "")

# The product's addresses outside the program, which the front end shows (web site, source
# repository, help centre, the feedback group's QR image, support e-mail). Empty by default:
# the pages then leave out whatever would show that address. They reach the front-end build
# as VITE_QUORIN_* variables.
set(QUORIN_WEBSITE_URL "" CACHE STRING "HTTPS address of the product's web site (share card, about page, AI guides)")
set(QUORIN_REPOSITORY_URL "" CACHE STRING "HTTPS address of the product's source-code repository page")
set(QUORIN_HELP_CENTRE_URL "" CACHE STRING "HTTPS address of the help centre's page of frequent questions")
set(QUORIN_FEEDBACK_QR_IMAGE_URL "" CACHE STRING "HTTPS address of the feedback group's QR-code image")
set(QUORIN_SUPPORT_EMAIL "" CACHE STRING "Support e-mail address shown on the help page")
set(_ui_address_settings QUORIN_WEBSITE_URL QUORIN_REPOSITORY_URL QUORIN_HELP_CENTRE_URL QUORIN_FEEDBACK_QR_IMAGE_URL)
foreach(_setting IN LISTS _ui_address_settings)
  if(${_setting} AND NOT ${_setting} MATCHES "^https://[^] \t\r\n\"'<>\\[]+$")
    message(FATAL_ERROR "${_setting} must be an https address without blanks or quotes")
  endif()
endforeach()
if(QUORIN_SUPPORT_EMAIL AND NOT QUORIN_SUPPORT_EMAIL MATCHES "^[^] \t\r\n\"'<>\\[@]+@[^] \t\r\n\"'<>\\[@]+\\.[^] \t\r\n\"'<>\\[@]+$")
  message(FATAL_ERROR "QUORIN_SUPPORT_EMAIL must be an e-mail address")
endif()
list(APPEND _ui_address_settings QUORIN_SUPPORT_EMAIL)
set(_ui_build_env "")
set(_ui_settings_text "")
foreach(_setting IN LISTS _ui_address_settings)
  list(APPEND _ui_build_env "VITE_${_setting}=${${_setting}}")
  string(APPEND _ui_settings_text "${_setting}=${${_setting}}\n")
endforeach()
# Rewritten only when a value changes, so that a new address rebuilds the front end.
set(_ui_settings_file ${CMAKE_BINARY_DIR}/generated/ui_settings.txt)
set(_ui_settings_old "")
if(EXISTS ${_ui_settings_file})
  file(READ ${_ui_settings_file} _ui_settings_old)
endif()
if(NOT _ui_settings_old STREQUAL _ui_settings_text)
  file(WRITE ${_ui_settings_file} "${_ui_settings_text}")
endif()
if(QUORIN_UI_DIST STREQUAL "")
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
    set(QUORIN_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
    find_program(NPM_PROGRAM npm REQUIRED)
    file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/* ${CMAKE_SOURCE_DIR}/ui/tooling/*)
    file(GLOB _ui_configs CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/package.json
      ${CMAKE_SOURCE_DIR}/ui/package-lock.json ${CMAKE_SOURCE_DIR}/ui/vite.config.*
      ${CMAKE_SOURCE_DIR}/ui/tsconfig*.json)
    set(_ui_build_stamp ${CMAKE_BINARY_DIR}/generated/ui_build.stamp)
    add_custom_command(OUTPUT ${_ui_build_stamp}
      COMMAND ${CMAKE_COMMAND} -E env ${_ui_build_env} ${NPM_PROGRAM} --prefix ${CMAKE_SOURCE_DIR}/ui run build
      COMMAND ${CMAKE_COMMAND} -E touch ${_ui_build_stamp}
      DEPENDS ${_ui_sources} ${_ui_configs} ${_ui_settings_file}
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

# The script every page runs first (the bridge to the program), kept as a JavaScript file.
set(QUORIN_BRIDGE_SCRIPT_JS ${CMAKE_SOURCE_DIR}/src/desktop/bridge_script.js)
set(QUORIN_BRIDGE_SCRIPT_CPP ${CMAKE_BINARY_DIR}/generated/bridge_script.cpp)
add_custom_command(OUTPUT ${QUORIN_BRIDGE_SCRIPT_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORIN_BRIDGE_SCRIPT_JS} -DOUTPUT=${QUORIN_BRIDGE_SCRIPT_CPP}
    -DNAMESPACE=quorin::desktop -DSYMBOL=kBridgeScriptSource -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${QUORIN_BRIDGE_SCRIPT_JS} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding the page's bridge script"
  VERBATIM)
