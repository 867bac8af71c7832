/*
 * Builds the message that brings a page's copy of one view up to date, by comparing the table the
 * page last got with the current one and writing JSON text directly with its own escaper. Rows are
 * matched by key: new or changed rows go out whole, vanished keys go out as "removed", and the
 * full key order goes out when it differs. viewChange parses that text into a JSON value.
 */
#include "webshell/view_changes.h"

#include <cstdio>
#include <unordered_map>

namespace {

// `text` as a JSON string: quotes, backslashes and control characters escaped; bytes that
// are not UTF-8 become U+FFFD, so that a name from the network never breaks the event.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += char(c);
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    size_t len = 0;
    // Lead bytes C0, C1 and F5 to FF start no sequence and fall to the replacement: C3 A9 is
    // copied as two bytes, while C0 80 becomes two U+FFFD, one per byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    // Rejects overlong three-byte forms (E0 followed by less than A0) and surrogates (ED followed
    // by A0 or more); the next line likewise rejects overlong four-byte forms and values past
    // U+10FFFF.
    if (ok && len == 3) ok = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
    if (ok && len == 4) ok = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
    if (ok) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out += "\\ufffd";
      // Only the bad byte is skipped, so the byte after it is tried again as the start of a
      // sequence.
      ++i;
    }
  }
  out += '"';
}

void appendStrings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    appendString(out, texts[i]);
  }
  out += ']';
}

void appendRow(std::string& out, const ViewRow& row) {
  out += "{\"k\":";
  appendString(out, row.key);
  out += ",\"c\":";
  appendStrings(out, row.cells);
  out += ",\"x\":";
  // The library's replace handler also swaps invalid UTF-8 inside extra, so the whole event stays
  // parseable.
  out += row.extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
}

}  // namespace

std::string viewChangeText(const char* name, const ViewTable& before, const ViewTable& now, bool everything) {
  std::string out = "{\"view\":";
  appendString(out, name);
  bool changed = everything;
  if (everything) out += ",\"reset\":true";
  if (everything || before.columns != now.columns) {
    out += ",\"columns\":";
    appendStrings(out, now.columns);
    changed = true;
  }
  if (everything || before.empty_text != now.empty_text) {
    out += ",\"empty\":";
    appendString(out, now.empty_text);
    changed = true;
  }
  std::unordered_map<std::string_view, const ViewRow*> old_rows;
  old_rows.reserve(before.rows.size());
  for (const ViewRow& row : before.rows) old_rows.emplace(row.key, &row);
  // The order counts as kept only with equal row counts and the same key at each index; a new key
  // in place of a removed one breaks this too, so any change of the key set also sends "order".
  bool same_order = before.rows.size() == now.rows.size();
  bool any_row = false;
  for (size_t i = 0; i < now.rows.size(); ++i) {
    const ViewRow& row = now.rows[i];
    auto found = old_rows.find(row.key);
    if (everything || found == old_rows.end() || !(*found->second == row)) {
      out += any_row ? "," : ",\"rows\":[";
      any_row = true;
      appendRow(out, row);
    }
    if (same_order && before.rows[i].key != row.key) same_order = false;
    // Each matched old row is erased, so what remains afterwards is exactly the keys gone from the
    // new table.
    if (found != old_rows.end()) old_rows.erase(found);
  }
  if (any_row) {
    out += ']';
    changed = true;
  }
  if (!old_rows.empty()) {
    out += ",\"removed\":[";
    bool first = true;
    for (const auto& [key, row] : old_rows) {
      if (!first) out += ',';
      first = false;
      appendString(out, key);
    }
    out += ']';
    changed = true;
  }
  if (everything || !same_order) {
    out += ",\"order\":[";
    for (size_t i = 0; i < now.rows.size(); ++i) {
      if (i) out += ',';
      appendString(out, now.rows[i].key);
    }
    out += ']';
    changed = true;
  }
  out += '}';
  // With `everything` the text always comes back; otherwise an empty string means the page's copy
  // is already current.
  return changed ? out : std::string();
}

nlohmann::json viewChange(const char* name, const ViewTable& before, const ViewTable& now, bool everything) {
  const std::string text = viewChangeText(name, before, now, everything);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}
