# Every fuzz target: its name here, and <name>.cmake beside this file saying how to build it. A target that
# needs options of its own for libFuzzer sets VX_FUZZ_OPTIONS_<name>.
list(APPEND VX_FUZZERS fuzz_extractString)
list(APPEND VX_FUZZERS fuzz_urlStatusAnswer)
list(APPEND VX_FUZZERS fuzz_hostLibrary)
list(APPEND VX_FUZZERS fuzz_kernelPackets)
list(APPEND VX_FUZZERS fuzz_xpcFrames)
# Frames beyond the reader's first buffer (16 KiB) take inputs longer than libFuzzer's usual 4 KiB.
set(VX_FUZZ_OPTIONS_fuzz_xpcFrames -max_len=65536)
list(APPEND VX_FUZZERS fuzz_flowSourceMessage)
list(APPEND VX_FUZZERS fuzz_contentFilterCommands)
list(APPEND VX_FUZZERS fuzz_processScanningCommands)
list(APPEND VX_FUZZERS fuzz_initOptions)
list(APPEND VX_FUZZERS fuzz_storedState)
list(APPEND VX_FUZZERS fuzz_infoPlist)
list(APPEND VX_FUZZERS fuzz_signatureFile)
