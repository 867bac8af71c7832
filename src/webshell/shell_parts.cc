// The parts of the web shell: one line each.
#include "webshell/ads_page.h"
#include "webshell/chat_page.h"
#include "webshell/dialog_calls.h"
#include "webshell/proxy_page.h"
#include "webshell/search_forms_page.h"
#include "webshell/session_calls.h"
#include "webshell/shell_part.h"
#include "webshell/tag_calls.h"
#include "webshell/transfer_calls.h"

// The parts are made in this order, and the returned vector owns them.
std::vector<std::unique_ptr<ShellPart>> makeShellParts(Client& client, const std::string& base_dir,
                                                       ShellPart::Publish publish, ShellViewHooks views) {
  std::vector<std::unique_ptr<ShellPart>> parts;
  parts.push_back(std::make_unique<ProxyPage>(client, base_dir, publish));
  parts.push_back(std::make_unique<ChatPage>(client, publish));
  // search.ini is read now, so the forms stay fixed for the life of the shell.
  parts.push_back(std::make_unique<SearchFormsPage>(client, SearchFormsPage::iniPaths(base_dir)));
  parts.push_back(std::make_unique<AdsPage>(client, base_dir, publish));
  parts.push_back(std::make_unique<DialogCalls>(client));
  // Only the browsing hook goes to SessionCalls, while TransferCalls gets every hook.
  parts.push_back(std::make_unique<SessionCalls>(client, views.browsing));
  parts.push_back(std::make_unique<TagCalls>(client, views.shared_files_changed));
  parts.push_back(std::make_unique<TransferCalls>(client, views));
  return parts;
}
