#include "media/playing_time.h"

#include <cstdio>

std::string playingTimeText(uint32_t seconds) {
  const uint32_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  char text[32];
  if (h >= 1) {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%02u:%02u", m, s);
  }
  return text;
}

std::optional<std::chrono::milliseconds> playingTime(uint64_t ticks, uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return std::nullopt;
  const uint64_t seconds = ticks / ticks_per_second;
  if (seconds > UINT32_MAX) return std::nullopt;
  // The remainder is below ticks_per_second, so its milliseconds are below 1000; the
  // product is taken in 128 bits, as a damaged rate may pass 2^54 ticks a second.
  const uint64_t rest_ms = uint64_t((unsigned __int128)(ticks % ticks_per_second) * 1000 / ticks_per_second);
  return std::chrono::milliseconds(int64_t(seconds * 1000 + rest_ms));
}

uint32_t averageKbps(uint32_t file_bytes, std::chrono::milliseconds time) {
  if (time.count() <= 0) return 0;
  const uint64_t kbps = uint64_t(file_bytes) * 8 / uint64_t(time.count());
  return kbps > UINT32_MAX ? UINT32_MAX : uint32_t(kbps);
}
