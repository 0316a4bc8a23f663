// The options sheet's TLS page: the [TLS] settings as JSON, their checks,
// and which of them wait for the next start.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "console/console_json.h"
#include "core/settings.h"

// The page's values by their profile keys.
nlohmann::json TlsPageToJson(const TlsValues& t);
// Reads the page into t (everything or, on a fault, nothing): the switches
// 0/1, the port 0..65535, file names of one line that are not empty, and
// "Plain Allowed From" as ";"-separated address masks. "Require TLS" needs
// "Enable" (a start with one and not the other stops).
bool TlsPageFromJson(const nlohmann::json& j, TlsValues& t, FieldFault& fault);
// The keys whose saved value takes effect only at the next start, given
// the values in use and the context that runs (hasContext).
nlohmann::json TlsRestartKeys(const TlsValues& saved, const TlsValues& running, bool hasContext);
// Takes saved into running where it applies at once: the requirements,
// session reuse, the exempt masks (for new connections) and close_notify;
// "Require TLS" only while a TLS context runs.
void ApplyTlsPage(const TlsValues& saved, TlsValues& running, bool hasContext);
