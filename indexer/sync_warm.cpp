// State kept between sync passes: what may be kept, and when it may be used.
#include "indexer/sync_warm.h"

#include <sys/stat.h>

// The path together with the device and inode identify the file the handle was opened on. `taken`
// counts passes that reused the kept state.
struct IdxSyncWarm {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    IndexDbPtr db;
    int64_t activation = 0;
    Registry* reg = nullptr;
    Oracle* oracle = nullptr;
    std::unique_ptr<EpochMirror, void (*)(EpochMirror*)> epochs{nullptr, &idx_epoch_mirror_free};
    int64_t taken = 0;
};

namespace {

// This frees the registry, oracle and mirror but leaves the database handle and path. Nulling the
// pointers prevents a second free on a later drop.
void drop_state(IdxSyncWarm* w) {
    if (w->reg) sm_free(w->reg);
    w->reg = nullptr;
    if (w->oracle) oracle_free(w->oracle);
    w->oracle = nullptr;
    w->epochs.reset();
}

bool file_id(const std::string& path, dev_t* dev, ino_t* ino) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// Sync and projection both at the registry's height.
bool index_at(IndexDb* db, const Registry* reg) {
    int64_t h = 0;
    // Both the sync cursor and the last projection must equal the registry's height; a failed
    // cursor load also means no match.
    return idx_db_load_sync(db, &h, nullptr) && h == reg->height &&
           idx_db_projected_height(db) == reg->height;
}

}  // namespace

IdxSyncWarm* idx_sync_warm_new() { return new IdxSyncWarm(); }

void idx_sync_warm_free(IdxSyncWarm* w) {
    if (!w) return;
    idx_sync_warm_drop(w);
    delete w;
}

void idx_sync_warm_drop(IdxSyncWarm* w) {
    if (!w) return;
    drop_state(w);
    // Clearing the path makes a later take_db fail on the path test even if a handle were present.
    idx_db_close(w->db);
    w->path.clear();
}

int64_t idx_sync_warm_taken(const IdxSyncWarm* w) { return w ? w->taken : 0; }

IndexDbPtr idx_sync_warm_take_db(IdxSyncWarm* w, const std::string& path) {
    if (!w || !w->db) return nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    // A file renamed into place (a swap) is another database, whatever its
    // path says.
    if (w->path != path || !file_id(path, &dev, &ino) || dev != w->dev || ino != w->ino) {
        idx_sync_warm_drop(w);
        return nullptr;
    }
    // The handle moves out, leaving w->db empty until idx_sync_warm_keep hands one back. A
    // mismatch instead closes the kept handle and drops everything.
    return std::move(w->db);
}

int idx_sync_warm_take_state(IdxSyncWarm* w, IndexDb* db, int64_t activation, Registry** reg,
                             Oracle** oracle,
                             std::unique_ptr<EpochMirror, void (*)(EpochMirror*)>* epochs) {
    // Any mismatch frees the kept registry, oracle and mirror. On success, ownership passes to the
    // caller and the fields are nulled so the caller alone frees them.
    if (!w || !w->reg || !w->oracle || w->activation != activation || !db ||
        !index_at(db, w->reg)) {
        if (w) drop_state(w);
        return 0;
    }
    *reg = w->reg;
    *oracle = w->oracle;
    *epochs = std::move(w->epochs);
    w->reg = nullptr;
    w->oracle = nullptr;
    w->taken++;
    return 1;
}

void idx_sync_warm_keep(IdxSyncWarm* w, bool clean, const std::string& path,
                        int64_t activation, IndexDbPtr* db, Registry** reg, Oracle** oracle,
                        std::unique_ptr<EpochMirror, void (*)(EpochMirror*)>* epochs) {
    if (!w) return;
    // Whatever was kept before is released first. On an early return nothing is kept, and the
    // caller still owns its handle, registry and oracle.
    idx_sync_warm_drop(w);
    IndexDb* d = db->get();
    // autocommit() being false means a transaction is still open, so nothing is kept.
    if (!clean || !d || !d->conn || !d->conn.autocommit() || !*reg || !*oracle ||
        !index_at(d, *reg) || !file_id(path, &w->dev, &w->ino))
        return;
    w->path = path;
    w->db = std::move(*db);
    w->activation = activation;
    w->reg = *reg;
    w->oracle = *oracle;
    w->epochs = std::move(*epochs);
    *reg = nullptr;
    *oracle = nullptr;
}
