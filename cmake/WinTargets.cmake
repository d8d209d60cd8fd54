# Helpers for the 32-bit Windows build: deliverables in dist/win32, test programs under Wine.

# GoogleTest, cross-compiled from Debian's sources.
if(NOT TARGET gtest)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The Wine (Windows) spelling of a Unix path: Z: maps the Unix root.
function(orlo_wine_path out unix_path)
  string(REPLACE "/" "\\" p "${unix_path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

orlo_wine_path(ORLO_DIST_DIR_WIN ${ORLO_DIST_DIR})

# A deliverable: built into dist/win32 with nothing but system DLLs and its siblings needed.
function(orlo_deliverable target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${ORLO_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${ORLO_DIST_DIR}
    PREFIX "")
endfunction()

# A Windows test program: one Wine process runs all of its cases.
# orlo_win_test(NAME name SOURCES ... [LIBS ...] [DEPENDS ...] [OWN_MAIN])
function(orlo_win_test)
  cmake_parse_arguments(T "OWN_MAIN" "NAME" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gtest ole32 oleaut32 uuid strmiids shlwapi)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE gtest_main)
  endif()
  string(REPLACE "\\" "\\\\" dist_escaped "${ORLO_DIST_DIR_WIN}")
  target_compile_definitions(${T_NAME} PRIVATE "ORLO_DIST_DIR_WIN=\"${dist_escaped}\"")
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  add_test(NAME win.${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(win.${T_NAME} PROPERTIES TIMEOUT 300 ENVIRONMENT "ORLO_DIST_DIR=${ORLO_DIST_DIR_WIN};WINEPATH=${ORLO_DIST_DIR_WIN}")
endfunction()
