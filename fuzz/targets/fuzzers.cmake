# Every fuzz target: its name here, and <name>.cmake beside this file saying how to build it.
list(APPEND VX_FUZZERS fuzz_extractString)
list(APPEND VX_FUZZERS fuzz_urlStatusAnswer)
list(APPEND VX_FUZZERS fuzz_hostLibrary)
list(APPEND VX_FUZZERS fuzz_kernelPackets)
