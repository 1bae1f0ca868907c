vx_fuzzer(fuzz_initOptions SOURCES fuzz/targets/FuzzInitOptions.cpp LIBS kestrane_api draskel_api)
