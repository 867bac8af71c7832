// Serializable: anything with a network form and a disk form on a u9_stream, and
// saveList, the one writer of a counted list of such objects (a 32-bit count, then each
// item). Tags, tag lists and lists of tag lists are all written through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "u9min/file/stream.h"

class Serializable {
 public:
  virtual ~Serializable() = default;

  // Writers and readers return false on failure; a short read inside a reader may also
  // raise u9_err, which the list readers catch.
  virtual bool toNetwork(u9_stream& stream) const = 0;
  virtual bool fromNetwork(u9_stream& stream) = 0;
  virtual bool toDisk(u9_stream& stream) const = 0;
  virtual bool fromDisk(u9_stream& stream) = 0;
  // Bytes that toNetwork writes.
  virtual uint32_t byteSize() const = 0;
};

enum class SerialForm { disk, network };

// Writes `count` as 32-bit unsigned, then item(i) for i = 0..count-1 in the given form.
// The caller holds whatever lock guards the items for the whole call, so that the count
// agrees with the items written. An item whose writer returns false
// logs "ERROR: Serializable::saveList()\n" and makes the result false, and writing goes on;
// a u9_err raised while writing ends the loop with result false.
bool saveList(u9_stream& stream, size_t count, const std::function<const Serializable&(size_t)>& item,
              SerialForm form);

template <class T>
bool saveList(u9_stream& stream, const std::vector<std::unique_ptr<T>>& items, SerialForm form) {
  return saveList(
      stream, items.size(), [&items](size_t i) -> const Serializable& { return *items[i]; }, form);
}
