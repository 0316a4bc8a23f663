// The /metrics page: the server's figures in the Prometheus text format
// (version 0.0.4), for a scraper. The route table serves it to a console
// session or, when "Metrics Token" is set, to a request that shows that
// token as its bearer token.
#pragma once
#include <string>

#include "core/metrics.h"

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The page for a snapshot: every family with its HELP and TYPE lines.
std::string MetricsText(const MetricsSnapshot& m);
