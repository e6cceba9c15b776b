// The proxy the user set for this session, read where a Linux user sets it:
// the environment (all_proxy, http_proxy) and the desktop's proxy settings
// (GNOME's, read with gsettings). The application object gives what it finds
// to the network and to the network service before the service starts; the
// browser proxy of TNetwork::ReadIEProxy comes from the same sources. Parsing
// is pure (ParseProxyUrl, ParseSystemProxy, BrowserProxyText); only the
// Read functions look at the process and the desktop. No lock; every call
// stands alone.
//
// Kinds, which are the proxy kind byte of TProxySettings and the mode of
// the connectivity set-up:
//  1 SOCKS5: a socks5:// or socks5h:// URL (all_proxy/ALL_PROXY, or
//    http_proxy when it names one), with the user and password it carries;
//    else the desktop's SOCKS host and port.
//  2 the user's HTTP proxy, with the credentials it carries: http_proxy/
//    HTTP_PROXY, else an http:// (or scheme-less) all_proxy; also the
//    desktop's HTTP proxy when it asks for authentication.
//  3 browser settings: the desktop's HTTP proxy without authentication.
// Precedence: the environment before the desktop (the environment is set for
// this program, the desktop for the whole session); within each, SOCKS5
// before HTTP, since only a SOCKS5 proxy carries the datagrams of the own
// protocol (the HTTP proxy still serves as the browser proxy). A value that
// names no usable proxy is passed over and the next source is asked: junk,
// another scheme (socks4, https), a port out of 1..65535, an IPv6 address
// (the transports speak IPv4 only), a user or password longer than the 255
// bytes SOCKS5 and the settings hold. The desktop counts only in its "manual"
// mode; an automatic configuration script is not read.
//
// A proxy password is never written to the log: DescribeProxy leaves it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uNetPacket.h"

class TNetwork;
class TNetworkService;

// Where the URL names no port.
constexpr uint16_t DefaultSocksProxyPort = 1080;
constexpr uint16_t DefaultHttpProxyPort = 80;
// How long gsettings may take before the desktop counts as naming no proxy.
constexpr uint32_t DesktopProxyTimeoutMs = 2000;
// The most of its output that is read.
constexpr size_t DesktopProxyMaxOutput = 64 * 1024;

// What the sources say, as text.
struct TSystemProxyTexts {
    std::string AllProxy;  // all_proxy, else ALL_PROXY
    std::string HttpProxy; // http_proxy, else HTTP_PROXY
    // The output of "gsettings list-recursively org.gnome.system.proxy";
    // empty when there is no desktop setting to read.
    std::string Desktop;
};

// One proxy URL: "[scheme://][user[:password]@]host[:port][/...]", the
// user and password percent-decoded. Kind 1 for socks5 and socks5h, 2 for
// http and no scheme. False (Out cleared) when it names no usable proxy.
bool ParseProxyUrl(const std::string& Text, TProxySettings& Out);

// The proxy the texts name, by the precedence above; Mode is its kind. False,
// with Out cleared and Mode 0, when they name none. Source, when given, gets
// where it was found ("all_proxy", "http_proxy", "desktop").
bool ParseSystemProxy(const TSystemProxyTexts& Texts, TProxySettings& Out, uint8_t& Mode,
                      std::string* Source = nullptr);

// The browser's proxy as a setting text "host:port": the environment's HTTP
// proxy, else the desktop's; empty when there is none.
std::string BrowserProxyText(const TSystemProxyTexts& Texts);

// The environment of this process, and the desktop's settings when
// WithDesktop is set and gsettings is found in PATH.
TSystemProxyTexts ReadSystemProxyTexts(bool WithDesktop);

// The proxy of this session (the desktop is asked only when the environment
// names none).
bool ReadSystemProxy(TProxySettings& Out, uint8_t& Mode, std::string* Source = nullptr);
// The texts ReadSystemProxy decides by: the environment, and the desktop's
// settings only when the environment names no proxy. Any thread.
TSystemProxyTexts ReadSessionProxyTexts();
// BrowserProxyText of this session (the same rule).
std::string ReadBrowserProxyText();

// "SOCKS5 host:port", "HTTP host:port user NAME", ... for the log; never the password.
std::string DescribeProxy(const TProxySettings& Settings);

// Gives the network the proxy of this session and the service the matching
// mode of its connectivity set-up (0, direct, when there is none); called
// before the service starts. The mode.
uint8_t UseSystemProxy(TNetwork& Network, TNetworkService& Service);
// The same on texts read before (ReadSessionProxyTexts), so that the desktop
// can be asked while the caller does other work.
uint8_t UseSystemProxy(TNetwork& Network, TNetworkService& Service, const TSystemProxyTexts& Texts);

// Runs Argv (argv[0] looked up in PATH, never through a shell) with no input
// and gives what it writes to its standard output (at most MaxOutput bytes).
// True when it ended by itself with exit code 0 within TimeoutMs; past the
// deadline it is killed with what it started, and the answer is false.
bool ReadProgramOutput(const std::vector<std::string>& Argv, uint32_t TimeoutMs, size_t MaxOutput,
                       std::string& Out);
