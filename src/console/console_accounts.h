// The account maintenance window of the console ("User Maintainance"): one
// working copy of an account record, the kind and name lists, the pages'
// values as JSON, the storing rules (counters only where the operator typed,
// path entries acting on the record at once), Add, Copy, Rename, Delete and
// the password change. No transport here; the API calls these on the main
// thread, and every operation takes AccountLock only for its own run.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "console/console_json.h"

// What a window command hands back: the new view (always), and at most one
// message box or question for the operator.
struct AccountReply {
  nlohmann::json view;
  std::string message;         // a message box; the window stays as it was
  std::string question;        // ask, then repeat the command with "confirmed"
  bool needsPassword = false;  // open the new-password dialog next
  std::string warning;         // shown to the operator; the command did its work
  FieldFault fault;            // a refused page value: nothing was taken or stored
};

// The alias a mapped entry gets when its own is not valid: the drive letter
// and "-DRIVE" for a drive root, the whole path when its last component is
// shorter than two characters, else the last component.
std::string ProposeAlias(const std::string& path);
// Not empty, no leading blank or "-", not "." or "..", none of *"\+(){}[]:,?
bool ValidAlias(const std::string& alias);
// Applies the File Access rules after a change of one entry: the alias
// settles, Root sets Recursive, DENY clears Root/Home/Mapping, "\" never maps.
void SettlePathEntry(PathEntry& e);

// Enabling of the Security page for a record of kind with these values.
struct SecurityEnabling {
  bool group, disablePassword, changePassword, useEmail, validateEmail, ratioFields, useDefault;
};
SecurityEnabling SecurityEnabled(int kind, const SecuritySection& s);
// Enabling of the File Access boxes for one entry (none: all disabled).
struct PathEnabling {
  bool files, list, createRemove, deny, root, home, map, recursive, alias, del;
};
PathEnabling PathEnabled(const PathEntry* e);

// The account window. One exists per open dialog.
class CUGPropertiesDlg {
 public:
  // Opens in window mode 0..4 (see the console's Edit commands) showing
  // preselect (or the first name of the first kind offered). advanced is
  // "Advanced mode".
  CUGPropertiesDlg(int mode, const std::string& preselect, bool advanced);
  ~CUGPropertiesDlg();
  CUGPropertiesDlg(const CUGPropertiesDlg&) = delete;
  CUGPropertiesDlg& operator=(const CUGPropertiesDlg&) = delete;

  // The whole view: kinds, names, title, page values, enabling.
  nlohmann::json View();
  // The page values of the body (key "values") go into the working copy
  // first in every command that stores; counters only where "typed" names them.
  AccountReply Take(const nlohmann::json& values);
  AccountReply SelectName(const nlohmann::json& values, const std::string& name);
  AccountReply SelectKind(const nlohmann::json& values, int kind);
  AccountReply Apply(const nlohmann::json& values);  // also OK (the caller closes)
  AccountReply Add(const nlohmann::json& values, const std::string& name);
  // Copy: a new record of the shown kind with every setting of the shown
  // one (its own copy of the path list, no counters, no password).
  AccountReply Copy(const nlohmann::json& values, const std::string& name);
  // Rename: the shown record under a new name (not for built-in or in-use
  // records); users that name a renamed group or class follow it.
  AccountReply Rename(const nlohmann::json& values, const std::string& name);
  AccountReply Delete(bool confirmed);
  // The new-password dialog's result: a stored hash for the shown account
  // (the caller hashed it on the pool); empty hash = left without a password
  // (the account then uses its e-mail address).
  AccountReply SetPasswordHash(const std::string& account, int kind, const std::string& hash);
  // Checks of the new-password dialog; "" when the password is accepted.
  static std::string CheckNewPassword(const std::string& pw, const std::string& verify);

  // File Access: on the record itself.
  AccountReply PathAdd(const std::string& path);
  AccountReply PathDelete(const std::string& path);
  // Writes the boxes and alias of the entry path (flags as JSON) and applies
  // the rules; "select" names the entry shown next (may be the same).
  AccountReply PathSet(const std::string& path, const nlohmann::json& flags);

  const std::string& ShownName() const { return m_Name; }
  int ShownKind() const { return m_Kind; }

 private:
  std::vector<int> KindsOffered() const;
  void Load(const std::string& name, std::string* message);
  bool Store(std::string* message);
  // Reads the page values into the working copy: all of them, or none and
  // the fault of the first one refused.
  FieldFault TakeValues(const nlohmann::json& v);
  AccountReply Refused(FieldFault fault);
  CAccount* Record() const;
  PathEntry* FindPath(const std::string& path) const;
  nlohmann::json PathsJson() const;
  AccountReply Reply(std::string message = {});

  int m_Mode;
  bool m_Advanced;
  int m_Kind = UG_USER;
  std::string m_Name;  // shown record; empty for none
  std::string m_Remembered[kAccountKinds];
  std::unique_ptr<CAccount> m_Copy;
};
