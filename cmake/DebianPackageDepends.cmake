# Read by cpack as it runs (CPACK_PROJECT_CONFIG_FILE), once the program is built: the
# Depends field of the Debian package, from the libraries that the program and ONNX Runtime
# load, and those the program opens by name (their packages' shlibs entries, as
# dpkg-shlibdeps would give them). ONNX Runtime itself is searched for in its own folder and
# adds no dependency.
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
set(_depends "${CMAKE_MATCH_1}")
foreach(_file IN LISTS CPACK_QUORIN_OPENED_LIBRARIES)
  execute_process(COMMAND dpkg-query -S ${_file} OUTPUT_VARIABLE _owner RESULT_VARIABLE _result ERROR_QUIET)
  if(NOT _result EQUAL 0 OR NOT _owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
    message(FATAL_ERROR "no package holds ${_file}")
  endif()
  set(_package ${CMAKE_MATCH_1})
  execute_process(COMMAND dpkg-query --control-show ${_package} shlibs OUTPUT_VARIABLE _shlibs RESULT_VARIABLE _result
    ERROR_QUIET)
  # "libavformat.so.59" is the entry "libavformat 59 DEPENDENCY".
  get_filename_component(_name ${_file} NAME)
  if(NOT _name MATCHES "^(.+)\\.so\\.([0-9]+)$")
    message(FATAL_ERROR "${_file} is not named LIBRARY.so.VERSION")
  endif()
  set(_entry "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
  string(REPLACE "\n" ";" _lines "${_shlibs}")
  set(_dependency "")
  foreach(_line IN LISTS _lines)
    string(FIND "${_line}" "${_entry}" _at)
    if(_at EQUAL 0)
      string(LENGTH "${_entry}" _skip)
      string(SUBSTRING "${_line}" ${_skip} -1 _dependency)
      break()
    endif()
  endforeach()
  if(NOT _result EQUAL 0 OR _dependency STREQUAL "")
    message(FATAL_ERROR "${_package} gives no shlibs entry for ${_name}")
  endif()
  string(APPEND _depends ", ${_dependency}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
