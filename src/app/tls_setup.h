// TLS at start: the context from the certificate files of section TLS (or
// a self-signed certificate made for a new site), and the TLS commands.
#pragma once

// Sets up TLS as g_Tls says. False when the start must stop (TLS is
// required but cannot be offered); the reason is logged and on stderr.
bool SetUpTls();
