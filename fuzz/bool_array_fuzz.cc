// A bit array from arbitrary bytes in its stream form, from a stream that knows its size
// and from one that does not: a short read raises and leaves the array as it was; an array
// read whole writes back exactly the bytes it took.
#include "u9min/memory/bool_array.h"

#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  if (size < 1) return 0;
  u9_memory_stream input;
  inputStream(data + 1, size - 1, input);
  SizelessStream sizeless(input);
  u9_stream& from = (data[0] & 1) ? static_cast<u9_stream&>(sizeless) : input;

  BoolArray bits(11);
  bits.set(3, true);
  const BoolArray before(bits);
  try {
    bits.read(from);
  } catch (const u9_err&) {
    FUZZ_CHECK(bits == before);
    return 0;
  }
  const uint32_t taken = input.position();
  FUZZ_CHECK(taken == bits.byte_size());
  for (int32_t i = -1; i <= bits.size(); ++i) FUZZ_CHECK(bits.get(i) == 0 || bits.get(i) == 1);

  u9_memory_stream out;
  bits.write(out);
  FUZZ_CHECK(out.length() == taken);
  FUZZ_CHECK(std::memcmp(out.data(), data + 1, taken) == 0);

  BoolArray copy;
  copy.copy_from(&bits);
  FUZZ_CHECK(copy == bits);
  copy.set(bits.size() - 1, !bits.get(bits.size() - 1));
  if (bits.size() > 0) FUZZ_CHECK(!(copy == bits));
  return 0;
}
