/*
 * Checks base64Encode against the RFC 4648 vectors, which cover empty input and every padding
 * length, and against high bytes with an embedded zero that need an explicit-length string.
 */
#include "proxy/internal/base64.h"

#include <gtest/gtest.h>

TEST(Base64, EncodesTheRfc4648TestVectors) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(base64Encode(row.in), row.out);
  }
}

TEST(Base64, UsesTheStandardAlphabetForHighBytes) {
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\xfb\x00", 4)), "//77AA==");
  EXPECT_EQ(base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}
