# Dependencies of the Windows build (FARLINK_ENGINE_LAYERS_ONLY). Debian has
# no Windows builds of ENet, snappy, LuaJIT, libuv, mimalloc or OpenSSL, so
# this build takes in only the layers that need none of them.
find_package(Threads REQUIRED)

# Everything the test programs need is linked in (the C++ runtime and
# winpthreads included), so that no MinGW DLL has to lie beside them.
if(MINGW)
  add_link_options(-static)
endif()

# GoogleTest from the sources Debian ships (package googletest).
set(FARLINK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Its targets carry the GTest:: names that find_package(GTest) gives.
add_subdirectory(${FARLINK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Every test program waits for it: built lightly optimised and without debug
# information, it takes half the time.
foreach(library gtest gtest_main gmock gmock_main)
  target_compile_options(${library} PRIVATE -O1 -g0)
endforeach()

# Header-only libraries from Debian's headers, through a folder that holds
# only links to them, so that no Linux system header is seen.
set(FARLINK_DEBIAN_HEADERS ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${FARLINK_DEBIAN_HEADERS})
file(CREATE_LINK /usr/include/tsl ${FARLINK_DEBIAN_HEADERS}/tsl SYMBOLIC)
add_library(tsl::hopscotch_map INTERFACE IMPORTED)
target_include_directories(tsl::hopscotch_map SYSTEM INTERFACE ${FARLINK_DEBIAN_HEADERS})

# Built on Linux, the test programs run under Wine, both when the build lists
# their tests and under ctest, in a Wine prefix of the build's own.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(FARLINK_WINE64 wine64 HINTS /usr/lib/wine REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix ${FARLINK_WINE64})
endif()
