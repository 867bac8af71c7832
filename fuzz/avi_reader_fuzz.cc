// An AVI header reader over arbitrary bytes: never crashes, never allocates more than the
// input holds (or the header list ceiling), and the length text is made without a fault.
#include "media/avi_reader.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  u9_memory_stream input;
  inputStream(data, size, input);
  AviInfo info;
  if (!readAvi(input, info)) return 0;
  FUZZ_CHECK(size >= 24);
  if (info.video) {
    FUZZ_CHECK(info.video->handler.size() == 4);
    if (auto text = aviLengthText(*info.video)) FUZZ_CHECK(text->find(':') != std::string::npos);
  }
  return 0;
}
