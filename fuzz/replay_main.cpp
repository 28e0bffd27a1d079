// Runs a fuzz target over every file of the given directories (or files), so
// the test suite replays each target's corpus under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int run_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        return 1;
    }
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    return 0;
}

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int files = 0, bad = 0;
    // The empty input is always worth a run.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int i = 1; i < argc; i++) {
        fs::path p(argv[i]);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            int here = 0;
            for (const auto& e : fs::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) {
                    bad += run_file(e.path());
                    here++;
                }
            }
            // A corpus that lost its files would replay nothing and pass.
            if (here == 0) {
                std::fprintf(stderr, "replay: %s holds no inputs\n", p.c_str());
                bad++;
            }
            files += here;
        } else if (fs::exists(p, ec)) {
            bad += run_file(p);
            files++;
        } else {
            std::fprintf(stderr, "replay: %s does not exist\n", p.c_str());
            bad++;
        }
    }
    std::fprintf(stderr, "replay: %d inputs\n", files);
    return bad ? 1 : 0;
}
