#include "client_ids.h"

uint32_t ClientIdAllocator::allocateLow() {
  if (used_.size() >= kLowIdMax) return 0;
  // IDs are handed out in rotation, so that an ID just given back is not at once given to
  // another client while answers naming the old holder may still be on their way.
  for (;;) {
    const uint32_t id = next_;
    next_ = next_ == kLowIdMax ? 1 : next_ + 1;
    if (used_.insert(id).second) return id;
  }
}

void ClientIdAllocator::release(uint32_t id) {
  if (id >= 1 && id <= kLowIdMax) used_.erase(id);
}
