// What the page is sent of a view: the rows that changed since the last table, by key, each
// once with its newest state. The page keeps the rows by key and the order of the keys.
// Pure; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "webshell/view_models.h"

// {"view": name, "columns": [...] (when they changed), "rows": [{"k","c","x"}...] (new or
// changed), "removed": [keys], "order": [keys] (when the order or the set of keys changed),
// "reset": true (with `everything`: the whole table, to a page that has none)}; null when
// nothing changed.
nlohmann::json viewChange(const char* name, const ViewTable& before, const ViewTable& now, bool everything);
// The same as JSON text, written without building the document (a table of 10,000 rows
// goes out every second); "" when nothing changed.
std::string viewChangeText(const char* name, const ViewTable& before, const ViewTable& now, bool everything);
