// What the socket pool takes from the settings, so that the networking layer needs nothing
// of the client core: the two rate limits, read on every pass, and the hook that keeps the
// rate statistics up to date. The core fills them from its preferences.
#pragma once

#include <atomic>

// Rate limits in KB/s, which the pool counts as bytes per millisecond; 0 means no limit.
// Read from the pool thread on every pass, so a change takes effect at the next pass.
class RateLimits {
 public:
  virtual ~RateLimits() = default;
  virtual float uploadLimit() const = 0;
  virtual float downloadLimit() const = 0;
};

// Limits held in the object itself; settable from any thread.
class FixedRateLimits : public RateLimits {
 public:
  FixedRateLimits(float upload_kbps = 0, float download_kbps = 0)
      : upload_(upload_kbps), download_(download_kbps) {}
  float uploadLimit() const override { return upload_.load(std::memory_order_relaxed); }
  float downloadLimit() const override { return download_.load(std::memory_order_relaxed); }
  void setUploadLimit(float kbps) { upload_.store(kbps, std::memory_order_relaxed); }
  void setDownloadLimit(float kbps) { download_.store(kbps, std::memory_order_relaxed); }

 private:
  std::atomic<float> upload_;
  std::atomic<float> download_;
};
