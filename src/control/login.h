// The login: USER and PASS turn a connected client into a logged-in user.
// They find the account, apply the server-wide and account limits, check
// the password (on the verification pool, away from the main thread) or the
// e-mail address, count failed logins, resolve the home directory and greet
// the user. Every refusal is one reply; most of them close the connection.
#pragma once

class CUserSock;

// USER (the account name in m_Param). An account without password is
// logged in at once. Returns false when the connection was destroyed.
bool HandleUser(CUserSock& u);
// PASS (the password or e-mail address in m_Param). While a password is
// verified the connection runs no further command line (later lines wait
// in its buffer and run in order afterwards); a wrong password is answered
// after kWrongPasswordDelaySeconds. Returns false when the connection was
// destroyed.
bool HandlePass(CUserSock& u);

// Registers the USER and PASS handlers. With VIREO_PASSWORD_CACHE=0 in the
// environment the pool's cache of successful verifications is turned off
// (for measurements of the full verification cost).
void InstallLoginCommands();

// Tests only: the delay before a refused PASS is answered, in milliseconds
// (a negative value restores the default of kWrongPasswordDelaySeconds).
void SetWrongPasswordDelayForTest(int ms);
