// The library's built-in self-tests, run by the `test` command: each check compares a
// foundation or format operation with expectations fixed by the formats themselves (token
// splitting, case-free search, bit arrays, growing arrays, sizes with units, byte
// streams, MD4 test vectors of RFC 1320, tag and tag-list bytes). Reports go to the given
// sink, one line per check and a closing count.
#pragma once

class MessageSink;

// Returns the number of checks that failed.
int runSelfTests(MessageSink& sink);
