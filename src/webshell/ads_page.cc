/*
 * Connects the shell's ads part to the client: it owns the AdPages task and the BannerService,
 * answers the page's operations and serves files from the ads folder. The constructor builds the
 * banner, starts the AdPages thread, asks for a first fetch when an ad server is set, and
 * registers as a user interface last; the destructor unregisters before stopping the thread. The
 * AdPages callback publishes an "adPages" event with the selected page and the fetch count, and
 * state() builds the JSON that most operations return.
 */
#include "webshell/ads_page.h"

#include <cstdio>

#include "core/client.h"
#include "settings/preferences.h"
#include "u9min/file/file.h"
#include "u9min/file/safe_name.h"

namespace {

using json = nlohmann::json;

// Compact output; invalid UTF-8 in a string is replaced instead of throwing.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The version page: the home page's address, "/ver/", then the version's page name.
constexpr int kVersion[3] = {35, 16, 59};

std::string withoutTrailingSlash(std::string address) {
  if (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

AdsPage::AdsPage(Client& client, const std::string& base_dir, Publish publish)
    : client_(client),
      publish_(std::move(publish)),
      banner_(BannerService::libraryPath(client.prefs().bannerLibrary()), base_dir,
              {client.prefs().incomingDir(), client.prefs().tempDir()}) {
  // Both callbacks read through `this`, which is why pages_ is stopped in the destructor while the
  // other members are still alive.
  pages_ = std::make_unique<AdPages>(
      base_dir + "/ads", [this] { return client_.prefs().adServer(); },
      [this] {
        // The count first: the page named is at least as new as the count says.
        const size_t fetches = pages_->fetches();
        publish_("adPages", dump(json{{"page", pages_->selected()}, {"fetches", fetches}}));
      });
  // The priority is set only when the thread actually started.
  if (pages_->start()) pages_->setPriority(Task::kNetworkPriority);
  // At start: a fetch when an ad server is set (none is contacted otherwise).
  if (!client_.prefs().adServer().empty()) pages_->refresh();
  // Registered last, so an adRefresh can only arrive once pages_ exists.
  client_.addInterface(this);
}

AdsPage::~AdsPage() {
  // Unregistered first, so no adRefresh reaches pages_ while it is being stopped.
  client_.removeInterface(this);
  pages_->stop();
}

void AdsPage::adRefresh() {
  if (!client_.prefs().adServer().empty()) pages_->refresh();
}

std::string AdsPage::homeOrigin(const std::string& home) {
  std::string rest;
  if (home.rfind("http://", 0) == 0) rest = home.substr(7);
  else if (home.rfind("https://", 0) == 0) rest = home.substr(8);
  else return "";
  // usableAddress's host and port rules apply to both schemes, so any path after the host is
  // refused.
  if (!AdPages::usableAddress("http://" + rest)) return "";
  return withoutTrailingSlash(home);
}

std::string AdsPage::versionPage(const std::string& home) {
  const std::string origin = homeOrigin(home);
  if (origin.empty()) return "";
  char name[32];
  // This gives "35.16.59.html", so the address ends in "/ver/35.16.59.html".
  std::snprintf(name, sizeof name, "%d.%d.%d.html", kVersion[0], kVersion[1], kVersion[2]);
  return origin + "/ver/" + name;
}

std::vector<std::string> AdsPage::frameSources() {
  const std::string origin = homeOrigin(client_.prefs().homePage());
  // The home page's origin is the only frame source, and there is none when no usable home page is
  // set.
  if (origin.empty()) return {};
  return {origin};
}

std::string AdsPage::state() {
  Preferences& p = client_.prefs();
  const size_t fetches = pages_->fetches();  // before the page: see the "adPages" event
  return dump(json{{"adServer", p.adServer()},
                   {"fetches", fetches},
                   {"homePage", p.homePage()},
                   {"versionPage", versionPage(p.homePage())},
                   {"page", pages_->selected()},
                   {"banner", json{{"available", banner_.available()},
                                   {"shown", banner_.shown()},
                                   {"error", banner_.error()},
                                   {"caption", banner_.error().empty() ? "" : BannerService::kLoadFailedCaption},
                                   {"width", BannerService::kWidth},
                                   {"height", BannerService::kHeight}}}});
}

std::string AdsPage::call(const std::string& op, const json& args) {
  if (op == "adsGet") return state();
  if (op == "adsSet") {
    Preferences& p = client_.prefs();
    // A missing key keeps the stored value; a value that is not a string makes get<std::string>
    // throw.
    const std::string ad = args.contains("adServer") ? args["adServer"].get<std::string>() : p.adServer();
    const std::string home = args.contains("homePage") ? args["homePage"].get<std::string>() : p.homePage();
    // Both values are checked before either is saved, so a refusal changes nothing.
    if (!ad.empty() && !AdPages::usableAddress(ad)) {
      return dump(json{{"error", "The ad server is an address like http://127.0.0.1:8080"}});
    }
    if (!home.empty() && homeOrigin(home).empty()) {
      return dump(json{{"error", "The home page is an address like http://127.0.0.1:8080"}});
    }
    const bool ad_changed = ad != p.adServer();
    p.setAdServer(ad);
    p.setHomePage(home);
    client_.saveNow(Client::kSaveSettings);
    // A fetch follows only when the ad server changed to a non-empty value; changing the home page
    // alone fetches nothing.
    if (ad_changed && !ad.empty()) pages_->refresh();
    return state();
  }
  if (op == "adsRefresh") {
    // Raised through the core's notifier instead of calling refresh() directly.
    client_.notifier().adRefresh();
    return "{}";
  }
  if (op == "adsBannerShow") {
    // A missing coordinate defaults to 0.
    const int left = args.value("left", 0);
    const int top = args.value("top", 0);
    banner_.show(left, top);
    return state();
  }
  if (op == "adsBannerHide") {
    banner_.hide();
    return state();
  }
  return dump(json{{"error", "Unknown operation."}});
}

std::optional<ShellPart::Document> AdsPage::document(const std::string& name) {
  // Only a plain entry of the ads folder that the fetch could have written.
  if (name.empty() || name[0] == '.' || name != safeFileName(name)) return std::nullopt;
  // Read without following a link and capped at kMaxServedBytes, the same limit as a single stored
  // page.
  std::optional<std::string> body = read_regular_text_nofollow((pages_->folder() + "/" + name).c_str(), kMaxServedBytes);
  if (!body) return std::nullopt;
  return Document{"text/html",
                  std::move(*body),
                  {{"Content-Security-Policy", kAdPolicy}, {"X-Frame-Options", "SAMEORIGIN"}}};
}
