// The commands on transfers: the download list, uploads, the upload queue, download
// changes and disk space. They read the download manager and the upload pool through
// client_parts.h; a part that is not plugged in shows as an empty list.
#include <cstdint>

#include "core/client.h"
#include "core/command_interpreter.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "u9min/file/file.h"
#include "u9min/socket.h"

namespace {

// Bytes in one MiB, as a double, so the free-space and needed totals divide without integer
// truncation.
constexpr double kBytesPerMiB = 1048576.0;

// Maps the stored priority to its label: 0 is Low and 2 is High. Every other value, including 1
// and any negative or too-large value, falls back to Normal.
const char* priorityName(int priority) {
  switch (priority) {
    case 0:
      return "Low";
    case 2:
      return "High";
    default:
      return "Normal";
  }
}

// Numbers entries from 1 on each call, so the slot list and the waiting list in viewQueue are
// counted separately. Each line shows the user name, the client id and the server IP as text.
void printQueueEntries(MessageSink& sink, const std::vector<QueueEntry>& entries) {
  int n = 0;
  for (const QueueEntry& e : entries) {
    sink.print("(%d) %s \t(%d:%s)", ++n, e.user_name.c_str(), int(e.client_id), ip_text(e.server_ip).c_str());
  }
}

}  // namespace

// With no download service the list stays empty, yet the header and the Total line still print.
void CommandInterpreter::viewDownloads(CommandContext& cx, const char*) {
  MessageSink& sink = cx.out;
  sink.print("File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority");
  std::vector<DownloadInfo> downloads;
  if (DownloadService* service = client_.downloads()) downloads = service->downloads();
  int n = 0;
  for (const DownloadInfo& d : downloads) {
    sink.print("(%d) %s:", ++n, d.name.c_str());
    // Sizes are shifted right by 10 into whole KiB, so 1,500 bytes shows as 1k. Availability is a
    // fraction scaled to a percent, so 0.5 prints as 50%.
    sink.print("\t\t%s\t%dk\t%dk\t%.2f\t%d%%\t%s", theStringTable().get(d.status_id), int(d.size_bytes >> 10),
               int(d.transferred_bytes >> 10), double(d.speed_kbps), int(d.availability * 100),
               priorityName(d.priority));
  }
  Preferences& prefs = client_.prefs();
  // The current rate comes first, with the recorded peak in parentheses.
  sink.print("Total: %.2f (%.2f)", double(prefs.currentDownKbps.load()), double(prefs.peakDown.kbps()));
}

void CommandInterpreter::viewUploads(CommandContext& cx, const char*) {
  MessageSink& sink = cx.out;
  sink.print("File Name\t\tWho\t\tSpeed");
  std::vector<UploadInfo> uploads;
  if (UploadService* service = client_.uploads()) uploads = service->uploads();
  int n = 0;
  for (const UploadInfo& u : uploads) {
    sink.print("(%d) %s\t%s\t%.1f", ++n, u.file_name.c_str(), u.peer_name.c_str(), double(u.speed_kbps));
  }
  Preferences& prefs = client_.prefs();
  sink.print("Total: %.2f (%.2f)", double(prefs.currentUpKbps.load()), double(prefs.peakUp.kbps()));
}

void CommandInterpreter::viewQueue(CommandContext& cx, const char*) {
  std::vector<QueueEntry> slots;
  std::vector<QueueEntry> waiting;
  if (UploadService* service = client_.uploads()) service->queue(slots, waiting);
  MessageSink& sink = cx.out;
  sink.print("Assigned Slots: ");
  printQueueEntries(sink, slots);
  sink.print("\nWaiting: ");
  printQueueEntries(sink, waiting);
}

void CommandInterpreter::changeDownload(CommandContext& cx, const char* line) {
  // Index 1 holds the download number and index 2 the option letter. With fewer than two words
  // nothing is printed.
  std::vector<std::string> words = tokens(line, 3);
  if (words.size() < 2) return;
  int position = number(words, 1);
  // Only zero is reported. A negative number, a missing option or an absent download service
  // returns silently.
  if (position == 0) {
    cx.out.print("Invalid Download number.\n");
    return;
  }
  DownloadService* service = client_.downloads();
  if (words.size() < 3 || position < 0 || !service) return;
  // Only the option word's first letter counts, so any word starting with p acts as 'p'.
  char option = words[2][0];
  switch (option) {
    case 'c':
    case 'p':
    case 'r':
    case 'l':
    case 'n':
    case 'h':
      // The user's number is 1-based: download 1 is index 0.
      service->change(size_t(position - 1), option);  // out of range: nothing
      break;
    case 'v':
      // Changes nothing: shows the download's sources.
      for (const std::string& line : service->details(size_t(position - 1))) cx.out.print("%s", line.c_str());
      break;
    default:
      break;  // other letters change nothing
  }
}

// Free space is read per directory, so temp and incoming are reported separately even when they
// share a partition.
void CommandInterpreter::diskSpace(CommandContext& cx, const char*) {
  Preferences& prefs = client_.prefs();
  std::vector<DownloadInfo> downloads;
  if (DownloadService* service = client_.downloads()) downloads = service->downloads();
  uint64_t needed = 0;
  // Sums what each download still lacks, in a 64-bit total so that large queues do not wrap.
  for (const DownloadInfo& d : downloads) needed += d.missing_bytes;
  MessageSink& sink = cx.out;
  sink.print("Space free on temp partion:     %.2fMB", double(free_disk_space(prefs.tempDir().c_str())) / kBytesPerMiB);
  sink.print("Space free on incoming partion: %.2fMB",
             double(free_disk_space(prefs.incomingDir().c_str())) / kBytesPerMiB);
  sink.print("Space needed by downloads:      %.2fMB", double(needed) / kBytesPerMiB);
  for (const DownloadInfo& d : downloads) {
    sink.print("(%.2fMB) :\t %s ", double(d.missing_bytes / 1048576u), d.name.c_str());
  }
}
