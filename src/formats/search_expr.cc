/*
 * Keeps a search query as a tree of nodes (and/or-style combinations, words, text in a named tag,
 * integer comparisons on a named tag, match-all), matches it against a file's Meta tags, and
 * converts it to and from the network form: one type byte per node, then that node's fields, with
 * boolean children written depth-first, left before right. Search owns the root. Terms added one
 * at a time build a left-deep tree. name() lazily pulls the first word out of the tree, rewriting
 * the tree as it goes. A thread-local depth counter bounds the recursion of the network reader.
 */
#include "formats/search_expr.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/meta.h"
#include "u9min/string/text.h"
#include "u9min/threads/error.h"

namespace {

// Deepest tree a reader accepts: a received tree is evaluated, printed and destroyed by
// recursion on threads with small stacks. Queries built one term at a time stay far below.
constexpr int kMaxReadDepth = 64;
// Nesting of nodeFromNetwork calls now in progress on this thread. It is raised around each node's
// field read, so a boolean's children are read one level deeper.
thread_local int t_read_depth = 0;

// Token buffer of the word splitter.
constexpr size_t kTokenSize = 256;

// Only ASCII A–Z are folded. Received words are folded so they compare like values folded at match
// time.
void lowerInPlace(u9_string& text) {
  if (text.is_null()) return;
  std::string folded = text.str();
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  text = folded.c_str();
}

// Two null names count as equal; a null name and a set name never match.
bool sameName(const MetaTag& tag, const u9_string& name) {
  if (tag.name().is_null() || name.is_null()) return tag.name().is_null() && name.is_null();
  return tag.name().view() == name.view();
}

// Some string tag (named `name`, or any when null) whose value contains `text`, the
// value's letters folded to lower case.
bool stringTagContains(const Meta& meta, const u9_string& text, const u9_string* name) {
  for (const auto& tag : meta.tags()) {
    if (tag->type() != TAG_STRING) continue;
    if (name && !sameName(*tag, *name)) continue;
    const u9_string& value = static_cast<const MetaTagString&>(*tag).value();
    if (value.is_null()) continue;
    if (find_lowered(value.c_str(), text.c_str()) != nullptr) return true;
  }
  return false;
}

void writeChecked8(u9_stream& s, uint8_t v) {
  if (write_8(s, v) != 1) U9_ERROR("write error");
}

void writeCheckedString(u9_stream& s, const u9_string& text) {
  if (text.length() > 65534) U9_ERROR("write string error");
  write_string(s, text);
}

const char* operatorText(uint8_t op) {
  static const char* const kText[] = {"&", "|", "!", "x", "~"};
  return op <= SEARCH_RIGHT_NOT_LEFT ? kText[op] : "?";
}

const char* comparisonText(uint8_t comparison) {
  static const char* const kText[] = {"=", ">", "<", ">=", "<=", "!="};
  return comparison <= COMPARE_NOT_EQUAL ? kText[comparison] : "ER";
}

}  // namespace

// ---- common ----

std::unique_ptr<SearchNode> SearchNode::nodeFromNetwork(u9_stream& stream) {
  // Example: the 65th nested boolean level finds the counter at 64 and returns null, which makes
  // every enclosing readFields fail too.
  if (t_read_depth >= kMaxReadDepth) return nullptr;
  std::unique_ptr<SearchNode> node;
  try {
    // An unknown type byte, or a read_8 that raises, gives null instead of propagating.
    switch (read_8(stream)) {
      case SN_BOOLEAN: node = std::make_unique<SN_Boolean>(); break;
      case SN_STRING: node = std::make_unique<SN_String>(); break;
      case SN_TAG_STRING: node = std::make_unique<SN_TagString>(); break;
      case SN_INT_TAG_COMPARE: node = std::make_unique<SN_IntTagCompare>(); break;
      case SN_ALL: node = std::make_unique<SN_All>(); break;
      default: return nullptr;
    }
  } catch (const u9_err&) {
    return nullptr;
  }
  ++t_read_depth;
  const bool read = node->fromNetwork(stream);
  --t_read_depth;
  if (!read) return nullptr;
  return node;
}

bool SearchNode::fromNetwork(u9_stream& stream) {
  try {
    return readFields(stream);
  } catch (const u9_err&) {
    return false;
  }
}

bool SearchNode::toNetwork(u9_stream& stream) const {
  // The whole subtree is checked before any byte is written; a boolean with a missing child is
  // never sent.
  if (!writable()) return false;
  try {
    writeChecked8(stream, type_);
    return writeFields(stream);
  } catch (const u9_err&) {
    return false;
  }
}

std::unique_ptr<SearchNode> SearchNode::extractWord(std::unique_ptr<SearchNode> self, u9_string& word) {
  return self;
}

// ---- boolean ----

SN_Boolean::SN_Boolean(uint8_t op, std::unique_ptr<SearchNode> left, std::unique_ptr<SearchNode> right)
    : SearchNode(SN_BOOLEAN), op_(op), left_(std::move(left)), right_(std::move(right)) {}

std::unique_ptr<SearchNode> SN_Boolean::clone() const {
  return std::make_unique<SN_Boolean>(op_, left_ ? left_->clone() : nullptr, right_ ? right_->clone() : nullptr);
}

// The left side is always evaluated. The right side is evaluated only when the result depends on
// it, and always for XOR.
bool SN_Boolean::matches(const Meta& meta) const {
  if (op_ > SEARCH_RIGHT_NOT_LEFT) {
    log_printf("Unknown Operation in Search\n");
    return false;
  }
  if (!left_ || !right_) return false;
  const bool left = left_->matches(meta);
  switch (op_) {
    case SEARCH_AND: return left && right_->matches(meta);
    case SEARCH_OR: return left || right_->matches(meta);
    case SEARCH_AND_NOT: return left && !right_->matches(meta);
    case SEARCH_XOR: return left != right_->matches(meta);
    default: return !left && right_->matches(meta);  // right and not left
  }
}

std::unique_ptr<SearchNode> SN_Boolean::extractWord(std::unique_ptr<SearchNode> self, u9_string& word) {
  if (op_ != SEARCH_AND || !left_ || !right_) return self;
  // The first word is taken from the left subtree first. A null result means that whole subtree
  // was used up, so the right side replaces this node.
  left_ = left_->extractWord(std::move(left_), word);
  if (!left_) return std::move(right_);  // this node goes with `self`
  // Once a word has been found, the right subtree is left as it is.
  if (word.length() != 0) return self;
  right_ = right_->extractWord(std::move(right_), word);
  if (!right_) return std::move(left_);
  return self;
}

bool SN_Boolean::writable() const { return left_ && right_ && left_->writable() && right_->writable(); }

bool SN_Boolean::writeFields(u9_stream& stream) const {
  writeChecked8(stream, op_);
  return left_->toNetwork(stream) && right_->toNetwork(stream);
}

bool SN_Boolean::readFields(u9_stream& stream) {
  op_ = read_8(stream);
  left_ = nodeFromNetwork(stream);
  if (!left_) return false;
  right_ = nodeFromNetwork(stream);
  return right_ != nullptr;
}

// 2 bytes are the type and the operator, plus both children.
uint32_t SN_Boolean::byteSize() const {
  return 2 + (left_ ? left_->byteSize() : 0) + (right_ ? right_->byteSize() : 0);
}

uint32_t SN_Boolean::termCount() const {
  return (left_ ? left_->termCount() : 0) + (right_ ? right_->termCount() : 0);
}

void SN_Boolean::toText(std::string& out) const {
  out += " ( ";
  if (left_) left_->toText(out);
  out += ' ';
  out += operatorText(op_);
  out += ' ';
  if (right_) right_->toText(out);
  out += " ) ";
}

// ---- word ----

SN_String::SN_String(const char* word) : SearchNode(SN_STRING), word_(word) {}

std::unique_ptr<SearchNode> SN_String::clone() const { return std::make_unique<SN_String>(word_.get()); }

bool SN_String::matches(const Meta& meta) const { return stringTagContains(meta, word_, nullptr); }

// Example: "red big car" sets `word` to "red" and returns AND(car, big). A single token returns
// null, so the caller drops this leaf. With no tokens at all, `word` stays unchanged and null is
// returned.
std::unique_ptr<SearchNode> SN_String::extractWord(std::unique_ptr<SearchNode> self, u9_string& word) {
  std::vector<std::string> tokens;
  char token[kTokenSize];
  for (int start = 0;;) {
    const int next = u9_strtok(word_.c_str(), " ", start, token, sizeof token);
    // A return of 0 yields no token. A negative return means the token just copied is the last
    // one.
    if (next == 0) break;
    tokens.emplace_back(token);
    if (next < 0) break;
    start = next;
  }
  if (!tokens.empty()) word = tokens.front().c_str();
  std::unique_ptr<SearchNode> tree;
  for (size_t i = 1; i < tokens.size(); ++i) {
    auto leaf = std::make_unique<SN_String>(tokens[i].c_str());
    if (tree) {
      tree = std::make_unique<SN_Boolean>(SEARCH_AND, std::move(leaf), std::move(tree));
    } else {
      tree = std::move(leaf);
    }
  }
  return tree;  // this node goes with `self`
}

bool SN_String::writeFields(u9_stream& stream) const {
  writeCheckedString(stream, word_);
  return true;
}

// Only the searched word is folded; it is compared against values folded at match time.
bool SN_String::readFields(u9_stream& stream) {
  read_string(stream, word_);
  lowerInPlace(word_);
  return true;
}

// 1 type byte plus a 2-byte length and the word bytes.
uint32_t SN_String::byteSize() const { return 3 + uint32_t(word_.length()); }

void SN_String::toText(std::string& out) const { out += word_.view(); }

// ---- text in a named tag ----

SN_TagString::SN_TagString(const char* text, const char* tagName)
    : SearchNode(SN_TAG_STRING), text_(text), tag_name_(tagName) {}

std::unique_ptr<SearchNode> SN_TagString::clone() const {
  return std::make_unique<SN_TagString>(text_.get(), tag_name_.get());
}

bool SN_TagString::matches(const Meta& meta) const { return stringTagContains(meta, text_, &tag_name_); }

bool SN_TagString::writeFields(u9_stream& stream) const {
  writeCheckedString(stream, text_);
  writeCheckedString(stream, tag_name_);
  return true;
}

bool SN_TagString::readFields(u9_stream& stream) {
  read_string(stream, text_);
  lowerInPlace(text_);
  read_string(stream, tag_name_);
  return true;
}

// 1 type byte plus two strings, each with a 2-byte length.
uint32_t SN_TagString::byteSize() const { return 5 + uint32_t(text_.length() + tag_name_.length()); }

void SN_TagString::toText(std::string& out) const {
  out += tag_name_.view();
  out += '=';
  out += text_.view();
}

// ---- integer comparison ----

SN_IntTagCompare::SN_IntTagCompare(uint32_t value, const char* tagName, uint8_t comparison)
    : SearchNode(SN_INT_TAG_COMPARE), value_(value), comparison_(comparison), tag_name_(tagName) {}

std::unique_ptr<SearchNode> SN_IntTagCompare::clone() const {
  return std::make_unique<SN_IntTagCompare>(value_, tag_name_.get(), comparison_);
}

// Both sides are compared as signed 32-bit, so a stored 0xFFFFFFFF compares as -1. The first tag
// of that name with no value ends the search with false.
bool SN_IntTagCompare::matches(const Meta& meta) const {
  const int32_t x = int32_t(value_);
  for (const auto& tag : meta.tags()) {
    if (tag->type() != TAG_INT || !sameName(*tag, tag_name_)) continue;
    if (tag->valuePtr() == nullptr) return false;
    const int32_t v = int32_t(static_cast<const MetaTagInt&>(*tag).value());
    bool hit = false;
    switch (comparison_) {
      case COMPARE_EQUAL: hit = v == x; break;
      case COMPARE_GREATER: hit = v > x; break;
      case COMPARE_LESS: hit = v < x; break;
      case COMPARE_GREATER_EQUAL: hit = v >= x; break;
      case COMPARE_LESS_EQUAL: hit = v <= x; break;
      case COMPARE_NOT_EQUAL: hit = v != x; break;
      // An unknown comparison never matches, but the remaining tags are still tried.
      default: log_printf("Unknown Operation in SN_IntTagCompare\n"); break;
    }
    if (hit) return true;
  }
  return false;
}

bool SN_IntTagCompare::writeFields(u9_stream& stream) const {
  if (write_32(stream, value_) != 4) U9_ERROR("write error");
  writeChecked8(stream, comparison_);
  writeCheckedString(stream, tag_name_);
  return true;
}

bool SN_IntTagCompare::readFields(u9_stream& stream) {
  value_ = read_32(stream);
  comparison_ = read_8(stream);
  read_string(stream, tag_name_);
  return true;
}

// 1 type byte, 4 value bytes, 1 comparison byte and a 2-byte name length.
uint32_t SN_IntTagCompare::byteSize() const { return 8 + uint32_t(tag_name_.length()); }

void SN_IntTagCompare::toText(std::string& out) const {
  out += tag_name_.view();
  out += comparisonText(comparison_);
  out += std::to_string(int32_t(value_));
}

// ---- everything ----

std::unique_ptr<SearchNode> SN_All::clone() const { return std::make_unique<SN_All>(); }

// ---- Search ----

void Search::addTerm(std::unique_ptr<SearchNode> node, uint8_t op) {
  if (!node) return;
  if (root_) {
    root_ = std::make_unique<SN_Boolean>(op, std::move(root_), std::move(node));
  } else {
    root_ = std::move(node);
  }
}

bool Search::setFromNetwork(u9_stream& stream) {
  // Both are cleared first, so a failed read leaves an empty search with no stale name.
  name_.clear();
  root_.reset();
  root_ = SearchNode::nodeFromNetwork(stream);
  return root_ != nullptr;
}

bool Search::toNetwork(u9_stream& stream) const { return root_ && root_->toNetwork(stream); }

const u9_string& Search::name() {
  // The extraction only runs while the name is empty, so a search that yields no word tries again
  // on the next call.
  if (name_.length() == 0 && root_) {
    u9_string word;
    root_ = root_->extractWord(std::move(root_), word);
    name_ = word;
    // Taking the only word empties the tree; match-all keeps the search usable.
    if (!root_) root_ = std::make_unique<SN_All>();
  }
  return name_;
}

std::string Search::toText() const {
  std::string text = "search( ";
  if (root_) root_->toText(text);
  text += " )";
  return text;
}

std::unique_ptr<Search> Search::clone() const {
  auto copy = std::make_unique<Search>(root_ ? root_->clone() : nullptr);
  copy->name_ = name_;
  return copy;
}
