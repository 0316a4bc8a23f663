// EPSV and EPRT, the data connection set-up of RFC 2428 for IPv4 and IPv6
// clients, on the machinery of PASV and PORT: the same listener with its
// peer check, the same active connect to the client's own address only,
// the same transfers and counters.
#pragma once

class CUserSock;

// Registers the handlers of EPSV and EPRT.
void InstallExtendedDataCommands();

// After EPSV ALL only EPSV may set up data connections: for PORT, PASV and
// EPRT, true when u has given it (the 501 refusal has been sent).
bool RefusedAfterEpsvAll(CUserSock& u);
