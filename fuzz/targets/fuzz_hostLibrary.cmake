vx_fuzzer(fuzz_hostLibrary SOURCES kestrane/Tests/host-library-tests/FuzzHostLibrary.cpp LIBS kestrane_kestrane)
