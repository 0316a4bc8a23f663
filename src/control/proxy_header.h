// The PROXY protocol of load balancers (HAProxy's, versions 1 and 2): a
// balancer that forwards a TCP connection puts one header in front of the
// client's bytes naming the client's address and the address the client
// connected to. The header is taken only from the trusted proxies of the
// setting "Proxy Protocol From", and from them it is required: their
// connections are read here, without blocking the loop and within a time
// limit, before anything else reads or sends on them. A connection from
// anywhere else is served as it comes, and refused (by the control
// connection, see SniffProxySignature) when it starts with a header.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class CSock;

// What a complete header says.
struct ProxyHeader {
  int version = 0;  // 1 or 2
  // The proxy's own connection (v2 LOCAL, v1 UNKNOWN, such as a health
  // check): no client is named, the connection's own addresses stand.
  bool local = false;
  std::string source;       // the client's address (NormalIpText form)
  std::string destination;  // the address the client connected to
  unsigned sourcePort = 0, destinationPort = 0;
};

enum class ProxyParse {
  kNeedMore,  // every byte given belongs to a header that is not complete yet
  kDone,      // a complete, valid header
  kInvalid,   // not a valid header
};

// The longest header taken (version 2 with its extensions; version 1 is at
// most 107 bytes by its definition).
inline constexpr size_t kMaxProxyHeader = 4096;
// Seconds a trusted proxy has to deliver the header after connecting.
inline constexpr long kProxyHeaderSeconds = 5;

// Reads the header at the start of bytes. kDone fills out and length (the
// header's bytes; what follows is the client's). kInvalid says in why what
// is wrong. Version 1: "PROXY TCP4|TCP6 src dst sport dport" or "PROXY
// UNKNOWN ..." with CR LF. Version 2: the 12-byte signature, version 2, the
// command LOCAL (the proxy's own connection, whatever family it names) or
// PROXY with a TCP stream over IPv4 or IPv6; any other command, family or
// protocol (UNSPEC and UNIX included: they name no client address) is
// invalid. Extensions (TLVs) are skipped.
ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& out, size_t& length,
                            std::string& why);
// Whether the first bytes of a connection start with a PROXY signature (v1
// "PROXY " or the v2 signature): kDone yes, kNeedMore while they are a
// proper prefix of one (possibly empty), kInvalid no.
ProxyParse SniffProxySignature(std::string_view first);

// The trusted proxies: an address mask list (see accounts/ip_rules.h); empty
// switches the PROXY protocol off. Set at start from a list checked with
// FirstInvalidMask.
void SetTrustedProxies(const std::string& masks);
// True when address is a trusted proxy's.
bool IsTrustedProxy(std::string_view address);

// Runs with the connection once its header is complete: socket holds it,
// positioned just after the header. Whatever socket still holds when done
// returns (done did not Adopt it) is closed.
using ProxyHeaderDone = std::function<void(CSock& socket, const ProxyHeader& header)>;
// Takes the connected socket accepted from the trusted proxy proxyAddress
// over and reads its header. what names the connection in log lines
// ("control", "data"). A malformed header, one longer than
// kMaxProxyHeader, or one not complete within kProxyHeaderSeconds closes
// the connection with a LOG_SECURITY line; a proxy that closes or resets
// without sending a byte (a health check) is only logged with LOG_DEBUG.
// done does not run then.
void ReadProxyHeader(CSock& accepted, const std::string& proxyAddress, const char* what,
                     ProxyHeaderDone done);
// For the one-second timer: closes the connections whose header did not
// arrive within the time limit (on the monotonic clock).
void CheckProxyHeaders();
// Closes every connection whose header is still awaited (going offline,
// exit).
void CloseProxyHeaders();
// Connections whose header is still awaited.
int ProxyHeadersPending();
