// The browser bridge: the automation object a page of the maker's web site
// hands a game request to (a JSON text), which passes it to the running main
// client as copied-data code 701, starting the client first when it is not
// running. On this system no browser hosts such objects, so the library
// offers the object's interface as a C API; the scheme handler NBActiveXOpen
// ("lodra-game:" plus the URL-encoded JSON) is its caller, registered as the
// user's handler of x-scheme-handler/lodra-game by DllRegisterServer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <functional>
#include <string>
extern "C" {
#endif

#define NBACTIVEX_API __attribute__((visibility("default")))

// Results, with the values the automation interfaces give them.
#define NBX_S_OK 0
#define NBX_E_NOTIMPL ((int32_t)0x80004001)
#define NBX_E_NOINTERFACE ((int32_t)0x80004002)
#define NBX_E_POINTER ((int32_t)0x80004003)
#define NBX_E_FAIL ((int32_t)0x80004005)

// The safety options the object supports: safe for untrusted callers (1)
// and for untrusted data (2).
#define NBX_SAFETY_OPTIONS 3u

// The interface names QueryInterface answers for ("IUnknown", "IDispatch",
// "ICoRZActiveX", "IObjectSafety", or their GUIDs in braces).
NBACTIVEX_API int32_t NBActiveX_QueryInterface(const char* Riid);

// Shows nothing and starts nothing: NBX_E_NOTIMPL.
NBACTIVEX_API int32_t NBActiveX_StartGame(int32_t GameID, const char* GameName);

// Hands Param1 (UTF-8 JSON) to the main client. CmdID is not used. RetVal
// (may be NULL) becomes 0. PageUrl is the address of the page that made the
// call, or NULL when the caller cannot know it (the scheme handler); given,
// the call acts only when the URL is http or https and its host equals the
// web host setting exactly. Waits up to 25 x 200 ms for a client it started.
// Always NBX_S_OK.
NBACTIVEX_API int32_t NBActiveX_DoGameCall(int32_t CmdID, const char* Param1, int32_t* RetVal, const char* PageUrl);

NBACTIVEX_API int32_t NBActiveX_GetInterfaceSafetyOptions(const char* Riid, uint32_t* SupportedOptions,
                                                           uint32_t* EnabledOptions);
NBACTIVEX_API int32_t NBActiveX_SetInterfaceSafetyOptions(const char* Riid, uint32_t OptionSetMask,
                                                           uint32_t EnabledOptions);

// Writes the handler's desktop entry ($XDG_DATA_HOME/applications) and makes
// it the user's handler of the scheme ($XDG_CONFIG_HOME/mimeapps.list), for
// the handler beside this library; the same again changes nothing. A
// registration of another program folder whose client ("Lodra") is still
// there and executable is left alone. Unregistration removes both entries.
// NBX_E_FAIL when a file cannot be written. The main client has it run at
// every start (NBActiveXOpen --register).
NBACTIVEX_API int32_t DllRegisterServer(void);
NBACTIVEX_API int32_t DllUnregisterServer(void);
NBACTIVEX_API int32_t DllCanUnloadNow(void);

#ifdef __cplusplus
}

// --- For the handler and the tests ------------------------------------------------

constexpr const char* BridgeScheme = "lodra-game";
constexpr const char* BridgeMimeType = "x-scheme-handler/lodra-game";
constexpr const char* BridgeDesktopFileName = "lodra-game-handler.desktop";
constexpr const char* BridgeHandlerProgram = "NBActiveXOpen";
constexpr uint32_t BridgeStartWaitMs = 200;
constexpr int BridgeStartWaitCount = 25;
constexpr uintptr_t BridgeGameCallCode = 701;

// The host of an http or https URL, lower case; empty for any other URL.
NBACTIVEX_API std::string BridgeUrlHost(const std::string& Url);
// The request text of a "lodra-game:" address (percent-decoded); empty when
// the address is not of the scheme.
NBACTIVEX_API std::string BridgeRequestOfAddress(const std::string& Address);
// The test build of the library (NBActiveX_test) takes the object root from
// this variable, as the test builds of the client and the player do; the
// shipped library reads none of this environment.
constexpr const char* BridgeTestObjectRootEnv = "LODRA_TEST_OBJECT_ROOT";
// Tests: how the call waits between its looks for the client's window (a
// real sleep by default), and the web host (the settings file by default).
NBACTIVEX_API void SetBridgeWaitForTesting(std::function<void(uint32_t Ms)> Wait);
NBACTIVEX_API void SetBridgeWebHostForTesting(const std::string* Host);
#endif
