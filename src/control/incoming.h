// The way of a new control connection from the listener to a greeted
// CUserSock: the PROXY header of a trusted proxy (control/proxy_header.h),
// then, with the client's address known, the connection-time IP rules and
// the greeting. Nothing is sent before the client's address is known. (TCP
// keepalive, setting "Keepalive", is set on the listeners, whose accepted
// connections inherit it.)
#pragma once
#include <string>

class CSock;

// Takes over a connection the listener has just accepted (accepted holds no
// socket afterwards); implicitTls: the listener is the implicit FTPS one,
// whose connections speak TLS from their first byte after any PROXY header.
void TakeControlConnection(CSock& accepted, bool implicitTls);
