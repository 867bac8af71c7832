// ProxyProgress: what the proxy test and the detection show while they work, and how the
// user answers them. It is the progress window of the proxy configuration (a text line, a
// bar of fractions 0..1, a "Cancel" button) together with its message boxes, and it is also
// the progress object of the waits they make (ConnectProgress), so that a cancel ends a
// connection attempt at its next 100 ms slice.
//
// ConsoleProgress shows it all as lines on a text stream and reads answers from another; its
// cancel() may be called from any thread (a signal-handling thread, a test).
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "proxy/proxy_settings.h"

class ProxyProgress : public ConnectProgress {
 public:
  // The text line.
  void status(const std::string& text) override = 0;
  // The bar: the fraction of the work done, 0..1.
  void progress(double fraction) override = 0;
  // True once the user asked to stop; the work ends at its next check.
  bool cancelled() override = 0;
  // A message box with `caption` and `text`.
  virtual void message(const std::string& caption, const std::string& text) = 0;
  // An OK/Cancel box: true for OK.
  virtual bool confirm(const std::string& caption, const std::string& text) = 0;
};

class ConsoleProgress : public ProxyProgress {
 public:
  // Lines go to `out`. confirm() answers yes by itself when `assume_yes`, else asks on
  // `out` and reads one line from `in` (null: no one can answer, which counts as Cancel).
  ConsoleProgress(std::ostream& out, std::istream* in, bool assume_yes);

  // Prints the text as a line.
  void status(const std::string& text) override;
  // Prints "  NN%" whenever the fraction reaches the next tenth since the last status.
  void progress(double fraction) override;
  bool cancelled() override { return cancel_.load(); }
  // Prints the text (a caption other than "Test Results" first, as "Caption: text").
  void message(const std::string& caption, const std::string& text) override;
  // Prints caption and text, then "Continue? [y/N] "; "y" or "yes" (any case) is OK.
  bool confirm(const std::string& caption, const std::string& text) override;

  void cancel() { cancel_.store(true); }

 private:
  std::ostream& out_;
  std::istream* in_;
  const bool assume_yes_;
  int shown_tenths_ = -1;  // the last tenth printed since the last status line
  std::atomic<bool> cancel_{false};
};
