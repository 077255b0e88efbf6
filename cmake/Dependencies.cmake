# Every dependency is a Debian package (scripts/install-deps.sh installs them).
# Each is found through its CMake config file or pkg-config and exposed as an
# imported target the folder libraries link against.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Snappy CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(tsl-hopscotch-map CONFIG REQUIRED)
find_package(mimalloc CONFIG REQUIRED)

pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)

# Debian builds cpp-httplib as a library: httplib.h only declares, the code is
# in libcpp-httplib, built with OpenSSL (and zlib and brotli) support. Its
# pkg-config file carries the matching CPPHTTPLIB_* definitions.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(NOT TARGET httplib::httplib)
  add_library(httplib::httplib INTERFACE IMPORTED)
  target_link_libraries(httplib::httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
