/*
 * Runs a fixed table of library checks and reports each one to a MessageSink. Each check returns
 * an empty string when its expectations hold, otherwise a short text naming the first one that
 * failed, so it stops at the first mismatch. runSelfTests() calls the checks in table order and
 * turns a u9_err thrown by a check into a failure that carries the library's message. It prints
 * one line per check and a closing count, and returns the number of failures. Byte layouts are
 * compared as lower-case hex text of a stream's bytes.
 */
#include "core/internal/self_test.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "settings/message_sink.h"
#include "formats/md4.h"
#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "formats/meta_tag.h"
#include "u9min/file/stream.h"
#include "u9min/memory/bool_array.h"
#include "u9min/memory/grow_array.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/string/text.h"
#include "u9min/threads/error.h"

namespace {

// One check: returns "" when it holds, else what went wrong.
using Check = std::function<std::string()>;

std::string expect(bool holds, const char* what) { return holds ? std::string() : std::string(what); }

// Two lower-case digits per byte, high half first, with no separators: the byte 0xe8 gives "e8",
// and three bytes give six digits.
std::string hexOf(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string streamHex(u9_memory_stream& s) { return hexOf(s.data(), s.length()); }

std::string checkStrtok() {
  const char* seps = " ,_-.(){}[]!?<>\t\n";
  char token[256];
  const char* text = "Hello OUT THere";
  // u9_strtok returns the position to resume from. That is the index of the separator after the
  // token (5 is the space after "Hello", 9 the one after "OUT"), -1 once the last token runs to
  // the end of the text, and 0 when no token is left.
  int at = u9_strtok(text, seps, 0, token, sizeof token);
  if (at != 5 || strcmp(token, "Hello") != 0) return "first token of \"Hello OUT THere\"";
  at = u9_strtok(text, seps, at, token, sizeof token);
  if (at != 9 || strcmp(token, "OUT") != 0) return "second token";
  at = u9_strtok(text, seps, at, token, sizeof token);
  if (at != -1 || strcmp(token, "THere") != 0) return "last token";
  if (u9_strtok(text, seps, at, token, sizeof token) != 0) return "call after the last token";

  // Separators before the first token are skipped; here only the sign of the returned position is
  // checked, not its value.
  at = u9_strtok(".)Hello(test]]]]", seps, 0, token, sizeof token);
  if (at <= 0 || strcmp(token, "Hello") != 0) return "token after leading separators";
  at = u9_strtok(".)Hello(test]]]]", seps, at, token, sizeof token);
  if (at == 0 || strcmp(token, "test") != 0) return "token before trailing separators";
  if (u9_strtok(".!!{} ____", seps, 0, token, sizeof token) != 0) return "separators only";

  // A short buffer cuts a long word into pieces of one byte less than its size.
  const char* word = "longstringofrandomwordsoverflowthebuffer";
  // With 8 bytes, each piece holds at most 7 characters and its terminator. The loop ends on 0 or
  // on -1, and the joined pieces must give back the word with nothing lost or repeated.
  char small[8];
  std::string joined;
  at = 0;
  do {
    at = u9_strtok(word, seps, at, small, sizeof small);
    if (at == 0) break;
    if (strlen(small) > sizeof small - 1) return "piece longer than the buffer";
    joined += small;
  } while (at > 0);
  return expect(joined == word, "pieces of a long word");
}

std::string checkStristr() {
  const char* text = "Hello OUT THere";
  if (stristr(text, "Hello") != text) return "stristr Hello";
  // "THere" begins at index 10 of the text, so a match in any case returns text + 10.
  if (stristr(text, "thERe") != text + 10) return "stristr thERe";
  if (stristr(text, "absent") != nullptr) return "stristr of a missing pattern";
  if (stristr("", "a") != nullptr) return "stristr on an empty text";
  // find_lowered folds only the text: a pattern in upper case never matches letters.
  return expect(find_lowered(text, "out") == text + 6 && find_lowered(text, "OUT") == nullptr, "find_lowered");
}

std::string checkBoolArray() {
  BoolArray bits(10);
  bits.set(0, true);
  bits.set(5, true);
  if (bits.get(0) != 1 || bits.get(5) != 1 || bits.get(2) != 0 || bits.get(9) != 0) return "bits 0 and 5";
  u9_memory_stream s;
  bits.write(s);
  if (streamHex(s) != "0a002100") return "stream form of bits 0 and 5";
  bits.set(5, false);
  if (bits.get(5) != 0) return "clearing bit 5";
  // The stream still holds the state from before bit 5 was cleared, so the array read back has
  // bits 0 and 5 set and a size of 10.
  s.seek(0);
  BoolArray back;
  back.read(s);
  return expect(back.size() == 10 && back.get(0) == 1 && back.get(5) == 1, "read back");
}

std::string checkGrowArray() {
  // The second argument is the growth step. With 0 the array stays at two entries, and a third add
  // throws u9_err with this exact message; with 4 the third add grows the capacity once, from 2 to
  // 6.
  u9_grow_array<int> fixed(2, 0);
  fixed.add(1);
  fixed.add(2);
  bool raised = false;
  try {
    fixed.add(3);
  } catch (const u9_err& e) {
    raised = strcmp(e.what(), "u9_grow_array out of entries") == 0;
  }
  if (!raised) return "a full fixed array must refuse an add";
  u9_grow_array<int> growing(2, 4);
  growing.add(1);
  growing.add(2);
  growing.add(3);
  return expect(growing.capacity() == 6 && growing.count() == 3 && growing[2] == 3, "growth by one step");
}

std::string checkParseSize() {
  // Suffixes are binary multiples and either case is accepted: "1.5m" is 1.5 × 1024 × 1024 =
  // 1572864, "2K" is 2 × 1024 = 2048, and a bare number is taken as it stands.
  return expect(parse_size("1.5m") == 1572864.0 && parse_size("2K") == 2048.0 && parse_size("300") == 300.0,
                "parse_size");
}

std::string checkStreams() {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x34, 0x12};
  u9_memory_stream in;
  in.write(bytes, sizeof bytes);
  in.seek(0);
  // Reads are little-endian: the bytes 01 02 03 04 give 0x04030201, and 34 12 give 0x1234. Those
  // two reads use all six bytes, so the next read_8 must throw.
  if (read_32(in) != 0x04030201 || read_16(in) != 0x1234) return "little-endian reads";
  bool raised = false;
  try {
    read_8(in);
  } catch (const u9_err&) {
    raised = true;
  }
  if (!raised) return "short read must raise";
  u9_memory_stream out;
  write_string(out, "abc");
  if (streamHex(out) != "0300616263") return "string encoding";
  u9_memory_stream text;
  stream_printf(text, "%5d|%s|%x", 7, "ab", 255u);
  return expect(std::string(reinterpret_cast<const char*>(text.data()), text.length()) == "7|ab|ff",
                "stream_printf");
}

std::string checkMd4() {
  struct Vector {
    const char* text;
    const char* digest;
  };
  static const Vector vectors[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Vector& v : vectors) {
    uint8_t digest[16];
    MD4Context::digest(v.text, strlen(v.text), digest);
    if (hexOf(digest, 16) != v.digest) return std::string("MD4 of \"") + v.text + "\"";
  }
  MD4Hash hash;
  // Upper-case digits are accepted; the digits are the empty text's digest from the first vector,
  // and the value must equal emptyMD4().
  if (!hash.fromHex("31D6CFE0D16AE931B73C59D7E0C089C0") || !(hash == emptyMD4())) return "fromHex";
  return expect(!hash.fromHex("31d6cfe0d16ae931b73c59d7e0c089c"), "fromHex of 31 digits");
}

std::string checkTags() {
  uint32_t five = 5;
  std::unique_ptr<MetaTag> nameless = MetaTag::makeTag(TAG_INT, nullptr, &five);
  u9_memory_stream a;
  // byteSize() must match the number of bytes toBytes() wrote, eight here.
  if (!nameless->toBytes(a) || streamHex(a) != "0301006e05000000" || nameless->byteSize() != 8)
    return "nameless integer tag";
  uint32_t size = 1000;
  std::unique_ptr<MetaTag> special = MetaTag::makeSpecialTag(SPECIAL_SIZE, &size);
  u9_memory_stream b;
  if (!special->toBytes(b) || streamHex(b) != "03010002e8030000") return "special Size tag";
  b.seek(0);
  // A tag read back from bytes carries its special id again, and displayName() gives the readable
  // name "Size" for it.
  std::unique_ptr<MetaTag> back = MetaTag::tagFromBytes(b);
  if (!back || back->specialId() != SPECIAL_SIZE || strcmp(back->displayName(), "Size") != 0)
    return "special tag read back";
  std::unique_ptr<MetaTag> artist = MetaTag::makeTag(TAG_STRING, "Artist", "abc");
  u9_memory_stream c;
  if (!artist->toBytes(c) || streamHex(c) != "0206004172746973740300616263") return "string tag";
  return "";
}

std::string checkMeta() {
  Meta meta;
  meta.setOrAddSpecial(SPECIAL_NAME, "name");
  uint32_t size = 1000;
  meta.setOrAddSpecial(SPECIAL_SIZE, &size);
  meta.setOrAddTag("New Tag", "tagValue", TAG_STRING);
  uint32_t v2000 = 2000;
  meta.setOrAddTag("New Tag2", &v2000, TAG_INT);
  // Special tags are looked up by the name MetaTag::wireName() gives them.
  if (meta.tagCount() != 4 || meta.getInt("New Tag2") != 2000 ||
      meta.getInt(MetaTag::wireName(SPECIAL_SIZE)) != 1000)
    return "four tags";
  // Setting a special or named tag that already exists changes its value in place, so the count
  // stays at 4.
  meta.setOrAddSpecial(SPECIAL_NAME, "newName");
  uint32_t v3000 = 3000;
  meta.setTag("New Tag2", &v3000);
  if (meta.tagCount() != 4 || meta.getInt("New Tag2") != 3000) return "changing values adds no tag";
  if (meta.addTag("New Tag", TAG_STRING)) return "addTag of an existing name";
  meta.setOrAddTag("Blue", "BlueVal", TAG_STRING);
  if (meta.tagCount() != 5) return "fifth tag";

  u9_memory_stream s;
  if (!meta.toDisk(s)) return "writing a tag list";
  s.seek(0);
  Meta back;
  // The written list must load into a fresh Meta with all five tags and the changed value 3000.
  if (!back.fromDisk(s) || back.tagCount() != 5 || back.getInt("New Tag2") != 3000) return "tag list round trip";
  char name[64];
  // The name must read back as the value set last ("newName"), not the first one.
  back.getString(MetaTag::wireName(SPECIAL_NAME), name, sizeof name);
  if (strcmp(name, "newName") != 0) return "name read back";

  MetaList empty;
  u9_memory_stream e;
  empty.toDisk(e);
  if (streamHex(e) != "0e00000000") return "empty list on disk";
  // Only the first byte differs from the empty list's own bytes, so the refusal rests on that byte
  // alone.
  const uint8_t bad[] = {0x0F, 0, 0, 0, 0};
  u9_memory_stream badStream;
  badStream.write(bad, sizeof bad);
  badStream.seek(0);
  return expect(!empty.fromDisk(badStream), "a list without 0x0E must not load");
}

}  // namespace

int runSelfTests(MessageSink& sink) {
  struct Entry {
    const char* name;
    Check check;
  };
  const Entry entries[] = {
      {"strtok", checkStrtok},       {"stristr", checkStristr},   {"BoolArray", checkBoolArray},
      {"grow array", checkGrowArray}, {"parse_size", checkParseSize}, {"streams", checkStreams},
      {"MD4", checkMd4},             {"tags", checkTags},         {"tag lists", checkMeta},
  };
  int failed = 0;
  int total = 0;
  for (const Entry& e : entries) {
    ++total;
    std::string problem;
    // Only u9_err is caught. Such a failure is reported and the remaining checks still run; any
    // other exception leaves runSelfTests().
    try {
      problem = e.check();
    } catch (const u9_err& err) {
      problem = std::string("library error: ") + err.what();
    }
    if (problem.empty()) {
      sink.print("Self-test %s: ok", e.name);
    } else {
      ++failed;
      sink.print("Self-test %s: FAILED (%s)", e.name, problem.c_str());
    }
  }
  // For example, with one failed check the line reads "8 of 9 checks passed." and 1 is returned.
  sink.print("Self-tests: %d of %d checks passed.", total - failed, total);
  return failed;
}
