# `cmake --install` lays Quorin out as desktop programs on Linux are installed:
#   bin/quorin
#   lib/quorin/libonnxruntime.so.1          ONNX Runtime, private to the program
#   share/applications/<app id>.desktop     the application-menu entry
#   share/icons/hicolor/scalable/apps/<app id>.svg, .../256x256/apps/<app id>.png
#   share/metainfo/<app id>.metainfo.xml    what software centres show
#   share/man/man1/quorin.1.gz              the manual page
#   share/doc/quorin/copyright, changelog.gz the licences of what is installed, the version history
# The release tarball and the Debian package are both made from this tree.

# The class X11 shows on our windows: GTK takes it from the program name "quorin",
# capitalised. Docks match the menu entry to the windows by it.
set(QUORIN_WM_CLASS "Quorin")

set_target_properties(quorin PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/quorin")
install(TARGETS quorin RUNTIME DESTINATION bin)
# Installed under its soname, the name the program asks the loader for.
file(REAL_PATH ${ORT_LIBRARY} _ort_file)
install(FILES ${_ort_file} DESTINATION lib/quorin RENAME libonnxruntime.so.1)

# The theme icons are drawn at build time by the code that draws the window icon.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-svg cairo-png)
add_executable(quorin_render_app_icon ${CMAKE_SOURCE_DIR}/cmake/render_app_icon.cpp
  ${CMAKE_SOURCE_DIR}/src/desktop/app_icon_drawing.cpp)
target_compile_features(quorin_render_app_icon PRIVATE cxx_std_23)
target_include_directories(quorin_render_app_icon PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorin_render_app_icon PRIVATE PkgConfig::CAIRO)

set(_desktop_dir ${CMAKE_BINARY_DIR}/generated/desktop)
set(_icon_svg ${_desktop_dir}/${QUORIN_APP_ID}.svg)
set(_icon_png ${_desktop_dir}/${QUORIN_APP_ID}.png)
add_custom_command(OUTPUT ${_icon_svg} ${_icon_png}
  COMMAND quorin_render_app_icon ${_icon_svg} ${_icon_png} 256
  DEPENDS quorin_render_app_icon
  COMMENT "Drawing the application icon"
  VERBATIM)
add_custom_target(quorin_app_icons ALL DEPENDS ${_icon_svg} ${_icon_png})

configure_file(${CMAKE_SOURCE_DIR}/packaging/quorin.desktop.in ${_desktop_dir}/${QUORIN_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quorin.metainfo.xml.in
  ${_desktop_dir}/${QUORIN_APP_ID}.metainfo.xml @ONLY)

install(FILES ${_desktop_dir}/${QUORIN_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${_icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${_icon_png} DESTINATION share/icons/hicolor/256x256/apps)
install(FILES ${_desktop_dir}/${QUORIN_APP_ID}.metainfo.xml DESTINATION share/metainfo)
# The manual page, and the version history that the about page shows as a Debian changelog,
# compressed as Debian wants them: at most, and without a time stamp, so every build gives
# the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(QUORIN_PACKAGE_MAINTAINER "Quorin maintainers <maintainers@quorin.invalid>" CACHE STRING
  "Maintainer field of the Debian package, also the signer of its changelog")
set(_doc_dir ${CMAKE_BINARY_DIR}/generated/doc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quorin.1.in ${_doc_dir}/quorin.1 @ONLY)
set(_changelog_source ${CMAKE_SOURCE_DIR}/ui/src/settings/changelog.ts)
add_custom_command(OUTPUT ${_doc_dir}/quorin.1.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${_doc_dir}/quorin.1
  DEPENDS ${_doc_dir}/quorin.1
  VERBATIM)
add_custom_command(OUTPUT ${_doc_dir}/changelog.gz
  COMMAND ${QUORIN_PYTHON} ${CMAKE_SOURCE_DIR}/packaging/debian_changelog.py ${_changelog_source}
    ${PROJECT_VERSION} ${QUORIN_PACKAGE_MAINTAINER} ${_doc_dir}/changelog
  COMMAND ${GZIP_PROGRAM} -9nf ${_doc_dir}/changelog
  DEPENDS ${_changelog_source} ${CMAKE_SOURCE_DIR}/packaging/debian_changelog.py
  COMMENT "Writing the Debian changelog from the about page's version history"
  VERBATIM)
add_custom_target(quorin_docs ALL DEPENDS ${_doc_dir}/quorin.1.gz ${_doc_dir}/changelog.gz)
install(FILES ${_doc_dir}/quorin.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_doc_dir}/changelog.gz DESTINATION share/doc/quorin)

include(${CMAKE_CURRENT_LIST_DIR}/DebianPackage.cmake)
