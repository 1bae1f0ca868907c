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

# vx_test(<target> [ROOTED|NETWORK_NAMESPACE] [BUILD_FOLDER_PEERS] SOURCES ... [DEPS ...] [LABELS ...]): a
# GoogleTest binary whose cases ctest runs one by one. ROOTED runs the whole binary under a fresh temporary
# system root; NETWORK_NAMESPACE also gives each case's process a network namespace of its own (when run as
# root). BUILD_FOLDER_PEERS lets the build folder's programs through the peer check
# (platform/testing/PeerTesting.h).
function(vx_test name)
  cmake_parse_arguments(M "ROOTED;NETWORK_NAMESPACE;BUILD_FOLDER_PEERS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  if(M_BUILD_FOLDER_PEERS)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/testing/BuildFolderPeers.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  if(M_NETWORK_NAMESPACE)
    set(main platform_testing_network_namespace_main)
  elseif(M_ROOTED)
    set(main platform_testing_rooted_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${M_DEPS} platform_testing ${main} GTest::gtest GTest::gmock)
  # Tests find the tree's files and the built programs through these two.
  target_compile_definitions(${name} PRIVATE VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(M_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${M_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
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
