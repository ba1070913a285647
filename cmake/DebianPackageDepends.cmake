# Read by cpack as it runs (CPACK_PROJECT_CONFIG_FILE), once the program is built: the
# Depends field of the Debian package, from the libraries that the program and ONNX Runtime
# load. ONNX Runtime itself is searched for in its own folder and adds no dependency.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(QUORIN_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps wants to run in a source tree: an empty debian/control makes one.
set(_work ${CPACK_QUORIN_SHLIBDEPS_DIR})
file(MAKE_DIRECTORY ${_work}/debian)
file(WRITE ${_work}/debian/control "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${QUORIN_SHLIBDEPS} -l${CPACK_QUORIN_SHLIBDEPS_PRIVATE_DIR}
    --ignore-missing-info -O ${CPACK_QUORIN_SHLIBDEPS_FILES}
  WORKING_DIRECTORY ${_work}
  OUTPUT_VARIABLE _substvars
  RESULT_VARIABLE _result
  ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0 OR NOT _substvars MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies (${_result}): ${_errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
