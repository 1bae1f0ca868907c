# One helper per kind of target, so that every module gets the same warnings and include root.

set(VX_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# vx_module(<target> SOURCES ... [DEPS ...]): a static library module.
function(vx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# vx_executable(<target> SOURCES ... [DEPS ...])
function(vx_executable name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${M_DEPS})
endfunction()

# vx_test(<target> UNIT|INTEGRATION [ROOTED|NETWORK_NAMESPACE|MOUNT_NAMESPACE] [BUILD_FOLDER_PEERS] SOURCES ...
# [DEPS ...]): a GoogleTest binary whose cases ctest runs one by one. Its kind becomes every case's label: UNIT for code tested in
# the test's own process, INTEGRATION for tests that run the real programs (services, tools, servers, the host
# application) against each other; `ctest -L unit` is the quick run. ROOTED runs the whole binary under a fresh
# temporary system root; NETWORK_NAMESPACE (an integration test) also gives each case's process a network
# namespace of its own (when run as root), MOUNT_NAMESPACE a mount namespace of its own (when run as root), in
# which a test may mount small file systems. BUILD_FOLDER_PEERS lets the build folder's programs through the
# peer check (platform/testing/PeerTesting.h).
function(vx_test name)
  cmake_parse_arguments(M "UNIT;INTEGRATION;ROOTED;NETWORK_NAMESPACE;MOUNT_NAMESPACE;BUILD_FOLDER_PEERS" "" "SOURCES;DEPS" ${ARGN})
  if(M_UNIT AND NOT M_INTEGRATION AND NOT M_NETWORK_NAMESPACE)
    set(label unit)
  elseif(M_INTEGRATION AND NOT M_UNIT)
    set(label integration)
  else()
    message(FATAL_ERROR "vx_test(${name}): say UNIT or INTEGRATION (a NETWORK_NAMESPACE test is an integration test)")
  endif()
  add_executable(${name} ${M_SOURCES})
  if(M_BUILD_FOLDER_PEERS)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/testing/BuildFolderPeers.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  if(M_NETWORK_NAMESPACE)
    set(main platform_testing_network_namespace_main)
  elseif(M_MOUNT_NAMESPACE)
    set(main platform_testing_mount_namespace_main)
  elseif(M_ROOTED)
    set(main platform_testing_rooted_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${M_DEPS} platform_testing ${main} GTest::gtest GTest::gmock)
  # Tests find the tree's files and the built programs through these two.
  target_compile_definitions(${name} PRIVATE VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
  # Before the program is built, GoogleTest's listing stands for it with a test that names a program nobody has,
  # which `ctest -N` reports at length and a run counts as failed. In its place the listing names the program once,
  # as a disabled entry, until it is built.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovered)
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${name}_listing.cmake)
  file(GENERATE OUTPUT ${wrapper} CONTENT "if(EXISTS \"$<TARGET_FILE:${name}>\")
  include(\"${discovered}\")
else()
  add_test(${name}.not-built \"${CMAKE_COMMAND}\" -E echo \"${name} is not built\")
  set_tests_properties(${name}.not-built PROPERTIES DISABLED TRUE LABELS ${label})
endif()
")
  list(APPEND includes ${wrapper})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
endfunction()

# vx_benchmark(<target> SOURCES ... [DEPS ...]): built with everything, run by hand (scripts/bench, which
# runs every target listed in the global property VX_BENCHMARK_TARGETS).
function(vx_benchmark name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${M_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY VX_BENCHMARK_TARGETS ${name})
endfunction()

# vx_host_library(<target> NAME <name> MODULE <static module> EXPORTS <source> MAP <version script>
#                 HEADER <public header> PC <pkg-config template>): one of the two shared libraries that a
# host application loads, lib<name>.so.1. It wraps the static module and exports only what the version
# script lists: the static dependencies stay out of the dynamic symbol table, and calls inside the library
# bind to its own definitions, so that a host with its own copy of any of them, or with both libraries,
# sees no clash. Installed to lib/, include/vx/ and lib/pkgconfig/.
function(vx_host_library target)
  cmake_parse_arguments(L "" "NAME;MODULE;EXPORTS;MAP;HEADER;PC" "" ${ARGN})
  add_library(${target} SHARED ${L_EXPORTS})
  get_filename_component(public_headers ${L_HEADER} DIRECTORY)
  get_filename_component(public_headers ${public_headers} DIRECTORY)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} INTERFACE ${public_headers})
  target_compile_options(${target} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${target} PRIVATE ${L_MODULE})
  target_link_options(${target} PRIVATE -Wl,--version-script=${L_MAP} -Wl,--no-undefined
                      -Wl,--as-needed -Wl,-Bsymbolic)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${L_NAME} VERSION 1.0.0 SOVERSION 1 LINK_DEPENDS ${L_MAP})
  set(VX_LIBRARY_NAME ${L_NAME})
  configure_file(${L_PC} ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.pc @ONLY)
  install(TARGETS ${target} LIBRARY DESTINATION lib)
  install(FILES ${L_HEADER} DESTINATION include/vx)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.pc DESTINATION lib/pkgconfig)
endfunction()
