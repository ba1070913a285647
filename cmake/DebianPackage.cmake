# The Debian package that `scripts/package --deb` builds with CPack: the tree of
# `cmake --install` under /usr, its dependencies found by dpkg-shlibdeps.
set(QUORIN_PACKAGE_MAINTAINER "Quorin maintainers <maintainers@quorin.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin)
set(CPACK_PACKAGE_VENDOR Quorin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline voice typing for the desktop")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Hold a hotkey, speak, let go: Quorin records the microphone, recognises the speech on\n"
  "your own computer and types the text into whatever window has the focus. Chinese\n"
  "first, English too. Nothing you say leaves the computer unless you ask an AI service\n"
  "to rewrite it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program starts (links open in the browser, damaged media files are repaired),
# and a font for the Chinese of its windows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, ffmpeg, fonts-noto-cjk | fonts-wqy-microhei")
# ONNX Runtime is found where the package carries it, so it adds no dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ORT_ROOT}/lib)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
