// Item access to a MetaList for tests: each call holds the list's lock for its own run, as
// any user of a list's container access must.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "formats/meta.h"

inline size_t countOf(const MetaList& list) {
  u9_lock_guard hold(list.lock());
  return list.count();
}

inline Meta* itemAt(const MetaList& list, size_t index) {
  u9_lock_guard hold(list.lock());
  return list.at(index);
}

inline void appendTo(MetaList& list, std::unique_ptr<Meta> item) {
  u9_lock_guard hold(list.lock());
  list.append(std::move(item));
}

inline std::vector<std::unique_ptr<Meta>> takeAllOf(MetaList& list) {
  u9_lock_guard hold(list.lock());
  return list.takeAll();
}
