// Idle time-outs, the login deadline and the operator's kick. The one-second
// timer runs CheckIdleUsers: a connection not logged in goes when the login
// deadline ("Login Timeout") has passed since it connected, whatever it
// sent meanwhile; connections without an account go after 300 idle seconds;
// logged-in connections after their account's idle limit, examined at most
// every 11 seconds. Every duration is taken on the monotonic clock.
#pragma once

// Seconds a connection without an account may stay silent.
inline constexpr long kPreLoginIdleSeconds = 300;
// Logged-in connections are examined when more than this many seconds have
// passed since the last check that examined one.
inline constexpr long kIdleCheckInterval = 10;

// One pass over every user connection: refreshes open spy windows and logs
// off (421, then destroyed) those idle beyond their limit. An idle limit of
// 0 (or below) never expires. May destroy connections.
void CheckIdleUsers();
// The console's kick: 421 to the connection with this handle, optionally the
// peer address appended to its user record's deny masks and the record's
// login disabled (both saved with the next database save), then the
// connection is destroyed. False when no connection has the handle.
bool KickUser(long handle, bool denyAddress, bool disableAccount);
