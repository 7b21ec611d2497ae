find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
# Botan as the code links it: the shared library, or its static archive for a
# program that sets CORVANTHEL_STATIC_BOTAN. A program that runs once per
# request otherwise spends most of its run relocating the shared library and
# the libraries it loads in turn.
find_library(BOTAN_STATIC_ARCHIVE NAMES libbotan-2.a HINTS ${BOTAN_LIBRARY_DIRS})
add_library(corvanthel_botan INTERFACE)
if(BOTAN_STATIC_ARCHIVE)
  target_link_libraries(corvanthel_botan INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:CORVANTHEL_STATIC_BOTAN>>,${BOTAN_STATIC_ARCHIVE},PkgConfig::BOTAN>")
  target_include_directories(corvanthel_botan SYSTEM INTERFACE ${BOTAN_INCLUDE_DIRS})
else()
  target_link_libraries(corvanthel_botan INTERFACE PkgConfig::BOTAN)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The TPM software stack: the platform layer loads it when a TPM is wanted
# (headers only); the tests link it to drive the simulator.
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-tctildr)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_path(HOWARD_DATE_INCLUDE date/date.h REQUIRED)
find_path(HTTPLIB_INCLUDE httplib.h REQUIRED)
# Debian ships cpp-httplib compiled, with OpenSSL, zlib and brotli support switched on.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

if(CORVANTHEL_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(CORVANTHEL_BENCHMARKS AND NOT CORVANTHEL_FUZZ)
  find_package(benchmark REQUIRED)
endif()
