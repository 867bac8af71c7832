// SearchFormsPage: the search pane's forms in the web shell. It reads the forms once, when
// the shell starts (search.ini of the base directory, else the install's sample beside the
// program), lists them for the page ("formsList") and runs one ("formsSearch"): the form's
// expression goes to the server search as the `s` command's does, and its results fill the
// results view the same way.
//
// Threads: calls on the HTTP threads, concurrently; the forms never change after the
// constructor, so no lock is needed.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webshell/search_forms.h"
#include "webshell/shell_part.h"

class Client;

class SearchFormsPage : public ShellPart {
 public:
  // The forms of the first of `paths` that opens (see SearchForms::load).
  SearchFormsPage(Client& client, const std::vector<std::string>& paths);
  SearchFormsPage(const SearchFormsPage&) = delete;
  SearchFormsPage& operator=(const SearchFormsPage&) = delete;

  // Where the shell looks for search.ini: the base directory, then the program directory's
  // ../share/trellisnode.
  static std::vector<std::string> iniPaths(const std::string& base_dir);

  std::string prefix() const override { return "forms"; }
  // "formsList": {"forms": [{"label", "fields": [{"caption", "kind"}]}]}, kind "number",
  // "find" or "text". "formsSearch" with "form" (index), "text" (the typed words) and
  // "fields" (values in field order): {"search": the expression's text} or {"error"}.
  std::string call(const std::string& op, const nlohmann::json& args) override;

 private:
  Client& client_;
  const std::vector<SearchForm> forms_;
};
