// A collection file ("collectio2") of many entries, written straight to disk so that the
// writer holds none of it: for the tests and benchmarks that measure what reading costs.
#pragma once

#include <cstdint>
#include <string>

namespace support {

// Entry i: modification time 0, a hash made from i, no part hashes, the tags "Name" ("an
// entry of the collection, number i") and "Size" (i). The own tags: "Name" = `name`.
void writeLargeCollection(const std::string& path, uint32_t entries, const std::string& name = "big");

}  // namespace support
