// Whether a benchmark program's measured runs did their work. A run that did
// not (an error, a refused operation, a wrong answer, a child that failed) is
// a failure: the program says why on standard error, prints no ratio and
// exits non-zero, so a figure is only ever shown for work done correctly.
//
//   int main(int argc, char** argv) {
//       benchmark::Initialize(&argc, argv);
//       bench_run();                       // runs that end in SkipWithError fail
//       if (!bench_failed()) print_ratios();
//       benchmark::Shutdown();
//       return bench_exit();
//   }
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

inline std::vector<std::string>& bench_failures() {
    static std::vector<std::string> f;
    return f;
}

// Records a failure and says so at once.
inline void bench_fail(const std::string& why) {
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    bench_failures().push_back(why);
}

inline bool bench_failed() { return !bench_failures().empty(); }

// The figures of a run, held until every part of it has run: a run that
// fails later shows no ratio from an earlier part.
inline std::string& bench_figures() {
    static std::string f;
    return f;
}
inline void bench_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void bench_say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) bench_figures().append(buf, std::min(size_t(n), sizeof buf - 1));
}

// Passes everything to the reporter that displays it and records every run
// that ended with an error as a failure.
class BenchCheckingReporter : public benchmark::BenchmarkReporter {
public:
    explicit BenchCheckingReporter(benchmark::BenchmarkReporter* display) : display_(display) {}
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.error_occurred) bench_fail(r.benchmark_name() + ": " + r.error_message);
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }

private:
    benchmark::BenchmarkReporter* display_;
};

// Runs the registered benchmarks, shown by `display` (the console when
// null); a run that ended with an error is a failure.
inline void bench_run(benchmark::BenchmarkReporter* display = nullptr) {
    benchmark::ConsoleReporter console;
    BenchCheckingReporter checking(display ? display : &console);
    benchmark::RunSpecifiedBenchmarks(&checking);
}

// Lists the failures, or prints the figures held by bench_say when there
// are none; the program's exit status.
inline int bench_exit() {
    if (!bench_failed()) {
        std::fputs(bench_figures().c_str(), stdout);
        bench_figures().clear();
        return 0;
    }
    std::fprintf(stderr, "benchmark failed (%zu), no ratio is given:\n", bench_failures().size());
    for (const std::string& f : bench_failures()) std::fprintf(stderr, "  %s\n", f.c_str());
    return 1;
}

// Exit status of a benchmark that could not run (the convention of test
// drivers for a skip); `make bench` lists such programs as skipped.
constexpr int kBenchSkipped = 77;

// A benchmark that cannot run on this machine (a reference program missing,
// no network namespaces) says so and exits kBenchSkipped; with
// VANTOR_REQUIRE_ALL=1 that is a failure instead, as it is for the tests. The
// program's exit status.
inline int bench_skip(const std::string& why) {
    const char* v = std::getenv("VANTOR_REQUIRE_ALL");
    if (v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0) {
        bench_fail("cannot run (VANTOR_REQUIRE_ALL=1): " + why);
        return bench_exit();
    }
    std::printf("skipped: %s\n", why.c_str());
    return kBenchSkipped;
}
