vx_fuzzer(fuzz_kernelPackets SOURCES fuzz/targets/FuzzKernelPackets.cpp LIBS platform_netext)
