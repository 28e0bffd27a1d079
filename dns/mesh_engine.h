// The gossip engine: spreads zone operations between mesh peers so that
// every node converges on the same held operations for every name.
//
// Sending side: a name whose data changed is announced (per-name relay
// credits, five relay lanes ordered by how rarely the name changes, relay
// rings read by every peer at its own pace), every peer also receives
// periodic anti-entropy pages of all names, and requests are answered with
// everything held for the name. Receiving side: inventory entries whose
// digest differs from ours become pulls with up to four sources, asked at a
// measured pace with time-outs; answers are admitted under a per-peer
// signature budget, per-name and per-record admission credit, and a short
// holding area for operations anchored above our tip. Byte budgets per peer
// bound what a peer costs and what we send.
//
// One engine per process; every entry point runs on the mesh thread. The
// engine owns no sockets: the chain-port server seats peers, hands in
// messages and calls the tick, and the engine sends through the function it
// was given at seating. Clocks are injectable so tests run on fake time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/chain_view.h"
#include "dns/zone_store.h"
#include "serve/server.h"

struct MeshPeer;

constexpr int DNSNET_PEER_CAP = 64;
constexpr uint32_t DNSNET_CREDIT_BLOCKS = 10;
constexpr uint64_t DNSNET_LAZY_SVC = 0x1000000;

// Monotonic milliseconds and Unix seconds; null members use the system.
struct DnsnetClock {
    int64_t (*mono_ms)(void* user) = nullptr;
    int64_t (*wall_s)(void* user) = nullptr;
    void* user = nullptr;
};

// Mesh commands as the byte counters index them: any mesh command the
// engine does not handle is counted as "other".
enum DnsnetCmd { DNSNET_CMD_ZINV = 0, DNSNET_CMD_ZGET = 1, DNSNET_CMD_ZDAT = 2, DNSNET_CMD_OTHER = 3, DNSNET_CMDS = 4 };

// Every counter of the periodic report lines, plus the mesh's own.
struct DnsnetCounters {
    uint64_t ae_names, ann_coalesced, ann_open, ring_skip, pull_dedup, pull_timeout, pull_full,
        defer_name, defer_rec, get_shed, out_wait, ann_ovf, ann_ovf_drop, pull_ovf, pull_ovf_drop,
        bk_ovf, relay, relay_l[5], credit_wait, nr_evict, nr_evict_young, get_hi, get_hi_sent,
        inv_wait, drain_wait, zdat_ops, l5_skip, admit_calls, admit_new, admit_dup, batch,
        batch_fail, in_drop, useless, useful, lowprio, kick, peer_capped, lz_ae_skip;
    // Beyond the report: inventory entries not pulled because the same peer's
    // last answer for the same digest brought nothing new, names whose data
    // is held for a previous owner and was therefore not served or announced,
    // external store changes noticed, held operations and bad operations.
    uint64_t repull_skip, stale_hidden, store_external, held_ops, bad_ops, misbehave_reports;
    // Lazy mode: fetches started, waits for fetch tokens, asks sent, asks
    // timed out, answers discarded as forged, empty answers, answers older
    // than what the fetch settled on, fetches that succeeded or failed,
    // names evicted from the store, inventory entries and data ignored for
    // untracked names, requests turned into prefetches, lazy peers seated.
    uint64_t lz_fetch, lz_rate_wait, lz_ask, lz_timeout, lz_forged, lz_empty, lz_stale, lz_ok, lz_fail,
        lz_evict, lz_inv_skip, lz_dat_skip, lz_pull, lz_peer_up;
    // Mesh bytes on the wire (payload plus the 24-byte message header) by
    // command, summed over all peers: sent, and received (every message
    // handed in, including those the inbound budget then drops).
    uint64_t bytes_sent[DNSNET_CMDS], bytes_recv[DNSNET_CMDS];
    // Inventory entries for names the chain view says nobody owns (no pull),
    // pulls displaced because all their sources held more than their share,
    // answers to pulls that brought nothing the advertised digest promised,
    // and peers reported for empty answers.
    uint64_t inv_unowned, pull_displaced, pull_bogus, bogus_reports;
    // Signature verifications spent on peers' operations; operations whose
    // signer is not the owner now but chain-view lag explains (not
    // reported); operations not held because anchored too far above the tip
    // or because their name already has its share of the holding area.
    uint64_t verifies, lag_excused, hold_far, hold_name_full;
    // Seatings of an address seated within the last few minutes (no
    // anti-entropy page at once, an empty inventory budget).
    uint64_t reseat_quick;
};

// How a peer has answered the lazy cache's asks.
struct DnsnetLazyPeer {
    int asks_out;          // outstanding
    uint32_t good, timeouts, forged, stale, empty;
    int64_t penalty_until;  // monotonic ms; 0: none
    bool lazy;              // advertises the lazy service bit
};

void dnsnet_set_clock(const DnsnetClock* clock);
// Seed for the engine's random sources at the next dnsnet_init (0: the
// system entropy source). Tests and fuzzing use a fixed one.
void dnsnet_set_seed(uint64_t seed);

// Clears all state and binds the engine to the mesh thread's store and view
// (both must outlive the engine's use). False when the tables cannot be
// allocated.
bool dnsnet_init(ZoneStore* store, const ChainView* view, int lazy);
// Releases the tables; the engine is unusable until the next dnsnet_init.
void dnsnet_shutdown();

using DnsnetMisbehaveFn = void (*)(ConnSlot* conn, int score, const char* reason);
using DnsnetServicesFn = uint64_t (*)(ConnSlot* conn);
void dnsnet_set_misbehave(DnsnetMisbehaveFn fn);
void dnsnet_set_peer_services(DnsnetServicesFn fn);

// Seats a peer; null when 64 are live. The send function frames and queues
// a message (returns 0 when the connection could not take it and was
// dropped; the server then calls dnsnet_down from inside the send).
MeshPeer* dnsnet_up(ConnSlot* conn, ServeMeshSendFn send);
void dnsnet_down(MeshPeer* peer);
// A mesh message: command without its two-letter prefix ("zinv", ...).
void dnsnet_msg(MeshPeer* peer, const char* command, const uint8_t* payload, size_t len);
void dnsnet_tick();
// Tells peers that the name's data changed (subject to its relay credit).
void dnsnet_announce(const char* name);

// Walks the store once: names whose held data belongs to someone other
// than the chain's current owner are reset as admission would reset them.
// Returns how many were reset.
int dnsnet_reset_stale(ZoneStore* store, const ChainView* view);

// The periodic sweep: names held for a previous owner are reset, names no
// longer registered dropped, and the lazy cache forgets what either held
// (its byte total follows the store). Returns the names dropped; *reset,
// when given, gets the names reset.
int dnsnet_sweep(ZoneStore* store, const ChainView* view, int* reset);

const DnsnetCounters& dnsnet_counters();
// Engine height (the highest view tip seen).
uint32_t dnsnet_height();
// For tests: the number of pulls pending and whether one exists for a name.
int dnsnet_pull_count();
bool dnsnet_pull_pending(const char* name);
// For tests: the peer's connection as given at seating.
ConnSlot* dnsnet_peer_conn(const MeshPeer* peer);
bool dnsnet_peer_lowprio(const MeshPeer* peer);
// Unix second of the peer's last answer that stored something (0: none),
// and of its seating: what the server weighs when a seat must be freed.
int64_t dnsnet_peer_last_useful(const MeshPeer* peer);
int64_t dnsnet_peer_seated_at(const MeshPeer* peer);
void dnsnet_peer_lazy(const MeshPeer* peer, DnsnetLazyPeer* out);
// Lazy fetches in progress. For tests.
int dnsnet_lazy_active();
