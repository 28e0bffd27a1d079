// The zone store: the node's SQLite mirror of admitted zone operations.
// Per name it keeps the newest operation for each record key (deletes stay
// as tombstones), the newest clear, the owner the data belongs to, the
// floor below which anchors are refused and the byte total held, which
// never exceeds the per-name budget.
//
// sp_state_admit is the only way operations enter. A handle belongs to one
// thread; other threads open their own on the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dns/chain_view.h"

struct ZoneStore;

constexpr uint32_t ZONE_BUDGET = 8192;  // bytes held per name

// Results of sp_state_admit.
constexpr int SP_ADMITTED = 1;
constexpr int SP_REFUSED = 0;
constexpr int SP_HELD = -1;   // this exact operation is already held
constexpr int SP_AHEAD = -2;  // anchored above the local tip; may be retried later

// Called with a name when that name's held data changed and the change
// took effect (committed, or released inside a batch); with null when a
// batch ended without its commit taking effect (drop every cached view);
// with "" when the store closes.
using SpChangeHook = void (*)(void* user, const char* name);

// Opens (creating) the store; null with a message on standard error.
ZoneStore* sp_state_open(const char* path);
void sp_state_close(ZoneStore* s);
void sp_state_set_change_hook(ZoneStore* s, SpChangeHook hook, void* user);
// "PRAGMA data_version" of the connection, or -1.
int64_t sp_state_data_version(ZoneStore* s);
// A pair that changes whenever the store's contents may have changed:
// "PRAGMA data_version" (writes through other connections) and the changes
// made through this one. False when it cannot be read.
bool sp_state_stamp(ZoneStore* s, int64_t out[2]);

// A batch runs many admissions in one transaction, each in its own
// savepoint, so a refusal does not undo its neighbours.
bool sp_state_batch_begin(ZoneStore* s);
bool sp_state_batch_end(ZoneStore* s);

// Admits one operation. On refusal a message is written into `msg` (when
// msg_size >= 1; truncated to fit). Callers pass ZONE_BUDGET and
// ZONE_SCOPE_BIT.
int sp_state_admit(ZoneStore* s, const ChainView* view, uint32_t budget, uint64_t scope,
                   const uint8_t* op, size_t op_len, char* msg, size_t msg_size);

// Floor given to a name whose data is reset for a new owner.
uint32_t sp_state_epoch_floor(const ChainView* view, const char* name);

// ---- reading --------------------------------------------------------------

// Copy of the operation held for (name, key); false when none.
bool sp_state_get(ZoneStore* s, const char* name, const uint8_t* key, size_t key_len,
                  std::vector<uint8_t>* out);

// Rows in key order; returning false stops the walk. `op` is 1 put, 2 del.
using SpRowFn = bool (*)(void* user, const uint8_t* key, size_t key_len, int op,
                         uint32_t anchor, const uint8_t* blob, size_t blob_len);
// Number of rows for which the callback returned true.
int sp_state_iter(ZoneStore* s, const char* name, SpRowFn fn, void* user);

int64_t sp_state_sum(ZoneStore* s, const char* name);     // 0 when absent
uint32_t sp_state_floor(ZoneStore* s, const char* name);  // 0 when absent
bool sp_state_clear_get(ZoneStore* s, const char* name, std::vector<uint8_t>* out);
// The owner recorded for the name's held data (20 bytes).
bool sp_state_owner(ZoneStore* s, const char* name, uint8_t out[20]);
// The same with failures told apart: 1 with `out` filled, 0 when the store
// holds no row for the name, -1 when the owner cannot be read (a database
// error, or a stored owner that is not 20 bytes).
int sp_state_owner_read(ZoneStore* s, const char* name, uint8_t out[20]);

// Names in name order until the callback returns false; count visited.
using SpNameFn = bool (*)(void* user, const char* name);
int sp_state_names(ZoneStore* s, SpNameFn fn, void* user);
// Up to `limit` names after `cursor` (null = from the start); the name on
// which the callback returned false is counted.
int sp_state_names_after(ZoneStore* s, const char* cursor, int limit, SpNameFn fn, void* user);

// Forgets all of a name's rows and metadata, then calls the hook.
void sp_state_drop_name(ZoneStore* s, const char* name);
// Resets a name for a new owner as admission does when the name changed
// hands: rows and clear dropped, owner recorded, floor set from the view.
// False when the name is not held or the write fails.
bool sp_state_reset_owner(ZoneStore* s, const ChainView* view, const char* name, const uint8_t owner[20]);
