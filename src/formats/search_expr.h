// Search expressions: a small tree over the tags of a file (words in any string tag,
// text in a named string tag, integer comparisons on a named integer tag, boolean
// operators), with its byte encoding (pre-order, each node led by its type code), its
// evaluation against a Meta and its text form. Each node owns its children. A tree is
// used by one thread at a time; a Search shared between threads is held by shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "u9min/file/stream.h"
#include "u9min/string/u9_string.h"

class Meta;

enum : uint8_t {
  SN_BOOLEAN = 0,
  SN_STRING = 1,
  SN_TAG_STRING = 2,
  SN_INT_TAG_COMPARE = 3,
  SN_ALL = 4,
};

// Operators of SN_Boolean.
enum : uint8_t {
  SEARCH_AND = 0,
  SEARCH_OR = 1,
  SEARCH_AND_NOT = 2,    // left and not right
  SEARCH_XOR = 3,
  SEARCH_RIGHT_NOT_LEFT = 4,
};

// Comparisons of SN_IntTagCompare: tag value (v) against the node's value, signed 32-bit.
enum : uint8_t {
  COMPARE_EQUAL = 0,          // "="
  COMPARE_GREATER = 1,        // ">"
  COMPARE_LESS = 2,           // "<"
  COMPARE_GREATER_EQUAL = 3,  // ">="
  COMPARE_LESS_EQUAL = 4,     // "<="
  COMPARE_NOT_EQUAL = 5,      // "!="
};

class SearchNode {
 public:
  SearchNode(const SearchNode&) = delete;
  SearchNode& operator=(const SearchNode&) = delete;
  virtual ~SearchNode() = default;

  // Reads one node and its subtree: null for a type code above 4, a failed child or a
  // short read (the part read so far is destroyed).
  static std::unique_ptr<SearchNode> nodeFromNetwork(u9_stream& stream);

  virtual std::unique_ptr<SearchNode> clone() const = 0;  // deep copy
  virtual bool matches(const Meta& meta) const = 0;
  // Takes the first word out of the tree into `word` (used by Search::name). Returns the
  // tree that replaces `self` (possibly `self` itself, possibly null when the tree is
  // emptied). REQUIRES: self.get() == this.
  virtual std::unique_ptr<SearchNode> extractWord(std::unique_ptr<SearchNode> self, u9_string& word);
  // Writes the node (type code included). False, with nothing written, for a boolean node
  // missing a child; a u9_err while writing gives false.
  bool toNetwork(u9_stream& stream) const;
  // Reads the node's fields (the type code was read by the caller). False on failure;
  // a u9_err raised by a read is caught and gives false.
  bool fromNetwork(u9_stream& stream);
  virtual uint32_t byteSize() const = 0;
  // Terms in the tree: a boolean node counts its children's, a leaf that tests something
  // counts 1, SN_All 0.
  virtual uint32_t termCount() const = 0;
  // Appends the node's text.
  virtual void toText(std::string& out) const = 0;

  uint8_t type() const { return type_; }
  // Whether the whole subtree can be written (every boolean node has both children).
  virtual bool writable() const { return true; }

 protected:
  explicit SearchNode(uint8_t type) : type_(type) {}
  // Fields after the type code; may raise u9_err.
  virtual bool writeFields(u9_stream& stream) const = 0;
  virtual bool readFields(u9_stream& stream) = 0;

 private:
  const uint8_t type_;
};

class SN_Boolean : public SearchNode {
 public:
  SN_Boolean() : SearchNode(SN_BOOLEAN) {}
  SN_Boolean(uint8_t op, std::unique_ptr<SearchNode> left, std::unique_ptr<SearchNode> right);

  std::unique_ptr<SearchNode> clone() const override;
  // Combines left and right by the operator; stops after the left child when it decides
  // the result (exclusive or evaluates both). An operator above 4 logs
  // "Unknown Operation in Search" and does not match.
  bool matches(const Meta& meta) const override;
  std::unique_ptr<SearchNode> extractWord(std::unique_ptr<SearchNode> self, u9_string& word) override;
  uint32_t byteSize() const override;
  uint32_t termCount() const override;
  void toText(std::string& out) const override;  // " ( left & right ) "
  bool writable() const override;

  uint8_t op() const { return op_; }
  const SearchNode* left() const { return left_.get(); }
  const SearchNode* right() const { return right_.get(); }

 protected:
  bool writeFields(u9_stream& stream) const override;
  bool readFields(u9_stream& stream) override;

 private:
  uint8_t op_ = SEARCH_AND;
  std::unique_ptr<SearchNode> left_;
  std::unique_ptr<SearchNode> right_;
};

// A word that must occur in the value of some string tag. Held in lower case: the
// reader folds it, local builders give lower-case words.
class SN_String : public SearchNode {
 public:
  SN_String() : SearchNode(SN_STRING) {}
  explicit SN_String(const char* word);

  std::unique_ptr<SearchNode> clone() const override;
  bool matches(const Meta& meta) const override;
  // Splits the word at spaces: the first token goes to `word`, the others become a new
  // tree of and-nodes that replaces this node (null when there was one token).
  std::unique_ptr<SearchNode> extractWord(std::unique_ptr<SearchNode> self, u9_string& word) override;
  uint32_t byteSize() const override;
  uint32_t termCount() const override { return 1; }
  void toText(std::string& out) const override;

  const u9_string& word() const { return word_; }

 protected:
  bool writeFields(u9_stream& stream) const override;
  bool readFields(u9_stream& stream) override;

 private:
  u9_string word_;
};

// Text (lower case) that must occur in the value of the string tag of the given name.
class SN_TagString : public SearchNode {
 public:
  SN_TagString() : SearchNode(SN_TAG_STRING) {}
  SN_TagString(const char* text, const char* tagName);

  std::unique_ptr<SearchNode> clone() const override;
  bool matches(const Meta& meta) const override;
  uint32_t byteSize() const override;
  uint32_t termCount() const override { return 1; }
  void toText(std::string& out) const override;  // name=text

  const u9_string& text() const { return text_; }
  const u9_string& tagName() const { return tag_name_; }

 protected:
  bool writeFields(u9_stream& stream) const override;
  bool readFields(u9_stream& stream) override;

 private:
  u9_string text_;
  u9_string tag_name_;
};

class SN_IntTagCompare : public SearchNode {
 public:
  SN_IntTagCompare() : SearchNode(SN_INT_TAG_COMPARE) {}
  SN_IntTagCompare(uint32_t value, const char* tagName, uint8_t comparison);

  std::unique_ptr<SearchNode> clone() const override;
  // True when some integer tag of that name satisfies the comparison. A comparison above
  // 5 logs "Unknown Operation in SN_IntTagCompare" for each such tag and never matches.
  bool matches(const Meta& meta) const override;
  uint32_t byteSize() const override;
  uint32_t termCount() const override { return 1; }
  void toText(std::string& out) const override;  // name, comparison, "%d"

  uint32_t value() const { return value_; }
  uint8_t comparison() const { return comparison_; }
  const u9_string& tagName() const { return tag_name_; }

 protected:
  bool writeFields(u9_stream& stream) const override;
  bool readFields(u9_stream& stream) override;

 private:
  uint32_t value_ = 0;
  uint8_t comparison_ = COMPARE_EQUAL;
  u9_string tag_name_;
};

class SN_All : public SearchNode {
 public:
  SN_All() : SearchNode(SN_ALL) {}

  std::unique_ptr<SearchNode> clone() const override;
  bool matches(const Meta& meta) const override { return true; }
  uint32_t byteSize() const override { return 1; }
  uint32_t termCount() const override { return 0; }
  void toText(std::string& out) const override { out += '*'; }

 protected:
  bool writeFields(u9_stream& stream) const override { return true; }
  bool readFields(u9_stream& stream) override { return true; }
};

// A named query: the tree that a form, a command or a request builds.
class Search {
 public:
  Search() = default;
  explicit Search(std::unique_ptr<SearchNode> root) : root_(std::move(root)) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // With a root, the root becomes SN_Boolean(op, old root, node); else node is the root.
  void addTerm(std::unique_ptr<SearchNode> node, uint8_t op = SEARCH_AND);
  // Discards name and root, then reads the root. True when a root was read.
  bool setFromNetwork(u9_stream& stream);
  bool toNetwork(u9_stream& stream) const;  // false without a root
  bool matches(const Meta& meta) const { return root_ && root_->matches(meta); }
  uint32_t byteSize() const { return root_ ? root_->byteSize() : 0; }
  // The name; when empty, the first word is taken out of the tree to become the name, and
  // a tree emptied by that becomes SN_All.
  const u9_string& name();
  void setName(const char* name) { name_ = name; }
  // "search( " + the root's text + " )".
  std::string toText() const;
  std::unique_ptr<Search> clone() const;

  const SearchNode* root() const { return root_.get(); }

 private:
  u9_string name_;
  std::unique_ptr<SearchNode> root_;
};
