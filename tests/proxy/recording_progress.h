// A ProxyProgress that records what it is shown and answers confirmations as told.
#pragma once

#include <string>
#include <vector>

#include "proxy/proxy_progress.h"

class RecordingProgress : public ProxyProgress {
 public:
  void status(const std::string& text) override { lines.push_back(text); }
  void progress(double fraction) override { fractions.push_back(fraction); }
  bool cancelled() override { return cancel; }
  void message(const std::string& caption, const std::string& text) override {
    lines.push_back("[" + caption + "] " + text);
  }
  bool confirm(const std::string& caption, const std::string& text) override {
    lines.push_back("[" + caption + "?] " + text);
    return answer;
  }

  std::vector<std::string> lines;  // status lines, "[caption] message", "[caption?] question"
  std::vector<double> fractions;
  bool cancel = false;
  bool answer = true;
};
