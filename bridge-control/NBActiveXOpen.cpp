// The scheme handler of "lodra-game:" addresses: hands the request of its
// one argument to the main client through the bridge library. A browser
// does not say which page opened the address, so the call carries no page
// URL and the client takes only the game's id from it.
#include <cstdio>
#include <string>

#include "uRZActiveX.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s lodra-game:<request>\n", argv[0]);
        return 2;
    }
    const std::string request = BridgeRequestOfAddress(argv[1]);
    if (request.empty()) return 2;
    int32_t ret = 0;
    return NBActiveX_DoGameCall(0, request.c_str(), &ret, nullptr) == NBX_S_OK ? 0 : 1;
}
