# The Debian package that `scripts/package --deb` builds with CPack: the tree of
# `cmake --install` under /usr, its dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin)
set(CPACK_PACKAGE_VENDOR Quorin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline voice typing for the desktop")
# Wrapped within the 80 columns of the control file's description lines.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Hold a hotkey, speak, let go: Quorin records the microphone, recognises the\n"
  "speech on your own computer and types the text into whatever window has the\n"
  "focus. Chinese first, English too. Nothing you say leaves the computer unless\n"
  "you ask an AI service to rewrite it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack's own dependency search would also add ldconfig calls to the maintainer scripts, for
# any library under /usr/lib, though ONNX Runtime lives in a private folder that the program
# finds through its RPATH. So the dependencies are looked up when cpack runs, by
# DebianPackageDepends.cmake on the program and the library it installs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_QUORIN_SHLIBDEPS_FILES ${CMAKE_BINARY_DIR}/quorin ${_ort_file})
set(CPACK_QUORIN_SHLIBDEPS_DIR ${CMAKE_BINARY_DIR}/generated/shlibdeps)
# ONNX Runtime is found where the package carries it, so it adds no dependency.
set(CPACK_QUORIN_SHLIBDEPS_PRIVATE_DIR ${ORT_ROOT}/lib)
# The libraries the program opens by name rather than links (FFmpeg's).
set(CPACK_QUORIN_OPENED_LIBRARIES ${QUORIN_FFMPEG_LIBRARY_FILES})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/DebianPackageDepends.cmake)
# What the program starts (links open in the browser, damaged media files are repaired),
# and a font for the Chinese of its windows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, ffmpeg, fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
