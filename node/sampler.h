// The node's status, sampled once a second into a ring that covers the last
// hour, for the front door's status page and metrics. The main thread takes
// the samples (with or without --stdio), so every service is read the way
// the status line reads it; the front door's threads only ever copy what
// the ring holds, under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "node/status.h"
#include "tls/status_page.h"

class StatusSampler {
public:
    StatusSampler();
    StatusSampler(const StatusSampler&) = delete;
    StatusSampler& operator=(const StatusSampler&) = delete;

    // Names the coin and domain the pages show.
    void set_names(const char* coin, const char* tld);
    // Adds a sample; the oldest point goes once the ring is full.
    void record(const NodeSample& s);
    // The source the front door reads.
    const StatusSource* source() const { return &src_; }
    // As StatusSource::read.
    size_t read(NodeSample* latest, StatusPoint* points, size_t max) const;
    size_t size() const;

private:
    mutable std::mutex mu_;
    NodeSample latest_{};
    std::vector<StatusPoint> ring_;
    size_t head_ = 0;    // next slot to write
    size_t count_ = 0;
    StatusSource src_;
};

// The status fields of one cycle's readings.
void node_sample_from(const StatusInputs& in, const NsSyncResult& ns, int64_t k, NodeSample* out);
// Memory, descriptors and CPU time of this process.
void node_sample_process(NodeSample* out);
// A number or string value of "key" in a flat JSON fragment (0 or "" when
// absent).
int64_t node_json_int(const std::string& json, const char* key);
std::string node_json_str(const std::string& json, const char* key);
