// AdsPage: the shell's ad pages, banner and home page. It keeps the ad pages fetched from
// "adServer" (AdPages: at start and whenever the core raises adRefresh) and serves the
// selected one at GET /ads/NAME with a policy that makes it a sandbox without any way to
// the shell (no calls, no forms, no same origin), so an ad can never drive the client. It
// calls the banner library (BannerService: the one "bannerLibrary" names, else the
// install's) as the page shows and hides the banner's pane,
// and gives the page the version page's address built from "homePage".
//
// Operations: "adsGet" (the settings, the version page, the selected page, the banner),
// "adsSet" (adServer, homePage: checked, saved at once), "adsRefresh" (raises adRefresh),
// "adsBannerShow" (left, top), "adsBannerHide". Events: "adPages" {page} after a fetch was
// taken in.
//
// Threads: calls on the HTTP threads; adRefresh on any thread of the core; the fetch on
// AdPages' own thread. The parts it holds guard themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/user_interface.h"
#include "webshell/ad_pages.h"
#include "webshell/banner_service.h"
#include "webshell/shell_part.h"

class AdsPage : public ShellPart, public UserInterface {
 public:
  static constexpr size_t kMaxServedBytes = AdPages::kMaxPageBytes;
  // The framed ad page's policy: its own inline scripts and styles and resources from the
  // web, but no connection, no form, no same origin and no way out of its frame.
  static constexpr const char* kAdPolicy =
      "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline' http: https:; "
      "style-src 'unsafe-inline' http: https:; img-src http: https: data:; media-src http: https:; "
      "font-src http: https: data:; connect-src 'none'; form-action 'none'; base-uri 'none'; "
      "frame-src 'none'; frame-ancestors 'self'";

  AdsPage(Client& client, const std::string& base_dir, Publish publish);
  ~AdsPage() override;

  std::string prefix() const override { return "ads"; }
  std::string call(const std::string& op, const nlohmann::json& args) override;
  std::optional<Document> document(const std::string& name) override;
  std::vector<std::string> frameSources() override;

  // ---- UserInterface ----
  void adRefresh() override;

  // The version page's address for the "homePage" setting, "" when it is empty or not an
  // http(s)://HOST[:PORT] address.
  static std::string versionPage(const std::string& home);
  // "scheme://host[:port]" of a usable home page address, "" otherwise.
  static std::string homeOrigin(const std::string& home);

 private:
  std::string state();

  Client& client_;
  Publish publish_;
  BannerService banner_;
  // depends-on: last, so that its thread (which publishes) ends before the rest goes.
  std::unique_ptr<AdPages> pages_;
};
