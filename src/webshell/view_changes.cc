#include "webshell/view_changes.h"

#include <unordered_map>

using json = nlohmann::json;

namespace {

json rowJson(const ViewRow& row) { return json{{"k", row.key}, {"c", row.cells}, {"x", row.extra}}; }

}  // namespace

nlohmann::json viewChange(const char* name, const ViewTable& before, const ViewTable& now, bool everything) {
  json change{{"view", name}};
  bool changed = everything;
  if (everything) change["reset"] = true;
  if (everything || before.columns != now.columns) {
    change["columns"] = now.columns;
    changed = true;
  }
  std::unordered_map<std::string, const ViewRow*> old_rows;
  old_rows.reserve(before.rows.size());
  for (const ViewRow& row : before.rows) old_rows.emplace(row.key, &row);
  json rows = json::array();
  bool same_order = before.rows.size() == now.rows.size();
  for (size_t i = 0; i < now.rows.size(); ++i) {
    const ViewRow& row = now.rows[i];
    auto found = old_rows.find(row.key);
    if (everything || found == old_rows.end() || !(*found->second == row)) rows.push_back(rowJson(row));
    if (same_order && before.rows[i].key != row.key) same_order = false;
    if (found != old_rows.end()) old_rows.erase(found);
  }
  if (!rows.empty()) {
    change["rows"] = std::move(rows);
    changed = true;
  }
  if (!old_rows.empty()) {
    json removed = json::array();
    for (const auto& [key, row] : old_rows) removed.push_back(key);
    change["removed"] = std::move(removed);
    changed = true;
  }
  if (everything || !same_order) {
    json order = json::array();
    for (const ViewRow& row : now.rows) order.push_back(row.key);
    change["order"] = std::move(order);
    changed = true;
  }
  return changed ? change : json();
}

