// Passive data connections behind NAT, in containers and behind a load
// balancer: the port range of the passive listeners ("Passive Ports") and
// the address the 227 reply announces ("Passive Address"), read and checked
// once, and the choice of a port for each listener. The peer check of a
// passive connection is not touched by either: it compares with the
// client's address as the server sees it.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Ports first to last, both included.
struct PortRange {
  unsigned first = 0, last = 0;
  bool operator==(const PortRange&) const = default;
};

// Reads "Passive Ports": ranges "first-last" or single ports separated by
// ",", blanks ignored, every port from 1 to 65535. Empty text: no range
// (any free port). False, with why naming the fault, for an inverted range,
// ranges that overlap, or anything else.
bool ParsePassivePorts(std::string_view text, std::vector<PortRange>& out, std::string& why);

// One element of "Passive Address".
struct PassiveAddressRule {
  std::string mask;     // an address mask (accounts/ip_rules.h); empty: every client ("*")
  std::string address;  // the dotted IPv4 address announced to the clients it matches
};
// Reads "Passive Address": one dotted IPv4 address (announced to every
// client), or MASK=ADDRESS pairs separated by ";" in which the mask "*"
// stands for every client; blanks around the parts are ignored. Empty text:
// no rule. False, with why naming the fault, when an element is neither, a
// mask does not parse or an address is not a dotted IPv4 address.
bool ParsePassiveAddress(std::string_view text, std::vector<PassiveAddressRule>& out,
                         std::string& why);
// The address that rules announce to the client at client: the first
// matching rule's; empty when none matches (a client of the server's own
// network, which is told the connection's local address).
std::string PassiveAddressFor(const std::vector<PassiveAddressRule>& rules,
                              std::string_view client);

// The passive settings in force (set at start; none: any free port, the
// local address).
struct PassiveSettings {
  std::vector<PortRange> ports;
  std::vector<PassiveAddressRule> address;
  std::string portsText;  // the setting as written, for log lines
};
void SetPassiveSettings(PassiveSettings settings);
const PassiveSettings& CurrentPassiveSettings();

// How a port was found.
enum class PortPick {
  kBound,      // tryBind took the port
  kExhausted,  // every port of the ranges is held or in use
  kFailed,     // tryBind failed for another reason than a port in use
};
// What tryBind says of one port.
enum class BindResult { kBound, kInUse, kFailed };
// Finds a port of ranges for a passive listener: starts at a random port
// and walks on (wrapping around), skipping the ports the server's own
// listeners hold (no system call for them), and calls tryBind for the
// others until one binds. The port bound (chosen) is held for the caller's
// listener until ReleasePassivePort.
PortPick PickPassivePort(const std::vector<PortRange>& ranges,
                         const std::function<BindResult(unsigned port)>& tryBind, unsigned& chosen);
// Gives a port of PickPassivePort back (its listener is gone).
void ReleasePassivePort(unsigned port);
