// What a snapshot may carry into the node. A snapshot's state.db comes from
// whoever publishes it; its pin proves only that it is the file the
// publisher meant, and the MANIFEST check covers only the registry. So
// before a copy becomes the live index it is opened with SQLite's defences
// against hostile files, checked for integrity, held to the node's own
// schema (no triggers, views or foreign objects), its stored blocks checked
// against their header hashes and merkle roots, and stripped of everything
// node-local or unproven: meta keys outside a short list, and the rollback
// checkpoints, which only a full sync of our own may provide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The meta keys a snapshot may carry: the sync position and the facts of
// the chain that the registry was folded with. Everything else in `meta`
// (node settings such as the checkpoint interval, the peer height, the
// wallet's marks) belongs to the node that wrote it.
bool vt_snap_meta_key_allowed(const char* key);

// Checks and cleans the copy at `path` in place. 1, or 0 with the reason.
int vt_snap_guard(const std::string& path, char* msg, size_t size);

// Tokens of an SQL schema statement (keywords and identifiers upper-cased,
// quotes dropped; punctuation and literals as written), for comparing a
// snapshot's schema text with the node's own. Exposed for the fuzz target.
bool vt_snap_sql_tokens(const std::string& sql, std::string* tokens_out, size_t max_tokens = 4096);

// Whether the rows that a full sync proves are the same in the live index
// and the verifier's, up to `height`: every block row, every raw block the
// verifier stored, every ownership epoch, and any rollback checkpoint both
// hold at one height. 1 when they agree; 0 with the first difference.
int vt_snap_tables_agree(const std::string& live, const std::string& verify, int64_t height, char* msg,
                         size_t size);

// Text from a snapshot or its server, fit for a log line and a terminal:
// printable ASCII stays, every other byte (and the backslash) becomes \xNN.
std::string vt_printable(std::string_view text);
