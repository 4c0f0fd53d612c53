# Cross build of the Windows programs with mingw-w64 (x86_64, posix thread
# model: the win32 model has no std::thread or std::mutex in g++ 12).
# Programs link statically, so they import only system DLLs; tests run
# through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_fw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_fw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_fw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_fw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_fw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(FW_WINE NAMES wine wine-stable REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FW_WINE})
