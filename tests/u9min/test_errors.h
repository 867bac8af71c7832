// Runs a statement and reports the library error it raised ("" when none), so that a
// test can compare the exact message.
#pragma once

#include <string>

#include "u9min/threads/error.h"

template <typename F>
std::string error_of(F&& statement) {
  try {
    statement();
  } catch (const u9_err& error) {
    return error.what();
  }
  return "";
}
