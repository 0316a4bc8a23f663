// The Prometheus text of the metrics snapshot.
#include "console/console_metrics.h"

#include <fmt/format.h>

#include <iterator>

namespace {
class Page {
 public:
  // Starts a family.
  void Family(const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(m_Text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  template <class T>
  void Sample(const char* name, T value) {
    fmt::format_to(std::back_inserter(m_Text), "{} {}\n", name, value);
  }
  template <class T>
  void Sample(const char* name, const char* label, const char* labelValue, T value) {
    fmt::format_to(std::back_inserter(m_Text), "{}{{{}=\"{}\"}} {}\n", name, label, labelValue,
                   value);
  }
  std::string Take() { return std::move(m_Text); }

 private:
  std::string m_Text;
};
}  // namespace

std::string MetricsText(const MetricsSnapshot& m) {
  static constexpr const char* kStates[kUserStateCount] = {"prelogin", "login",  "idle",    "hold",
                                                           "download", "upload", "quitting"};
  static constexpr const char* kCategories[7] = {"debug",    "error",   "fileaccess", "inout",
                                                 "security", "warning", "system"};
  const ServerCounters& c = m.counters;
  Page p;
  p.Family("vireo_online", "gauge", "1 while the FTP service is online, else 0.");
  p.Sample("vireo_online", m.online ? 1 : 0);
  p.Family("vireo_users_online", "gauge", "Control connections by state.");
  for (int s = 0; s < kUserStateCount; ++s)
    p.Sample("vireo_users_online", "state", kStates[s], c.usersByState[static_cast<size_t>(s)]);
  p.Family("vireo_logins_total", "counter",
           "Logins that succeeded, and that failed (wrong password or e-mail address, unknown "
           "user).");
  p.Sample("vireo_logins_total", "result", "succeeded", c.loginsSucceeded);
  p.Sample("vireo_logins_total", "result", "failed", c.loginsFailed);
  p.Family("vireo_transfer_bytes_total", "counter", "File data received (in) and sent (out).");
  p.Sample("vireo_transfer_bytes_total", "direction", "in", c.bytesIn);
  p.Sample("vireo_transfer_bytes_total", "direction", "out", c.bytesOut);
  p.Family("vireo_transfer_files_total", "counter",
           "Files received (in) and sent (out) completely.");
  p.Sample("vireo_transfer_files_total", "direction", "in", c.filesIn);
  p.Sample("vireo_transfer_files_total", "direction", "out", c.filesOut);
  p.Family("vireo_transfers_active", "gauge", "File transfers running.");
  p.Sample("vireo_transfers_active", c.transfersActive);
  p.Family("vireo_transfers_aborted_total", "counter", "File transfers that ended incomplete.");
  p.Sample("vireo_transfers_aborted_total", c.transfersAborted);
  p.Family("vireo_data_connections", "gauge", "Data connections open, prepared or transferring.");
  p.Sample("vireo_data_connections", m.dataConnections);
  p.Family("vireo_listing_queue_depth", "gauge", "Listings waiting for the listing worker.");
  p.Sample("vireo_listing_queue_depth", m.listingQueue);
  p.Family("vireo_listing_seconds", "summary", "Listings from queued to delivered.");
  p.Sample("vireo_listing_seconds_sum", m.listingSeconds);
  p.Sample("vireo_listing_seconds_count", m.listingsDone);
  p.Family("vireo_verification_queue_depth", "gauge",
           "Password verifications waiting for the verification pool.");
  p.Sample("vireo_verification_queue_depth", m.verificationQueue);
  p.Family("vireo_bans_active", "gauge", "Client addresses banned now.");
  p.Sample("vireo_bans_active", c.bansActive);
  p.Family("vireo_log_lines_total", "counter", "Log lines written, by category.");
  for (size_t i = 0; i < 7; ++i)
    p.Sample("vireo_log_lines_total", "category", kCategories[i], m.logLines[i]);
  return p.Take();
}
