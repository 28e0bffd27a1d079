// Read-only consistency check of an index database and, optionally, of the
// chain-port server's store beside it. Reports what a crash, an interrupted
// rollback or an older version could have left behind.
#pragma once

#include <cstdint>
#include <cstdio>

struct IdxCheckResult {
    int errors = 0;
    int warnings = 0;
    int64_t orphan_rows = 0;  // rows counted by the orphan checks
    int bad_names = 0;        // name rows with at least one error
    int64_t cursor = -1;      // sync cursor height, -1 without one
    int64_t proj = -1;        // projection height, -1 without one
};

// Runs every check; writes the report to `out` when given (nothing is
// printed otherwise) and fills `res` when given. Returns the error count.
// Neither database is changed.
int idx_db_check(const char* db_path, const char* serve_path, FILE* out, IdxCheckResult* res);
