#include <cstdio>
int main(int argc, char** argv) {
    std::fputs("vantor-node: --data is required (this process never uses ~/.orbalt)\n", stderr);
    return 2;
}
