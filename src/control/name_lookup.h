// The reverse name look-up of each client address: started when a
// connection is accepted, finished on the main thread, cancelled when the
// connection goes. The name is only logged and shown on the console.
#pragma once
#include <string>

class CUserSock;

// Starts looking up the name of u's peer address and remembers the request
// in u.m_LookupHandle (left 0 when the peer text is not an IP address).
void StartNameLookup(CUserSock& u);
// Cancels u's pending look-up, if any, and clears its handle.
void CancelNameLookup(CUserSock& u);
// The end of a look-up (main thread): the connection whose handle matches
// gets its handle cleared and the name stored (status 0, logged
// "IP name resolved to ...") or its result cleared and the error logged.
// Without such a connection (it has gone) nothing happens.
void DNSlookupCallback(int requestHandle, int status, const std::string& name);
// "WSAHOST_NOT_FOUND" and the other names of look-up errors; "Unknown error"
// for any other number.
const char* LookupErrorName(int status);
