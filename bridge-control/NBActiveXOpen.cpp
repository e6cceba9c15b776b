// The scheme handler of "lodra-game:" addresses: hands the request of its
// one argument to the main client through the bridge library. With
// "--register" or "--unregister" it runs the library's registration entries. A browser
// does not say which page opened the address, so the call carries no page
// URL and the client takes only the game's id from it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "uRZActiveX.h"

#ifdef LODRA_TEST_HOOKS
// The test build of the handler: with TestWaitRecordEnv naming a file, the
// waits for a starting client are written there (one line of milliseconds
// each) instead of slept, the fake clock of the tests. The shipped handler
// reads none of this environment.
constexpr const char* TestWaitRecordEnv = "LODRA_TEST_BRIDGE_WAITS";
void RecordWaits() {
    const char* file = std::getenv(TestWaitRecordEnv);
    if (!file || !*file) return;
    SetBridgeWaitForTesting([File = std::string(file)](uint32_t Ms) {
        std::ofstream(File, std::ios::app | std::ios::binary) << Ms << '\n';
    });
}
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s lodra-game:<request> | --register | --unregister\n", argv[0]);
        return 2;
    }
    // The registration tool's part: the library's own entries, for the
    // handler beside it (the main client runs this at every start).
    const std::string argument = argv[1];
    if (argument == "--register") return DllRegisterServer() == NBX_S_OK ? 0 : 1;
    if (argument == "--unregister") return DllUnregisterServer() == NBX_S_OK ? 0 : 1;
#ifdef LODRA_TEST_HOOKS
    RecordWaits();
#endif
    const std::string request = BridgeRequestOfAddress(argv[1]);
    if (request.empty()) return 2;
    int32_t ret = 0;
    return NBActiveX_DoGameCall(0, request.c_str(), &ret, nullptr) == NBX_S_OK ? 0 : 1;
}
