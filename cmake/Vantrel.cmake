# One static library per area; its sources are every .cpp of the folder (and the
# sub-folders named), so a new module needs no edit here.
function(vantrel_area_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# One GoogleTest program per test folder, labelled by area: `ctest -L disk`,
# or by the LABEL given (a folder of tests that belongs to a wider area).
# Test files named test_*_root.cpp need root (loop devices) and get the label root too.
# LABEL gives the tests another label than the area's name (several folders, one label).
function(vantrel_area_tests area)
  cmake_parse_arguments(A "" "LABEL" "DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL ${area})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(root_srcs ${srcs})
  list(FILTER srcs EXCLUDE REGEX "/test_[^/]*_root\\.cpp$")
  list(FILTER root_srcs INCLUDE REGEX "/test_[^/]*_root\\.cpp$")
  # The root tests are a program of their own, so only they carry the label.
  _vantrel_test_program(tests_${area} "${srcs}" "${A_DEPS}" "${A_LABEL}")
  _vantrel_test_program(tests_${area}_root "${root_srcs}" "${A_DEPS}" "${A_LABEL};root")
endfunction()

function(_vantrel_test_program target srcs deps labels)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    VANTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The discovery script writes a list-valued property as separate words, so
  # it gets the first label only and a file of our own, read by ctest after the
  # discovered list, sets them all.
  list(GET labels 0 first_label)
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${first_label}
    DISCOVERY_TIMEOUT 60)
  list(LENGTH labels n_labels)
  if(n_labels GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    # Tests that need root attach loop devices, mount and wait for device
    # events: they take turns, so one test's devices never pass for another's.
    set(lock "")
    if("root" IN_LIST labels)
      set(lock " RESOURCE_LOCK block_devices")
    endif()
    file(WRITE ${labels_file}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"${lock})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
