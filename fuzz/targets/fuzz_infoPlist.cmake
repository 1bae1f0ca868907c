vx_fuzzer(fuzz_infoPlist SOURCES fuzz/targets/FuzzInfoPlist.cpp LIBS platform_bundle platform_netext)
