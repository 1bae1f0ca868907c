vx_fuzzer(fuzz_hostLibrary SOURCES fuzz/targets/FuzzHostLibrary.cpp LIBS kestrane_kestrane)
