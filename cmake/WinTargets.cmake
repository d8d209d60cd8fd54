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

# The one version of every deliverable. The modules' .rc files take it from the generated
# OrloVersion.h (through cmake/VersionInfo.rc), and so do the tests that read it back. The
# product version is the project's (CMakeLists.txt), in Windows' four parts.
set(ORLO_FILE_VERSION 2.0.2.0)
set(ORLO_PRODUCT_VERSION ${PROJECT_VERSION})
while(NOT ORLO_PRODUCT_VERSION MATCHES "^[0-9]+[.][0-9]+[.][0-9]+[.][0-9]+$")
  string(APPEND ORLO_PRODUCT_VERSION ".0")
endwhile()
set(ORLO_COMPANY_NAME "Morvanta Tech")
set(ORLO_PRODUCT_NAME "Morvanta Orlo Metadata Filter")
string(REPLACE "." ", " ORLO_FILE_VERSION_COMMAS ${ORLO_FILE_VERSION})
string(REPLACE "." ", " ORLO_PRODUCT_VERSION_COMMAS ${ORLO_PRODUCT_VERSION})
set(ORLO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrloVersion.h.in ${ORLO_GENERATED_DIR}/OrloVersion.h @ONLY)

# Where the deliverables' debug data goes; each shipped file names its own with a debug link.
# .debug beside the module is where winedbg, gdb and addr2line look for a linked file.
set(ORLO_DIST_DEBUG_DIR ${ORLO_DIST_DIR}/.debug)
file(MAKE_DIRECTORY ${ORLO_DIST_DEBUG_DIR})

# A deliverable: built into dist/win32 with nothing but system DLLs and its siblings needed,
# shipped stripped, its debug data in dist/win32/.debug/NAME.debug behind a debug link.
function(orlo_deliverable target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${ORLO_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${ORLO_DIST_DIR}
    PREFIX "")
  target_include_directories(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:${ORLO_GENERATED_DIR};${CMAKE_SOURCE_DIR}/cmake>)
  set(file $<TARGET_FILE:${target}>)
  set(debug ${ORLO_DIST_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${debug}
    COMMAND ${CMAKE_STRIP} --strip-unneeded ${file}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug} ${file}
    VERBATIM)
endfunction()

# Every Windows test runs through scripts/wine-test.sh, in a copy of $WINEPREFIX of its own with
# its own wineserver: tests share no registry, registration or database folder, so ctest -j runs
# them side by side and they need no resource locks for the prefix.
set(ORLO_WINE_TEST bash ${CMAKE_SOURCE_DIR}/scripts/wine-test.sh)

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
  add_test(NAME win.${T_NAME} COMMAND ${ORLO_WINE_TEST} wine $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(win.${T_NAME} PROPERTIES TIMEOUT 300 ENVIRONMENT "ORLO_DIST_DIR=${ORLO_DIST_DIR_WIN};WINEPATH=${ORLO_DIST_DIR_WIN}")
endfunction()
