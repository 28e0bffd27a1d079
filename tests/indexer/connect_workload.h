// Random but reproducible chains of real name operations for the block
// connection tests, the fold tool's crash test and the connection benchmark.
//
// The generator folds every block it makes into its own registry (through
// connect_block without a database) and picks the next operations from that
// state, so most of them take effect: claims after commits, renewals,
// transfers, releases, listings with reservations and settlements, offers
// with payments, trades, plus wallet payments to and spends from a watched
// key. Block spacing varies so that leases lapse and commitments expire
// within a few hundred blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "indexer/connect.h"
#include "indexer/index_db.h"
#include "registry/digest.h"
#include "registry/registry.h"
#include "support/forge.h"

struct WorkloadOpts {
    uint64_t seed = 1;
    int keys = 6;            // actors forge_key(1..keys)
    int ops_per_block = 4;   // average name operations per block
    int64_t activation = 0;
    bool group_by_actor = false;  // one transaction per actor and block
    bool vary_spacing = true;     // long gaps now and then (lapses)
    bool wallet = true;           // payments to / spends from the watched key
    int64_t max_claim_amount = 4;  // koinu; at rate 1 one koinu buys 28 days
};

// The key whose outputs the wallet side watches.
inline ForgeKey workload_watch_key() { return forge_key(100); }

class Workload {
public:
    Workload(const WorkloadOpts& o, ForgeChain chain) : o_(o), chain_(std::move(chain)), rng_(o.seed) {
        for (int i = 1; i <= o_.keys; i++) {
            keys_.push_back(forge_key(i));
            key_of_[keys_.back().hash] = i - 1;
        }
        watch_ = workload_watch_key();
        reg_ = sm_new(o_.activation);
        std::memcpy(reg_->magic, "OB", 2);
        oracle_ = oracle_new();
        idx_connect_init(&ctx_, reg_, nullptr, oracle_, nullptr);
    }
    explicit Workload(const WorkloadOpts& o) : Workload(o, ForgeChain::regtest()) {}
    ~Workload() {
        sm_free(reg_);
        oracle_free(oracle_);
    }
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    // A generator that continues after `prefix` (blocks from the regtest
    // start, height 1 on): it folds them first, then goes its own way.
    static std::unique_ptr<Workload> fork(const WorkloadOpts& o,
                                          const std::vector<ForgeBytes>& prefix) {
        ForgeChain base = ForgeChain::regtest();
        if (!prefix.empty()) {
            const ForgeBytes& last = prefix.back();
            uint32_t t;
            std::memcpy(&t, last.data() + 68, 4);
            base = ForgeChain(forge_block_hash(last), static_cast<int64_t>(prefix.size()), t);
        }
        auto w = std::make_unique<Workload>(o, base);
        for (size_t i = 0; i < prefix.size(); i++)
            connect_block(&w->ctx_, static_cast<int64_t>(i + 1), prefix[i].data(), prefix[i].size());
        // Make the first block of the branch differ from any sibling.
        w->chain_.spacing += 1;
        w->first_ = true;
        return w;
    }

    // Blocks made by this generator (for a fork: the branch only).
    int64_t height() const { return chain_.height; }
    const Registry* registry() const { return reg_; }
    const std::vector<ForgeBytes>& blocks() const { return chain_.blocks; }
    int64_t ops() const { return ops_; }

    // Makes the next block, folds it, and returns its bytes.
    const ForgeBytes& next() {
        if (first_) {
            first_ = false;
        } else {
            chain_.spacing = 3600;
            if (o_.vary_spacing && pick(10) < 3) chain_.spacing = 3 * 86400;
        }
        const int64_t h = chain_.height + 1;
        int64_t now = 0, rate = 1;
        oracle_for_height(oracle_, h, &now, &rate);
        txs_.clear();
        pending_.clear();

        // Claims for the commitments of the previous block.
        std::vector<Commit> due;
        due.swap(commits_);
        for (const Commit& c : due)
            if (pick(10) < 9) add(c.key, forge_claim(c.secret, c.name), 1 + pick(o_.max_claim_amount));

        const int n = static_cast<int>(pick(2 * o_.ops_per_block + 1));
        for (int i = 0; i < n; i++) one_op(h, now);
        flush();
        const ForgeBytes& b = chain_.add_block(txs_);
        if (!connect_block(&ctx_, h, b.data(), b.size())) std::abort();
        for (auto& w : new_watch_) watch_outs_.push_back(w);
        new_watch_.clear();
        return b;
    }

private:
    struct Commit {
        int key;
        Hash256 secret;
        std::string name;
    };
    struct Op {
        int key;
        ForgeBytes payload;
        int64_t amount;
        std::vector<std::pair<Hash160, int64_t>> pays;
    };

    uint64_t pick(uint64_t n) { return n ? rng_() % n : 0; }

    void add(int key, ForgeBytes payload, int64_t amount,
             std::vector<std::pair<Hash160, int64_t>> pays = {}) {
        pending_.push_back(Op{key, std::move(payload), amount, std::move(pays)});
        ops_++;
    }

    ForgeTx base_tx() {
        ForgeTx t;
        t.salt = ++salt_;
        return t;
    }

    void flush() {
        std::map<int, std::vector<const Op*>> by_key;
        for (const Op& op : pending_) {
            if (o_.group_by_actor) {
                by_key[op.key].push_back(&op);
                continue;
            }
            ForgeTx t = base_tx();
            t.spend_key(keys_[op.key]).carrier(op.payload, op.amount);
            for (auto& p : op.pays) t.pay_key(p.first, p.second);
            txs_.push_back(std::move(t));
        }
        for (auto& [key, list] : by_key) {
            ForgeTx t = base_tx();
            t.spend_key(keys_[key]);
            for (const Op* op : list) {
                t.carrier(op->payload, op->amount);
                for (auto& p : op->pays) t.pay_key(p.first, p.second);
            }
            txs_.push_back(std::move(t));
        }
    }

    int owner_key(const Hash160& h) const {
        auto it = key_of_.find(h);
        return it == key_of_.end() ? -1 : it->second;
    }
    int other_key(int k) { return static_cast<int>((k + 1 + pick(keys_.size() - 1)) % keys_.size()); }

    const NameRow* random_row() {
        return reg_->n_names ? &reg_->names[pick(reg_->n_names)] : nullptr;
    }

    void one_op(int64_t h, int64_t now) {
        const uint64_t kind = pick(100);
        const NameRow* r = random_row();
        if (kind < 35 || !r) {  // commit for a fresh name
            Commit c;
            c.key = static_cast<int>(pick(keys_.size()));
            for (auto& b : c.secret) b = static_cast<uint8_t>(rng_());
            char buf[32];
            const int len = std::snprintf(buf, sizeof buf, "n%lld%s",
                                          static_cast<long long>(next_name_++),
                                          pick(3) == 0 ? "-x" : "");
            c.name = std::string(buf, static_cast<size_t>(len));
            add(c.key, forge_commit(forge_commitment(c.secret, c.name, keys_[c.key].hash)), 0);
            commits_.push_back(c);
            return;
        }
        const std::string name(r->name, r->name_len);
        const int owner = owner_key(r->st == OWNED ? r->owner : r->seller);
        if (owner < 0) return;
        if (kind < 45) {
            add(owner, forge_renewname(name), 1 + pick(3));
        } else if (kind < 50) {
            add(owner, forge_renew(static_cast<uint64_t>(h), forge_bitmap({int(pick(4)), int(pick(4))})), 2);
        } else if (kind < 56) {
            if (r->st == OWNED) add(owner, forge_transfername(keys_[other_key(owner)].hash, name), 0);
        } else if (kind < 59) {
            add(owner, forge_transfer(keys_[other_key(owner)].hash, static_cast<uint64_t>(h),
                                      forge_bitmap({int(pick(3))})), 0);
        } else if (kind < 63) {
            if (r->st == OWNED) add(owner, forge_releasename(name), 0);
        } else if (kind < 65) {
            add(owner, forge_release(static_cast<uint64_t>(h), forge_bitmap({int(pick(4))})), 0);
        } else if (kind < 75) {
            market(*r, owner, name, now);
        } else if (kind < 82) {
            trade(*r, owner, name);
        } else if (o_.wallet) {
            wallet();
        }
    }

    void market(const NameRow& r, int owner, const std::string& name, int64_t now) {
        const int buyer = other_key(owner);
        if (r.st == OWNED) {
            if (pick(2)) {
                add(owner, forge_sell(1000 + pick(5000), 0, name), 0);
            } else {
                add(owner, forge_sellto(500 + pick(500), keys_[buyer].hash, name), 0);
            }
        } else if (r.st == LISTED) {
            const int64_t dep = std::max<int64_t>(1, r.price * 50 / 10000);
            add(buyer, forge_reserve(name), dep, {{r.seller, dep}});
        } else if (r.st == RESERVED) {
            const int k = owner_key(r.buyer);
            if (k >= 0 && now + 1 < r.reserve_expiry)
                add(k, forge_settle(name), 0, {{r.seller, r.price - r.pay_leg - r.burn_leg}});
        } else if (r.st == OFFERED) {
            const int k = owner_key(r.buyer);
            if (k >= 0) add(k, forge_pay(name), 0, {{r.seller, r.price}});
        }
    }

    void trade(const NameRow& a, int ka, const std::string& name_a) {
        if (a.st != OWNED) return;
        const NameRow* b = random_row();
        if (!b || b->st != OWNED) return;
        const int kb = owner_key(b->owner);
        if (kb < 0 || kb == ka) return;
        ForgeTx t = base_tx();
        t.spend_key(keys_[ka]).spend_key(keys_[kb]);
        t.carrier(forge_trade(0, 1, name_a, std::string(b->name, b->name_len)));
        txs_.push_back(std::move(t));
        ops_++;
    }

    void wallet() {
        if (!watch_outs_.empty() && pick(2)) {
            const size_t i = pick(watch_outs_.size());
            ForgeTx t = base_tx();
            t.spend_key(watch_).prevout(watch_outs_[i].first, watch_outs_[i].second);
            t.pay_key(keys_[0].hash, 1000);
            watch_outs_.erase(watch_outs_.begin() + static_cast<long>(i));
            txs_.push_back(std::move(t));
            return;
        }
        ForgeTx t = base_tx();
        t.spend_key(keys_[pick(keys_.size())]).pay_key(watch_.hash, 5000 + pick(100)).pay_key(watch_.hash, 7);
        new_watch_.push_back({t.txid(), 0});
        new_watch_.push_back({t.txid(), 1});
        txs_.push_back(std::move(t));
    }

    WorkloadOpts o_;
    ForgeChain chain_;
    std::mt19937_64 rng_;
    std::vector<ForgeKey> keys_;
    std::map<Hash160, int> key_of_;
    ForgeKey watch_;
    Registry* reg_ = nullptr;
    Oracle* oracle_ = nullptr;
    ConnectCtx ctx_;
    std::vector<Commit> commits_;
    std::vector<Op> pending_;
    std::vector<ForgeTx> txs_;
    std::vector<std::pair<Hash256, uint32_t>> watch_outs_, new_watch_;
    uint64_t salt_ = 0;
    int64_t next_name_ = 0;
    int64_t ops_ = 0;
    bool first_ = false;
};

// Writes blocks to a file the fold tool reads: the height of the first block
// (8 bytes, little-endian), then per block its length (4 bytes) and bytes.
inline bool workload_write_file(const std::string& path, int64_t first_height,
                                const std::vector<ForgeBytes>& blocks) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint8_t h[8];
    for (int i = 0; i < 8; i++) h[i] = static_cast<uint8_t>(static_cast<uint64_t>(first_height) >> (8 * i));
    bool ok = std::fwrite(h, 1, 8, f) == 8;
    for (const ForgeBytes& b : blocks) {
        uint8_t n[4];
        for (int i = 0; i < 4; i++) n[i] = static_cast<uint8_t>(b.size() >> (8 * i));
        ok = ok && std::fwrite(n, 1, 4, f) == 4 && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    }
    return std::fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------------------
// Folding into an index database the way the sync driver does: connect each
// block, project every `every` blocks and after the last.

struct FoldState {
    IndexDbPtr db;
    Registry* reg = nullptr;
    Oracle* oracle = nullptr;
    ConnectCtx ctx;
    ~FoldState() {
        sm_free(reg);
        oracle_free(oracle);
    }
};

// Opens (creating) the database and loads the registry as the driver does.
inline std::unique_ptr<FoldState> fold_open(const std::string& path, int64_t activation,
                                            int64_t ckpt_every) {
    auto f = std::make_unique<FoldState>();
    f->db = idx_db_open(path);
    if (!f->db) return nullptr;
    IndexDb* db = f->db.get();
    // In-process folds never crash: skip the syncs that only matter then.
    db->conn.exec("PRAGMA synchronous=OFF");
    if (ckpt_every != 1000) idx_db_meta_set_ll(db, "rb_ckpt_every", ckpt_every);
    idx_db_set_activation(db, activation);
    f->reg = sm_new(activation);
    std::memcpy(f->reg->magic, "OB", 2);
    idx_db_watch_add(db, workload_watch_key().hash);
    f->oracle = oracle_new();
    idx_db_load_state(db, f->reg);
    idx_db_oracle_warm(db, f->oracle);
    int64_t h = 0;
    Hash256 tip{};
    if (idx_db_load_sync(db, &h, &tip)) f->reg->height = h;
    idx_connect_init(&f->ctx, f->reg, db, f->oracle, nullptr);
    return f;
}

// Connects blocks[i] at first_height + i; false on the first failure.
inline bool fold_blocks(FoldState* f, int64_t first_height, const std::vector<ForgeBytes>& blocks,
                        int every) {
    for (size_t i = 0; i < blocks.size(); i++) {
        const int64_t h = first_height + static_cast<int64_t>(i);
        if (!connect_block(&f->ctx, h, blocks[i].data(), blocks[i].size())) return false;
        if (every > 0 && h % every == 0 && !idx_db_project(f->db.get(), f->reg)) return false;
    }
    return idx_db_project(f->db.get(), f->reg) == 1;
}

// Every table the fold writes, in a canonical order, as text. rb_ckpt is
// left out (where checkpoints fall depends on when projections ran).
inline std::string dump_tables(IndexDb* db) {
    static const char* const kQueries[] = {
        "SELECT 'names',name,hex(owner),owner_type,lease_expiry,st,hex(seller),seller_type,price,"
        "offer_expiry,hex(buyer),burn_leg,pay_leg,reserve_expiry FROM names ORDER BY name",
        "SELECT 'commits',hex(commitment),commit_height,tx_index,commit_time FROM commits "
        "ORDER BY 2,3,4,5",
        "SELECT 'muts',hex(owner),height FROM muts ORDER BY 2",
        "SELECT 'epochs',name,start_height,hex(owner),owner_type FROM epochs ORDER BY 2,3",
        "SELECT 'blocks',height,hex(hash),time,coinbase,bytes,bits FROM blocks ORDER BY 2",
        "SELECT 'raw',height,hex(raw) FROM raw_blocks ORDER BY 2",
        "SELECT 'utxos',hex(txid),vout,hex(h160),value,height,spent_height FROM utxos ORDER BY 2,3",
        "SELECT 'meta',k,v FROM meta WHERE k IN ('height','tip','proj_height','epochs_from') "
        "ORDER BY 2",
    };
    std::string out;
    for (const char* q : kQueries) {
        SqlStmt st(idx_db_sqlite(db), q);
        if (!st) return "query failed: " + std::string(q);
        while (st.step() == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st.get()); c++) {
                if (c) out += '|';
                out += st.col_null(c) ? std::string("NULL") : std::string(st.col_text(c));
            }
            out += '\n';
        }
    }
    return out;
}

inline std::string registry_digest_hex(const Registry* r) {
    uint8_t d[32];
    sm_state_digest(r, d);
    char hex[65];
    sm_hex32(d, hex);
    return hex;
}
