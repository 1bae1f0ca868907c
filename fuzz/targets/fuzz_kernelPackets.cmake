vx_fuzzer(fuzz_kernelPackets
  SOURCES platform/netext/FuzzKernelPackets.cpp
          platform/netext/DnsAnswer.cpp
          platform/netext/DnsNameCache.cpp
          platform/netext/IpPacket.cpp
          platform/netext/KernelFlowTable.cpp
          platform/netext/URL.cpp
          platform/text/Utf8.cpp)
