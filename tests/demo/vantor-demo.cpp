// vantor-demo: the offline demo network of `make demo`, printed step by
// step. Usage: vantor-demo <build-dir> <output-dir>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/demo_net.h"
#include "support/process.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;
extern "C" void on_signal(int) { g_interrupted = 1; }

// DemoNet reports progress through this function. A newline is added only when the text lacks one,
// and each call flushes, so every line shows at once even when stdout is a pipe.
void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The heading is bold through ANSI escapes and has a blank line before it.
void heading(const char* text) { std::printf("\n\033[1m== %s\033[0m\n", text); }

// This returns 1 so a caller can end a step with return fail(...).
int fail(const std::string& why) {
    std::fprintf(stderr, "\nvantor-demo: %s\n", why.c_str());
    return 1;
}

// The exit code is 2 on bad usage and 1 on any failure. It is 0 only when steps 5 to 7 found
// nothing wrong and both screenshot commands exited with status 0.
int run_demo(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vantor-demo <build-dir> <output-dir>\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "vantor-demo: the demo must run as root: its web servers live in network namespaces\n"
                     "(the gateway refuses loopback and private origins), and only root can make those.\n"
                     "Run: sudo make demo\n");
        return 1;
    }
    // A missing tool stops the demo here, before any scratch directory, process or namespace
    // exists.
    for (const char* tool : {"dig", "curl", "nginx", "chromium", "certutil", "ip"})
        if (find_program(tool).empty())
            return fail(std::string(tool) + " is not installed; run scripts/install-deps");
    // Interrupting the demo still stops everything it started: the signal
    // only marks it, and the steps below return through the destructors.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // With SIGPIPE ignored, writing to a closed pipe gives an error return instead of killing the
    // process, so the destructors still get to run.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string bin = argv[1], out = argv[2];
    std::filesystem::create_directories(out);
    // The scratch directory is declared before net, so net's destructor runs first and stops its
    // processes before the directory goes away.
    ScratchDir work("vantor_demo");
    if (work.path.empty()) return fail("cannot make a scratch directory");
    DemoNet net(bin, work.path, out, print);
    std::string skip;
    // A step passes only with an empty error and no signal. When the error is empty but a signal
    // came, the failure reads "interrupted".
    auto check = [&](const std::string& e) { return e.empty() && !g_interrupted; };

    heading("1. A chain of our own");
    std::string e = net.make_chain();
    if (!check(e)) return fail(e.empty() ? "interrupted" : e);

    heading("2. Web servers");
    // A non-empty skip message fails the demo even if start_origins returned no error.
    e = net.start_origins(&skip);
    if (!skip.empty()) return fail(skip);
    if (!check(e)) return fail(e.empty() ? "interrupted" : e);

    heading("3. Three nodes follow the chain and form a mesh");
    e = net.start_nodes();
    if (!check(e)) return fail(e.empty() ? "interrupted" : e);

    heading("4. Owners publish records; the mesh carries them");
    e = net.publish();
    if (!check(e)) return fail(e.empty() ? "interrupted" : e);

    // Steps 5 to 7 run to the end whatever they show; what was wrong fails
    // the demo afterwards.
    std::string wrong;
    heading("5. dig at every node");
    // Each check returns text, and empty text means the step showed what it should. A signal still
    // ends the demo at once.
    wrong += net.check_digs(net.dig_everywhere());
    if (g_interrupted) return fail("interrupted");

    heading("6. The JSON interface in passthrough mode");
    wrong += net.check_json(net.json_interface());
    if (g_interrupted) return fail("interrupted");

    heading("7. A key that does not match its pin");
    wrong += net.check_refusal(net.refusal_through_front_door());
    if (g_interrupted) return fail("interrupted");

    heading("8. The browser: vantor --headless --screenshot through the PAC front door");
    const std::string shop = out + "/shop.png", refusal = out + "/refusal.png";
    // Both results are kept, and the second screenshot runs even if the first one failed.
    const DemoCommand a = net.screenshot("https://shop.tobr/", shop, nullptr);
    if (g_interrupted) return fail("interrupted");
    const DemoCommand b = net.screenshot("https://bad.shop.tobr/", refusal, nullptr);

    heading("Done");
    std::printf("Screenshots: %s (the site), %s (the refusal page).\n", shop.c_str(), refusal.c_str());
    std::printf("Every process and namespace the demo started is being stopped now.\n");
    // A wrong result in steps 5 to 7 decides the failure before the screenshot statuses are looked
    // at.
    if (!wrong.empty()) return fail("steps 5 to 7 did not show what they should:\n" + wrong);
    return a.status == 0 && b.status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // run_demo has returned, so DemoNet has been destroyed and every child has ended. Sanitizer
    // reports from those children turn even a successful run into exit code 1.
    const int rc = run_demo(argc, argv);
    // The nodes' standard error (and the launcher's node log), scanned as
    // each process went: every process has ended here.
    if (child_sanitizer_reports() > 0)
        return fail(std::to_string(child_sanitizer_reports()) + " sanitizer report(s) from the processes it ran");
    return rc;
}
