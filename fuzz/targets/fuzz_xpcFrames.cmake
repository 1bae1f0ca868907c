vx_fuzzer(fuzz_xpcFrames SOURCES fuzz/targets/FuzzXpcFrames.cpp LIBS platform_xpc)
