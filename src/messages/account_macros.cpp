// Account macros: ulcount, dlcount and credit count over this connection
// for the ratio mode "Session only" and over the account's stored totals
// otherwise, in files or KB by the ratio unit.
#include "messages/account_macros.h"

#include "accounts/account.h"
#include "messages/expand.h"

namespace {
struct Counters {
  long up = 0;
  long down = 0;
};

// Uploads and downloads in the unit and over the span of the account's ratio.
Counters RatioCounters(const ExpandContext& u, const CAccount& a) {
  bool files = a.RatioCountsFiles() != 0;  // no ratio defined: files
  if (a.GetRatioMode() == RATIO_SESSION)
    return files ? Counters{u.filesUp, u.filesDown} : Counters{u.kbUp, u.kbDown};
  return files ? Counters{a.GetFilesUploaded(), a.GetFilesDownloaded()}
               : Counters{a.GetKBUploaded(), a.GetKBDownloaded()};
}
}  // namespace

std::string AccountMacroValue(const ExpandContext& u, const std::string& name, bool& found) {
  found = true;
  const CAccount& a = *u.account;
  AccountGuard g(AccountLock());
  if (name == "user") return a.GetName();
  if (name == "ulcount") return std::to_string(RatioCounters(u, a).up);
  if (name == "dlcount") return std::to_string(RatioCounters(u, a).down);
  if (name == "dlratio") return std::to_string(a.GetRatioForEach());
  if (name == "ulratio") return std::to_string(a.GetRatioPut());
  if (name == "credit") {
    if (a.GetRatioMode() == RATIO_NONE) return "unlimited";
    Counters c = RatioCounters(u, a);
    long long credit = static_cast<long long>(a.GetRatioForEach()) * c.up -
                       static_cast<long long>(a.GetRatioPut()) * c.down;
    return std::to_string(credit);
  }
  if (name == "ulctype") {
    int files = a.RatioCountsFiles();
    return files == 255 ? "*disabled" : files ? "file(s)" : "Kb";
  }
  if (name == "udrestrictions") return a.GetRatioMode() == RATIO_NONE ? "disabled" : "enabled";
  if (name == "ulcounttrash") return a.GetRatioMode() == RATIO_SESSION ? "trashed" : "saved";
  if (name == "idletime") {
    // No positive limit anywhere in the chain means none.
    int minutes = a.GetMaxIdleMinutes();
    return minutes <= 0 ? "unlimited" : std::to_string(minutes);
  }
  found = false;
  return {};
}
