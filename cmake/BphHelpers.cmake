# Adds every immediate child directory of the current source directory that has a CMakeLists.txt,
# so a new module only has to bring its own CMakeLists.txt.
function(bph_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# bph_add_test(NAME name SOURCES a.cpp ... LIBS lib ... LABELS label ... [FIXED_BACKEND_PORT] [TIMEOUT s]
#              [ENV VAR=value ...])
# One GoogleTest executable registered as one CTest test. LABELS say what the test needs, so a run can pick
# (`ctest -L unit`):
#   unit   nothing beyond the build tree: no display, no session bus, no scheduler, no fixed port
#   gtk    an X display and a session bus (real GTK and WebKit)
#   cupsd  a private CUPS scheduler that the test starts itself
#   e2e    the real application with the development backend, under an X display and a session bus
# FIXED_BACKEND_PORT: the test listens on the backend's fixed port 33420; it runs through run-with-backend-port.sh
# (a private network namespace, or a lock that every run on the machine honours) and holds the port's resource lock
# within one ctest run.
set(BPH_TEST_LABELS unit gtk cupsd e2e)
# Puts the build tree's lib/ (the modules loaded with dlopen) beside the directory of `target`'s executable, where the
# bundle has it, so the program finds this build's modules at their default path.
function(bph_link_build_modules target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink "${PROJECT_BINARY_DIR}/lib" "$<TARGET_FILE_DIR:${target}>/../lib"
    VERBATIM)
endfunction()
set(BPH_BACKEND_PORT_RUNNER "${CMAKE_CURRENT_LIST_DIR}/run-with-backend-port.sh")
function(bph_add_test)
  cmake_parse_arguments(T "FIXED_BACKEND_PORT" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "bph_add_test(${T_NAME}): give LABELS, one or more of: ${BPH_TEST_LABELS}")
  endif()
  foreach(label IN LISTS T_LABELS)
    if(NOT label IN_LIST BPH_TEST_LABELS)
      message(FATAL_ERROR "bph_add_test(${T_NAME}): unknown label \"${label}\"; the labels are: ${BPH_TEST_LABELS}")
    endif()
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES})
  # Each test binary gets a directory of its own, so <dir>/Resources next to its bin/ is private to it.
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}/bin")
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  bph_link_build_modules(${T_NAME})
  if(T_FIXED_BACKEND_PORT)
    add_test(NAME ${T_NAME} COMMAND ${BPH_BACKEND_PORT_RUNNER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK port33420)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
