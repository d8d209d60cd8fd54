# 32-bit Windows with mingw-w64, posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORLO_MINGW_PREFIX i686-w64-mingw32)

set(CMAKE_C_COMPILER   ${ORLO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORLO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${ORLO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORLO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# IEEE doubles in SSE registers, never x87 extended precision. Debug data for every module, kept
# beside the stripped deliverables (it changes no generated code); DWARF 4, the newest version
# that Wine 8's debugger reads.
set(CMAKE_C_FLAGS_INIT   "-msse2 -mfpmath=sse -gdwarf-4")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -gdwarf-4")
# Deliverables need only system DLLs: the gcc, libstdc++ and winpthread runtimes go in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
