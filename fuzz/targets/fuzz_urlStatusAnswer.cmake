vx_fuzzer(fuzz_urlStatusAnswer
  SOURCES kestrane/Tests/selvane-tests/FuzzUrlStatusAnswer.cpp
          kestrane/Sources/selvane/QuillonApi.cpp
          kestrane/Sources/selvane/UrlStatusAnswerReader.cpp
          kestrane/Sources/selvane/BlockedCategories.cpp
          platform/text/Utf8.cpp
          platform/http/Session.cpp
          platform/http/TransportError.cpp
          platform/installation/InstallationSettings.cpp
          platform/json/Json.cpp
          platform/log/Log.cpp
          platform/log/LogEntry.cpp
          platform/thread/Thread.cpp
  LIBS CURL::libcurl)
