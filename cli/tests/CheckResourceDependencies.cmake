# Fails when a resource in the engines' bundles is not a build dependency of
# the `veyra` target, so that building only that target (as scripts/run.sh --demo
# does on a fresh clone) leaves the command without it.
#   cmake -DNINJA=<ninja> -DBUILD_DIR=<dir> -DRUNTIME_DIR=<bin> -P CheckResourceDependencies.cmake
cmake_minimum_required(VERSION 3.25)
# Every file in the target's build graph, one node label a line.
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t graph veyra
                OUTPUT_VARIABLE _graph RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "ninja -t graph veyra failed (${_status})")
endif()
string(REGEX MATCHALL "label=\"[^\"]+\"" _labels "${_graph}")
set(_resolved)
foreach(_label IN LISTS _labels)
  string(REGEX REPLACE "^label=\"(.*)\"$" "\\1" _input "${_label}")
  if(NOT IS_ABSOLUTE "${_input}")
    set(_input "${BUILD_DIR}/${_input}")
  endif()
  cmake_path(NORMAL_PATH _input)
  list(APPEND _resolved "${_input}")
endforeach()

file(GLOB _resources
  "${RUNTIME_DIR}/Sonarel_SonarelDFN.bundle/*.bin"
  "${RUNTIME_DIR}/Sonarel_SonarelDFN.bundle/*.mlmodelc/model.mil"
  "${RUNTIME_DIR}/Sonarel_SonarelFastEnhancer.bundle/*.mlmodelc/model.mil")
if(NOT _resources)
  message(FATAL_ERROR "no resources found under ${RUNTIME_DIR}")
endif()
set(_missing)
foreach(_resource IN LISTS _resources)
  cmake_path(NORMAL_PATH _resource)
  if(NOT _resource IN_LIST _resolved)
    list(APPEND _missing "${_resource}")
  endif()
endforeach()
if(_missing)
  list(JOIN _missing "\n  " _text)
  message(FATAL_ERROR "veyra does not depend on:\n  ${_text}")
endif()
list(LENGTH _resources _count)
message(STATUS "veyra depends on all ${_count} resources")
