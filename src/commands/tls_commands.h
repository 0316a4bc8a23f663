// AUTH, PBSZ, PROT and CCC (RFC 4217, RFC 2228): TLS on the control
// connection and the protection of data connections.
#pragma once

// Registers the handlers when on (TLS offered: FEAT then lists AUTH TLS,
// PBSZ and PROT), removes them otherwise.
void InstallTlsCommands(bool on);
