/*
 * Writes a counted list in one pass, picking each item's disk or network writer by form.
 */
#include "formats/serializable.h"

#include "u9min/threads/error.h"

bool saveList(u9_stream& stream, size_t count, const std::function<const Serializable&(size_t)>& item,
              SerialForm form) {
  bool result = true;
  try {
    // A count too big for 32 bits, or a count not fully written, fails before any item is written.
    if (count > 0xFFFFFFFFu || write_32(stream, uint32_t(count)) != 4) return false;
    for (size_t i = 0; i < count; ++i) {
      const Serializable& one = item(i);
      const bool written = form == SerialForm::disk ? one.toDisk(stream) : one.toNetwork(stream);
      if (!written) {
        log_printf("ERROR: Serializable::saveList()\n");
        result = false;
      }
    }
  } catch (const u9_err&) {
    result = false;
  }
  return result;
}
