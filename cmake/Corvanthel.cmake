# Shared build rules. Every folder lays its code out the same way:
#   include/corvanthel/<module>.hpp, src/<module>.cpp (or src/<module>/*.cpp),
#   tests/<module>_test.cpp (linked together into <folder>_tests),
#   fuzz/<name>_fuzz.cpp, bench/<name>_bench.cpp
# so adding a module needs no change to any CMakeLists.txt.

function(corvanthel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang flags libstdc++ 12's own use of get_temporary_buffer (deprecated in C++23)
    # inside std::stable_sort; that is the library's, not ours.
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CORVANTHEL_UNITY)
    # In a batch each source is an included file, so g++ takes a class of that source
    # holding a file-local type for one shared between files.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 (Release) reports overlapping copies inside libstdc++'s "text" + std::string
    # (a compiler false positive, fixed in 13), which would stop every Release build.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
  endif()
endfunction()

# Test code is compiled at -O1 in the optimised builds: it spends a third less
# time in the optimiser, while the code under test keeps the build's own flags.
# Nor does it carry the fuzzer's coverage hooks, which only the fuzzed libraries need.
function(corvanthel_test_optimisation target)
  if(NOT CORVANTHEL_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  endif()
  if(CORVANTHEL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# In the clang sanitizer build, the test executables' code is compiled
# unoptimised and shares one precompiled header of the test framework, the JSON
# library and the foundation's headers: a test batch takes a third of the time.
# The code under test keeps its -O1, and so do the test support libraries,
# whose fakes answer every request the tests make.
function(corvanthel_sanitizer_test_headers target)
  if(NOT CORVANTHEL_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  # A precompiled header must agree with its users on threads and position
  # independence: some test executables get -pthread from their packages' flags,
  # so all take it; and the header, built in a library, takes the executables'
  # default (position-independent executables) rather than a library's -fPIC.
  target_compile_options(${target} PRIVATE -O0 -pthread)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(NOT TARGET corvanthel_test_headers)
    set(source ${CMAKE_BINARY_DIR}/corvanthel_test_headers.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "")
    endif()
    add_library(corvanthel_test_headers OBJECT ${source})
    set_target_properties(corvanthel_test_headers PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_libraries(corvanthel_test_headers PRIVATE corvanthel_foundation GTest::gtest GTest::gmock)
    target_compile_options(corvanthel_test_headers PRIVATE -O0 -pthread)
    if(CORVANTHEL_FUZZ)
      target_compile_options(corvanthel_test_headers PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
    corvanthel_warnings(corvanthel_test_headers)
    target_precompile_headers(corvanthel_test_headers PRIVATE
      <algorithm> <atomic> <chrono> <expected> <filesystem> <fstream> <functional> <future>
      <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <vector>
      <sys/stat.h> <unistd.h>
      <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
      [["corvanthel/foundation/crypto.hpp"]] [["corvanthel/foundation/encoding.hpp"]]
      [["corvanthel/foundation/error.hpp"]] [["corvanthel/foundation/json.hpp"]]
      [["corvanthel/foundation/process.hpp"]] [["corvanthel/foundation/product_identity.hpp"]]
      [["corvanthel/foundation/rfc3339.hpp"]] [["corvanthel/foundation/validators.hpp"]])
  endif()
  target_precompile_headers(${target} REUSE_FROM corvanthel_test_headers)
endfunction()

# Sources compiled on their own rather than in a unity batch: their file-local
# helpers share names with another source of the same target. Call it in the
# folder that creates the target; paths are relative to that folder.
function(corvanthel_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# One test executable per folder, <folder>_tests, from every tests/*_test.cpp, linked
# with the given libraries: linking dominates the build, so one link per folder instead
# of one per file. CTest still holds one test per case, each run in its own process.
# The tests in tests/unsanitized/ are those the sanitizer build cannot run or
# check (too slow under it, the real window, or a look at freed memory the
# sanitizer's allocator owns): they form <folder>_unsanitized_tests, labelled
# no-sanitize, and only the normal build runs them. With
# CORVANTHEL_UNSANITIZED_TESTS_ONLY the other executables are left out of the
# default build, as the sanitizer build runs them.
function(corvanthel_add_tests dir)
  if(NOT CORVANTHEL_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  file(GLOB unsanitized_sources CONFIGURE_DEPENDS ${dir}/tests/unsanitized/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
  get_filename_component(folder ${dir} NAME)
  if(support_sources)
    set(support_lib ${folder}_test_support)
    add_library(${support_lib} STATIC ${support_sources})
    target_include_directories(${support_lib} PUBLIC ${dir}/tests/support)
    target_link_libraries(${support_lib} PUBLIC ${ARGN} GTest::gtest GTest::gmock)
    corvanthel_warnings(${support_lib})
    corvanthel_test_optimisation(${support_lib})
    if(CORVANTHEL_UNSANITIZED_TESTS_ONLY)
      # Built only where an executable built by default links it.
      set_target_properties(${support_lib} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(test_sources)
    corvanthel_test_executable(${folder}_tests ${dir} "" "${test_sources}" ${ARGN} ${support_lib})
    if(CORVANTHEL_UNSANITIZED_TESTS_ONLY)
      set_target_properties(${folder}_tests PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(unsanitized_sources)
    corvanthel_test_executable(${folder}_unsanitized_tests ${dir} no-sanitize
      "${unsanitized_sources}" ${ARGN} ${support_lib})
  endif()
endfunction()

# One test executable of corvanthel_add_tests: `sources` in it, its tests
# labelled `label` (when not empty), linked with the remaining arguments.
function(corvanthel_test_executable name dir label sources)
  add_executable(${name} ${sources})
  corvanthel_test_optimisation(${name})
  corvanthel_sanitizer_test_headers(${name})
  # The folder's fixtures, found from its subfolders too.
  target_include_directories(${name} PRIVATE ${dir}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock corvanthel_test_main)
  target_compile_definitions(${name} PRIVATE
    CORVANTHEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CORVANTHEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  corvanthel_warnings(${name})
  if(label)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${label})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# A run of the whole test executable `target` (extra arguments passed to it) on
# a 64 KiB stack, the size every thread it starts then gets too: what runs
# there must need no more. Only in the plain build, labelled no-sanitize, and
# built there by default for it: a sanitizer's frames are several times larger.
function(corvanthel_small_stack_test name target)
  if(NOT CORVANTHEL_TESTS OR CORVANTHEL_SANITIZE OR NOT TARGET ${target})
    return()
  endif()
  add_test(NAME ${name}
    COMMAND sh -c "ulimit -s 64 && exec \"$@\"" sh $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS no-sanitize TIMEOUT 300)
  set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
endfunction()

# The test executables of a folder's tests, as corvanthel_add_tests made them,
# into `out`: for the dependencies and libraries both need.
function(corvanthel_test_targets folder out)
  set(targets)
  foreach(name ${folder}_tests ${folder}_unsanitized_tests)
    if(TARGET ${name})
      list(APPEND targets ${name})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(corvanthel_add_fuzzers dir)
  if(NOT CORVANTHEL_FUZZ)
    return()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    corvanthel_warnings(${name})
  endforeach()
endfunction()

function(corvanthel_add_benchmarks dir)
  if(CORVANTHEL_FUZZ OR NOT CORVANTHEL_BENCHMARKS)
    return()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/bench/*_bench.cpp)
  foreach(src ${bench_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark corvanthel_bench_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    corvanthel_warnings(${name})
  endforeach()
endfunction()

# Lays an executable into the bundle and signs it with the build's key after
# every link, so the signature always matches the bytes.
function(corvanthel_bundle_executable target identifier)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANTHEL_BUNDLE_MACOS})
  add_dependencies(${target} corvanthel_code_signer corvanthel-codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND corvanthel-codesign --sign --identifier ${identifier}
            --key ${CORVANTHEL_SIGNING_KEY} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# The core's tiers, lowest first. A subsystem may use subsystems of its own tier
# or a lower one, and only those it names; foundation and platform sit below all.
set(CORVANTHEL_TIERS records clients flows)

# A core subsystem's declaration, in its folder's CMakeLists.txt:
#   corvanthel_subsystem(TIER records|clients|flows [DEPENDS <subsystem>...])
# It becomes the library corvanthel_<folder>, whose headers only the targets
# linking it see.
function(corvanthel_subsystem)
  cmake_parse_arguments(arg "" "TIER" "DEPENDS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  corvanthel_subsystem_library(${name} ${CMAKE_CURRENT_SOURCE_DIR} "${arg_TIER}" "${arg_DEPENDS}")
endfunction()

function(corvanthel_subsystem_library name dir tier depends)
  if(NOT tier IN_LIST CORVANTHEL_TIERS)
    message(FATAL_ERROR "${name}: TIER must be one of ${CORVANTHEL_TIERS}, not \"${tier}\"")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  set(target corvanthel_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  set(libraries)
  foreach(dependency ${depends})
    list(APPEND libraries corvanthel_${dependency})
  endforeach()
  target_link_libraries(${target} PUBLIC ${libraries} corvanthel_platform corvanthel_foundation)
  corvanthel_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY CORVANTHEL_SUBSYSTEMS ${name})
  set_property(GLOBAL PROPERTY CORVANTHEL_TIER_${name} ${tier})
  set_property(GLOBAL PROPERTY CORVANTHEL_DEPENDS_${name} ${depends})
endfunction()

# Refuses a dependency on an unknown subsystem or one of a higher tier.
function(corvanthel_check_subsystem_tiers)
  get_property(subsystems GLOBAL PROPERTY CORVANTHEL_SUBSYSTEMS)
  foreach(name ${subsystems})
    get_property(tier GLOBAL PROPERTY CORVANTHEL_TIER_${name})
    get_property(depends GLOBAL PROPERTY CORVANTHEL_DEPENDS_${name})
    list(FIND CORVANTHEL_TIERS ${tier} rank)
    foreach(dependency ${depends})
      if(NOT dependency IN_LIST subsystems)
        message(FATAL_ERROR "${name} depends on ${dependency}, which is not a core subsystem")
      endif()
      get_property(other GLOBAL PROPERTY CORVANTHEL_TIER_${dependency})
      list(FIND CORVANTHEL_TIERS ${other} other_rank)
      if(other_rank GREATER rank)
        message(FATAL_ERROR
          "${name} (${tier}) depends on ${dependency} (${other}): a subsystem may not use a higher tier")
      endif()
    endforeach()
  endforeach()
endfunction()
