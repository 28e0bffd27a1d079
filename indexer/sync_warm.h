// The sync pass's side of the state kept between passes (see IdxSyncWarm in
// sync.h). Private to the indexer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "indexer/sync.h"

// The kept index handle when `w` holds one for the file now at `path`; null
// otherwise (whatever was kept is then dropped).
IndexDbPtr idx_sync_warm_take_db(IdxSyncWarm* w, const std::string& path);

// The kept registry, oracle and epoch mirror when they still describe `db`
// under `activation`: stored sync height and projection both at the
// registry's height. 1 and the three moved out, or 0 (all dropped).
int idx_sync_warm_take_state(IdxSyncWarm* w, IndexDb* db, int64_t activation, Registry** reg,
                             Oracle** oracle,
                             std::unique_ptr<EpochMirror, void (*)(EpochMirror*)>* epochs);

// At the end of a pass: keeps the handle and the state when `clean` and the
// index agrees with the registry (no open transaction, sync and projection
// at its height); the pointers are then emptied. Otherwise drops whatever
// was kept and leaves the pointers to the caller.
void idx_sync_warm_keep(IdxSyncWarm* w, bool clean, const std::string& path,
                        int64_t activation, IndexDbPtr* db, Registry** reg, Oracle** oracle,
                        std::unique_ptr<EpochMirror, void (*)(EpochMirror*)>* epochs);
