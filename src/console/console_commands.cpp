// The commands of the console's main window: the session, the service and
// exit, the offline switches, spy windows, the file system buttons, the
// About box, the file and sound readers; and the pushed state.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "console/console_api.h"
#include "core/build_info.h"
#include "platform/drives.h"
#include "platform/fs.h"

using nlohmann::json;

namespace {
// The commands call hooks in m_Core and m_Actions and shape the outcome as JSON; where an optional
// hook is missing, most answer NotAvailable. Going offline and exiting may return a question,
// which goes out as Confirm until the client repeats the call with "confirmed". Pushed state flows
// the other way: StateText gives the whole, while TakeDeltaText and SpyUpdates drain changes from
// m_Feed. Spy, SpyClose and SpyUpdates share m_Spies, which maps a connection handle to the
// clients watching it. Dump replaces invalid UTF-8 instead of throwing, so one bad byte in a name
// cannot stop an update.
std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
}  // namespace

std::string ConsoleApi::StateText() const {
  return Dump(m_Feed.FullState());
}

// Taking the delta consumes it, so the caller must deliver the text to everyone concerned. An
// empty string means there is nothing to push.
std::string ConsoleApi::TakeDeltaText() {
  json delta = m_Feed.TakeDelta();
  return delta.is_null() ? std::string() : Dump(delta);
}

ApiReply ConsoleApi::Session(ApiCall& c) {
  ConsoleSession& s = c.session;
  // Shown once per session. A call before login does not use it up, because welcomeShown is set
  // only when the banner is really due.
  bool welcome = s.authorised && g_Options.showStartupBanner && !s.welcomeShown;
  if (welcome) s.welcomeShown = true;
  return ApiReply::Json(200, {{"csrf", s.csrf},
                              {"needsLogin", !s.authorised},
                              {"welcome", welcome},
                              {"product", build_info::kProgramName},
                              {"version", build_info::kVersion},
                              {"notice", build_info::kNotice},
                              {"contact", build_info::kContact}});
}

// One command for both directions: the present state decides whether it goes offline or online,
// and only going offline can ask for confirmation.
ApiReply ConsoleApi::Service(ApiCall& c) {
  // The core's own state takes precedence; the button's state stands in when that hook is unset.
  bool online = m_Core.isOnline ? m_Core.isOnline() : m_Model.OnlineButtonPressed();
  if (online) {
    if (!m_Actions.goOffline) return ApiReply::NotAvailable();
    ActionResult r = m_Actions.goOffline(c.Flag("confirmed"));
    if (!r.question.empty()) return ApiReply::Confirm(r.question);
    return ApiReply::Ok();
  }
  if (!m_Actions.goOnline) return ApiReply::NotAvailable();
  m_Actions.goOnline();
  return ApiReply::Ok();
}

ApiReply ConsoleApi::Exit(ApiCall& c) {
  if (!m_Actions.exitServer) return ApiReply::NotAvailable();
  ActionResult r = m_Actions.exitServer(c.Flag("confirmed"));
  if (!r.question.empty()) return ApiReply::Confirm(r.question);
  // m_Stopped lets onStopped run once, even when Exit succeeds again.
  if (r.ok && !m_Stopped) {
    m_Stopped = true;
    if (onStopped) onStopped();
  }
  return ApiReply::Ok({{"stopped", r.ok}});
}

ApiReply ConsoleApi::Switches(ApiCall& c) {
  if (c.in.Has("whenReady")) {
    if (!m_Model.WhenReadyEnabled())
      return ApiReply::Error(409, "\"Go offline when ready\" is not available now.");
    m_Model.SetGoOfflineWhenReady(c.Flag("whenReady"));
  }
  // Tested after whenReady has been applied, so it sees the new state. A refusal here does not
  // take the first switch back.
  if (c.in.Has("andExit")) {
    if (!m_Model.AndExitEnabled())
      return ApiReply::Error(409, "\"and exit\" is not available now.");
    m_Model.SetAndExit(c.Flag("andExit"));
  }
  return ApiReply::Ok();
}

json ConsoleApi::SpyJson(long handle, const SpyInfo& i) const {
  return {{"handle", handle},
          {"title", i.displayName},
          {"user", i.user},
          {"vfsys", i.vfsys},
          {"dos", i.dos},
          {"command", i.command},
          {"idleTime", i.idleTime},
          {"pending", i.pendingMessages},
          {"ipNumber", i.ipNumber},
          {"ipName", i.ipName},
          {"controlTls", i.controlTls},
          {"dataTls", i.dataTls},
          {"transfers", i.transfers}};
}

ApiReply ConsoleApi::Spy(ApiCall& c) {
  long h = c.Handle();
  if (h < 1) return ApiReply::Message("You must select a user to spy on.");
  // Asked before m_Spies is touched, so an unknown handle leaves no empty entry behind.
  std::optional<SpyInfo> info = m_Core.spyInfo ? m_Core.spyInfo(h) : std::nullopt;
  if (!info) return ApiReply::Message("Failed to get the handle number.");
  auto& subs = m_Spies[h];
  // Only the first watcher attaches: if A and B spy on handle 7, A's call attaches, B's does not,
  // and SpyClose detaches when the second of them leaves.
  if (subs.empty() && m_Core.spyAttach) m_Core.spyAttach(h, true);
  subs.insert(c.req.clientId);
  return ApiReply::Ok({{"spy", SpyJson(h, *info)}});
}

ApiReply ConsoleApi::SpyClose(ApiCall& c) {
  auto it = m_Spies.find(c.Handle());
  if (it != m_Spies.end()) {
    it->second.erase(c.req.clientId);
    if (it->second.empty()) {
      // Must precede the erase, which invalidates it.
      if (m_Core.spyAttach) m_Core.spyAttach(it->first, false);
      m_Spies.erase(it);
    }
  }
  return ApiReply::Ok();
}

// Returns one (client id, text) pair per watcher of each changed connection; changes of
// connections without watchers are dropped.
std::vector<std::pair<std::string, std::string>> ConsoleApi::SpyUpdates() {
  std::vector<std::pair<std::string, std::string>> out;
  for (long h : m_Feed.TakeSpyChanges()) {
    auto it = m_Spies.find(h);
    if (it == m_Spies.end()) continue;
    std::optional<SpyInfo> info = m_Core.spyInfo ? m_Core.spyInfo(h) : std::nullopt;
    // A connection that no longer exists is announced as "gone".
    json msg = info ? json{{"type", "spy"}, {"spy", SpyJson(h, *info)}}
                    : json{{"type", "spy"}, {"spy", {{"handle", h}, {"gone", true}}}};
    std::string text = Dump(msg);
    for (auto& client : it->second) out.emplace_back(client, text);
    // Comes after the loop because it ends the life of the client list. There is no detach call,
    // since the connection can no longer be found.
    if (!info) m_Spies.erase(it);
  }
  return out;
}

ApiReply ConsoleApi::VfsCommand(ApiCall&, const std::function<void()>& hook) {
  // The examiner works on g_pVfSys, the same tree that hooks such as vfsStop and vfsRestart act
  // on, so they wait until it is closed.
  if (!DialogOwner("examiner").empty())
    return ApiReply::Message("The Virtual File System is being examined.");
  if (!hook) return ApiReply::NotAvailable();
  hook();
  return ApiReply::Ok();
}

ApiReply ConsoleApi::Diagnostics() const {
  if (!m_Core.diagnostics) return ApiReply::NotAvailable();
  json d = json::object();
  for (const auto& [k, v] : m_Core.diagnostics()) d[k] = v;
  return ApiReply::Ok(d);
}

ApiReply ConsoleApi::MessageFile(ApiCall& c) const {
  std::string text = c.Query("tab");
  // At most five digits pass, so stoul can neither throw nor overflow. Anything else, such as "",
  // "-1" or "12a", becomes size() and fails the range test below.
  bool digits =
      !text.empty() && text.size() < 6 && text.find_first_not_of("0123456789") == std::string::npos;
  size_t tab = digits ? std::stoul(text) : m_MessageTabs.size();
  if (tab >= m_MessageTabs.size()) return ApiReply::Error(400, "No such tab.");
  return ApiReply::Ok(
      {{"file", m_MessageTabs[tab].file}, {"text", ReadMessageFile(m_MessageTabs[tab].file)}});
}

ApiReply ConsoleApi::Files(const std::string& path) const {
  json entries = json::array();
  if (path.empty()) {
    for (auto& d : Drives().LogicalDrives()) entries.push_back({{"name", d}, {"dir", true}});
    return ApiReply::Ok({{"path", ""}, {"entries", entries}});
  }
  std::string posix;
  if (!Drives().DosToPosix(path, posix))
    return ApiReply::Error(400, "Not a path of the drive table.");
  std::vector<std::pair<bool, std::string>> list;
  bool read = FsListDirectory(posix, [&](const FsDirItem& item) {
    list.emplace_back(item.directory, item.name);
    return list.size() < 5000;
  });
  // A listing that broke off after some names is still shown; the error is kept for one that
  // yielded nothing.
  if (!read && list.empty()) return ApiReply::Message("Unable to read this directory.");
  // true sorts above false, so directories come first; within a group names compare by character
  // code, which puts "B" before "a".
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (auto& [dir, name] : list) entries.push_back({{"name", name}, {"dir", dir}});
  return ApiReply::Ok({{"path", path}, {"entries", entries}});
}

ApiReply ConsoleApi::Sound(const std::string& kind) const {
  // The client picks a kind and not a path, so nothing but the three configured files can be read.
  // The last arm makes the whole expression a temporary, which the const reference keeps alive.
  const std::string& file = kind == "login"     ? g_Options.loginSound
                            : kind == "message" ? g_Options.userMessageSound
                            : kind == "log"     ? g_Options.logEventSound
                                                : std::string();
  std::string posix;
  if (file.empty() || !Drives().DosToPosix(file, posix))
    return ApiReply::Error(404, "No such sound.");
  std::string body;
  if (!FsReadWholeFile(posix, body)) return ApiReply::Error(404, "No such sound.");
  // The limit is 16 * 1048576 = 16777216 bytes; a file of exactly that size passes.
  if (body.size() > 16u << 20) return ApiReply::Error(413, "The sound file is too large.");
  // The extension of the file name (none for a name that starts with its only dot).
  std::string name = posix.substr(posix.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // "Ding.WAV" gives ".WAV", lowered next to ".wav"; ".wav" alone has its dot at 0 and gives no
  // extension.
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  ApiReply r;
  r.contentType = ext == ".wav"   ? "audio/wav"
                  : ext == ".mid" ? "audio/midi"
                                  : "application/octet-stream";
  r.body = std::move(body);
  return r;
}

// Calls both hooks directly, so a ConsoleCore must have them set, as DirectCore does.
ApiReply ConsoleApi::About() const {
  uint64_t mem = m_Core.totalMemoryKb();
  std::optional<FreeDisk> disk = m_Core.freeDisk();
  return ApiReply::Ok(
      {{"title", fmt::sprintf("About %s", build_info::kProgramName)},
       {"line", fmt::format("{} {} {}", build_info::kProgramName, build_info::kVersion,
                            build_info::kNotice)},
       {"memory", fmt::sprintf("%lu KB", static_cast<unsigned long>(mem))},
       {"disk",
        disk ? fmt::sprintf("%lu KB Free on %c:", static_cast<unsigned long>(disk->kb), disk->drive)
             : std::string("Unavailable")}});
}
