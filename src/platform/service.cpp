// The switch to the service's user and the service manager's notifications.
#include "platform/service.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {
bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Finds a user or group entry by name, then, for a name of digits only that
// names none, by number. byName and byId are the system's _r look-ups; the
// entry's texts live in buf.
template <class Entry, class Id>
bool FindEntry(const std::string& name, Entry& entry, std::vector<char>& buf,
               int (*byName)(const char*, Entry*, char*, size_t, Entry**),
               int (*byId)(Id, Entry*, char*, size_t, Entry**)) {
  Entry* found = nullptr;
  byName(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (!found && AllDigits(name))
    byId(static_cast<Id>(std::atol(name.c_str())), &entry, buf.data(), buf.size(), &found);
  return found != nullptr;
}

// Sets the process's permitted and effective capabilities to `keep` (a
// mask of the first 32 capabilities) and its inheritable ones to none.
bool SetCapabilities(uint32_t keep) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  data[0].permitted = data[0].effective = keep;
  return syscall(SYS_capset, &header, data) == 0;
}

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

bool ParseRunAs(const std::string& text, RunAsName& name, std::string& error) {
  name = RunAsName{};
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) {
      error = "\"" + text + "\" holds blanks or control characters.";
      return false;
    }
  size_t colon = text.find(':');
  name.user = text.substr(0, colon);
  if (colon != std::string::npos) name.group = text.substr(colon + 1);
  if (name.user.empty() || (colon != std::string::npos && name.group.empty()) ||
      name.group.find(':') != std::string::npos) {
    error = "\"" + text + "\" is not a user or user:group.";
    return false;
  }
  return true;
}

bool LookUpRunAs(const RunAsName& name, RunAsIds& ids, std::string& error) {
  ids = RunAsIds{};
  std::vector<char> buf(16384);
  passwd pw{};
  if (!FindEntry(name.user, pw, buf, getpwnam_r, getpwuid_r)) {
    error = "there is no user \"" + name.user + "\".";
    return false;
  }
  ids.user = pw.pw_name;
  ids.uid = pw.pw_uid;
  ids.gid = pw.pw_gid;
  group gr{};
  if (!name.group.empty()) {
    if (!FindEntry(name.group, gr, buf, getgrnam_r, getgrgid_r)) {
      error = "there is no group \"" + name.group + "\".";
      return false;
    }
    ids.gid = gr.gr_gid;
  }
  int n = 64;
  std::vector<gid_t> list(static_cast<size_t>(n));
  if (getgrouplist(ids.user.c_str(), ids.gid, list.data(), &n) < 0) {
    list.resize(static_cast<size_t>(n));
    if (getgrouplist(ids.user.c_str(), ids.gid, list.data(), &n) < 0) n = 0;
  }
  ids.groups.assign(list.begin(), list.begin() + n);
  bool hasGid = false;
  for (unsigned g : ids.groups) hasGid |= g == ids.gid;
  if (!hasGid) ids.groups.push_back(ids.gid);
  return true;
}

bool SwitchUser(const RunAsIds& ids, bool keepBindService, std::string& error) {
  if (keepBindService && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    error = Errno("prctl(PR_SET_KEEPCAPS)");
    return false;
  }
  std::vector<gid_t> groups(ids.groups.begin(), ids.groups.end());
  if (setgroups(groups.size(), groups.data()) != 0) {
    error = Errno("setgroups");
    return false;
  }
  if (setresgid(ids.gid, ids.gid, ids.gid) != 0) {
    error = Errno("setgid");
    return false;
  }
  if (setresuid(ids.uid, ids.uid, ids.uid) != 0) {
    error = Errno("setuid");
    return false;
  }
  if (keepBindService) {
    // Kept across the user switch: reduce them to the one that binds low
    // ports, or to none where the system does not grant that one.
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    if (!SetCapabilities(1u << CAP_NET_BIND_SERVICE) && !SetCapabilities(0)) {
      error = Errno("capset");
      return false;
    }
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = Errno("prctl(PR_SET_NO_NEW_PRIVS)");
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != ids.uid ||
      eu != ids.uid || su != ids.uid || rg != ids.gid || eg != ids.gid || sg != ids.gid) {
    error = "the user and group ids did not change as asked.";
    return false;
  }
  if (ids.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    error = "root could be regained after the switch.";
    return false;
  }
  return true;
}

unsigned EffectiveUid() {
  return geteuid();
}

bool NotifyServiceManager(const std::string& state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || !*where) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(where);
  if (len >= sizeof addr.sun_path || (where[0] != '/' && where[0] != '@')) return false;
  std::memcpy(addr.sun_path, where, len);
  if (where[0] == '@') addr.sun_path[0] = '\0';  // the abstract name space
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), addrLen);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}
