vx_fuzzer(fuzz_extractString SOURCES fuzz/targets/FuzzExtractString.cpp LIBS kestrane_util)
