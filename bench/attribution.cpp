// Signature attribution of a key-hash input against a bare libsecp256k1
// verification of the same signature over the same digest (signature and
// key parsed once, outside the loop). Attribution also parses the
// transaction, builds and hashes the signature-hash preimage, parses the key
// and hashes it to the owner, so the ratio shows what that costs on top of
// the curve arithmetic.
#include <benchmark/benchmark.h>

#include "bench/bench_verdict.h"
#include <secp256k1.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chain/codec.h"
#include "registry/attribution.h"
#include "support/forge.h"

namespace {

struct Fixture {
    ForgeBytes tx;
    uint8_t digest[32];
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey key;

    Fixture() {
        const ForgeKey k = forge_key(1);
        ForgeTx t;
        t.spend_key(k).pay_key(k.hash, 100000).carrier(forge_renewname("bench"));
        tx = t.build();
        const Hash256 d = forge_sighash(t, 0, forge_p2pkh_script(k.hash));
        std::memcpy(digest, d.data(), 32);
        // Signature and key straight out of the input's signature script.
        ParsedTx p;
        uint8_t r[32], s[32], rs[64];
        bool ok = idx_tx_parse(tx.data(), tx.size(), &p) == 1;
        const uint8_t* sc = ok ? p.inputs[0].script : nullptr;
        ok = ok && der_parse(sc + 1, sc[0], r, s) == 1;
        std::memcpy(rs, r, 32);
        std::memcpy(rs + 32, s, 32);
        ok = ok && secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, rs) == 1;
        ok = ok && secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, k.pub.data(),
                                             k.pub.size()) == 1;
        if (!ok) {
            std::fprintf(stderr, "bench_attribution: forged input does not parse\n");
            std::abort();
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_IdxAttribute(benchmark::State& state) {
    const Fixture& f = fixture();
    Hash160 owner;
    uint8_t type = 0;
    for (auto _ : state) {
        int rc = idx_attribute(f.tx.data(), f.tx.size(), 0, &owner, &type);
        if (rc != ATTR_OK) state.SkipWithError("attribution failed");
        benchmark::DoNotOptimize(owner);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdxAttribute)->MinTime(2.0);

void BM_BareEcdsaVerify(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        int ok = secp256k1_ecdsa_verify(secp256k1_context_static, &f.sig, f.digest, &f.key);
        if (ok != 1) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEcdsaVerify)->MinTime(2.0);

class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && !r.error_occurred) rate[r.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    bench_run(&reporter);
    const double attr = reporter.rate["BM_IdxAttribute"];
    const double bare = reporter.rate["BM_BareEcdsaVerify"];
    if (!bench_failed() && !(attr > 0 && bare > 0)) bench_fail("attribution: no rate measured");
    if (!bench_failed()) {
        std::printf("attribution: idx_attribute (key-hash input) %.0f verifications/s, bare secp256k1_ecdsa_verify %.0f/s, ratio %.3f (target >= 0.80)\n",
                    attr, bare, attr / bare);
    }
    benchmark::Shutdown();
    return bench_exit();
}
