// The proxy test: connects through a proxy to the test target (u9_pconfig::testHost() and
// testPort()) and sends one byte. The test target is resolved here, locally, so that a
// failing look-up is told apart from a failing proxy.
#pragma once

#include <string>

#include "proxy/proxy_config.h"
#include "proxy/proxy_progress.h"
#include "proxy/proxy_settings.h"

enum class ProxyTestResult {
  kSuccess,           // "Test was sucessful!"
  kConnectionFailed,  // "Connection failed."
  kLookupFailed,      // "Could not lookup name"
  kDisabled,          // no proxy is enabled: nothing to test
};

// The caption of the test's messages.
inline constexpr const char* kTestResultsCaption = "Test Results";
// The message shown for `result`.
const char* proxyTestText(ProxyTestResult result);

// Tests `settings` against host:port. Unless `quiet`, `progress` shows the look-up line and
// "Attempting proxy connection through %s:%d", and the result as a message; when quiet,
// nothing is shown and only the result comes back. `progress` may be null; its cancel ends
// the attempt as failed. The connection wait is limited to kTestLimitMs.
ProxyTestResult testProxySettings(const ProxySettings& settings, const std::string& host, int port,
                                  ProxyProgress* progress, bool quiet);

// Tests the model's current settings (a disabled proxy gives kDisabled) against its test
// target.
ProxyTestResult testProxy(const u9_pconfig& config, ProxyProgress* progress, bool quiet);

inline constexpr int kTestLimitMs = 10000;
