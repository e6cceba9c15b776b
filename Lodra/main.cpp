#include <cstdio>

int main() {
    std::fputs("Lodra: the main client is not there yet; this build holds the runtime library and its tests.\n",
               stderr);
    return 0;
}
