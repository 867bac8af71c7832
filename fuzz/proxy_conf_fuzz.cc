// The proxy settings from arbitrary proxy.conf text and environment values: the model must
// stay whole (a current entry, bounded texts), and what it would save must read back to the
// same text.
#include <cstdint>
#include <string>

#include "proxy/proxy_config.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  // Layout: the settings file, then after the first 0 byte the value of https_proxy, then
  // after the next one all_proxy.
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string conf = input.substr(0, input.find('\0'));
  std::string rest = conf.size() < input.size() ? input.substr(conf.size() + 1) : std::string();
  std::string https = rest.substr(0, rest.find('\0'));
  std::string all = https.size() < rest.size() ? rest.substr(https.size() + 1) : std::string();
  u9_pconfig::Environment env;
  if (!https.empty()) env["https_proxy"] = https;
  if (!all.empty()) env["all_proxy"] = all;

  u9_pconfig config("/nonexistent/proxy.conf", env);
  config.loadText(conf);
  FUZZ_CHECK(config.currentIndex() < config.entries().size());
  FUZZ_CHECK(config.proxyServerText().size() <= 511);
  const ProxySettings settings = config.toConnectorSettings();
  FUZZ_CHECK(settings.type >= PROXY_NONE && settings.type <= PROXY_HTTPS);
  if (config.invalidField().empty()) {
    const std::string saved = config.settingsText();
    u9_pconfig again("/nonexistent/proxy.conf", {});
    again.loadText(saved);
    const std::string resaved = again.settingsText();
    u9_pconfig third("/nonexistent/proxy.conf", {});
    third.loadText(resaved);
    FUZZ_CHECK(third.settingsText() == resaved);
  }
  return 0;
}
