// The formats of the views: sizes, times, priorities, status texts, links, the window title
// and the status bar panes.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "settings/string_table.h"
#include "webshell/view_models.h"

namespace {

// printf of numbers into a string: every format here prints numbers only, and the longest
// (a time left of a speed near 0: some fifty digits) fits the buffer; a longer one is cut.
[[gnu::format(printf, 1, 2)]] std::string textf(const char* format, ...) {
  char text[80];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

constexpr uint32_t kSizeInMegabytesAbove = 1000000;
constexpr double kBytesPerMegabyte = 1048576.0;
// Bytes a speed of 1 KB/s brings in a minute, as the time column counts it.
constexpr double kBytesPerKbpsMinute = 61440.0;
constexpr double kMinutesPerHour = 60.0;

}  // namespace

std::string formatSize(uint32_t bytes) {
  if (bytes > kSizeInMegabytesAbove) return textf("%.2fM", double(bytes) / kBytesPerMegabyte);
  return textf("%uk", unsigned(bytes >> 10));
}

std::string formatTimeLeft(uint32_t size, uint32_t received, float speed_kbps) {
  if (!(speed_kbps > 0) || !std::isfinite(speed_kbps) || received > size) return "-";
  const double minutes = double(size - received) / (double(speed_kbps) * kBytesPerKbpsMinute);
  if (!std::isfinite(minutes)) return "-";
  if (minutes < kMinutesPerHour) return textf("%.1fm", minutes);
  return textf("%.1fh", minutes / kMinutesPerHour);
}

std::string priorityText(int priority) {
  switch (priority) {
    case 0:
      return "Low";
    case 1:
      return "Normal";
    case 2:
      return "High";
    case 3:
      return "Looking...";
    case 4:
      return "Paused.";
    case 5:
      return "Complete.";
    default:
      return std::to_string(priority);
  }
}

std::string downloadStatusText(int state_id, float speed_kbps) {
  return theStringTable().get(speed_kbps > 0 ? STRINGS_DL_STATUS_TRANSFERING : state_id);
}

std::string fileLinkText(const std::string& name, uint32_t size, const std::string& hash_hex) {
  return "<a href=\"tnd4://|file|" + name + "|" + std::to_string(size) + "|" + hash_hex + "|\">" + name + "</a>";
}

std::string serverLinkText(const std::string& dotted_ip, uint16_t port, const std::string& name) {
  return "<a href=\"tnd4:|server|" + dotted_ip + "|" + std::to_string(port) + "|\">" + name + "</a>";
}

std::string windowTitle(bool ever_connected, bool connected, const std::string& server_name) {
  if (connected) return "Trellisnode Connected To: " + server_name;
  if (ever_connected) return "Trellisnode Connected To: Offline";
  return "Trellisnode Not Connected";
}

std::string usersFilesPane(uint32_t users, uint32_t files) {
  return textf("Users: %u   Files: %u", unsigned(users), unsigned(files));
}

std::string ratesPane(float up, float up_peak, float down, float down_peak) {
  return textf("Up: %.1f(%.1f) Down: %.1f(%.1f)", double(up), double(up_peak), double(down), double(down_peak));
}
