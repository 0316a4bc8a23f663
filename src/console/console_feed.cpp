// Collects console model changes and turns them into state and delta messages.
#include "console/console_feed.h"

#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "core/settings.h"
#include "log/log.h"
#include "platform/tls.h"

using nlohmann::json;

namespace {
// Gathers the model's change events and turns them into one delta message per TakeDelta call,
// while FullState gives the complete picture. OnEvent notes which rows and parts changed and
// queues texts; TakeDelta reads the current values from the model, so repeated changes to one row
// are sent once. Mark calls onDirty at the first change, and then stays silent until TakeDelta
// resets m_Dirty. No lock guards these members, so events and the Take calls must not overlap.
constexpr size_t kMaxQueuedLines = 500;  // the window never shows more

const char* TrayName(TrayState t) {
  switch (t) {
    case TrayState::Idle:
      return "idle";
    case TrayState::Busy:
      return "busy";
    default:
      return "offline";
  }
}

// Adds first and then drops the oldest, so a 501st entry leaves the newest 500. Message boxes and
// sounds share this limit.
void PushCapped(std::vector<std::string>& v, const std::string& s) {
  v.push_back(s);
  if (v.size() > kMaxQueuedLines) v.erase(v.begin());
}
}  // namespace

std::string SoundKind(const std::string& file) {
  // Without this test an empty name would match a sound option that is left empty.
  if (file.empty()) return {};
  // The order decides when two options name the same file: one used for both login and messages is
  // reported as "login".
  if (file == g_Options.loginSound) return "login";
  if (file == g_Options.userMessageSound) return "message";
  if (file == g_Options.logEventSound) return "log";
  return {};
}

// The listener captures this, so the feed must stay at its address while registered. The model
// must outlive the feed, whose destructor removes the listener.
ConsoleFeed::ConsoleFeed(CConsoleDlg& model) : m_Model(model) {
  m_Listener =
      m_Model.AddListener([this](ConsoleEvent e, const ConsoleEventArg& a) { OnEvent(e, a); });
}

ConsoleFeed::~ConsoleFeed() {
  m_Model.RemoveListener(m_Listener);
}

json ConsoleFeed::RowJson(const UserRow& r) {
  return {{"handle", r.handle}, {"login", r.login}, {"name", r.name}, {"state", r.state}};
}

json ConsoleFeed::Part(ConsoleEvent e) const {
  const CConsoleDlg& m = m_Model;
  switch (e) {
    case ConsoleEvent::Status:
      return {{"word", m.StatusWord()}, {"shown", m.StatusShown()}};
    case ConsoleEvent::Displays:
      return {{"sockets", m.SocketText()},
              {"users", m.UserText()},
              {"transfers", m.TransferText()},
              {"lostLog", m.LostLogText()}};
    case ConsoleEvent::Title:
      return {{"text", m.TitleText()},
              {"tray", TrayName(m.Tray())},
              {"tip", m.TrayTip()},
              {"online", m.OnlineButtonPressed()}};
    case ConsoleEvent::Menus:
      return {{"start", m.StartEnabled()},         {"stop", m.StopEnabled()},
              {"whenReady", m.WhenReadyEnabled()}, {"andExit", m.AndExitEnabled()},
              {"vfsys", m.VfSysButtons()},         {"advanced", m.AdvancedItems()}};
    case ConsoleEvent::Switches:
      return {{"whenReady", m.GoOfflineWhenReady()}, {"andExit", m.AndExit()}};
    case ConsoleEvent::Values:
      return {{"CK_PORT", g_Console.port},
              {"CK_IPNAME", g_Console.ipName},
              {"CK_MAXUSERS", g_Console.maxUsers},
              {"CK_MAXANON", g_Console.maxAnon},
              {"CK_NOLOGIN", g_Console.noLogin},
              {"CK_NOANON", g_Console.noAnon},
              {"tlsFingerprint", ServerTlsContext() ? ServerTlsContext()->Fingerprint() : ""}};
    default:
      return nullptr;
  }
}

namespace {
// FullState and TakeDelta both run through this table. A new part needs a row here and a case in
// Part; without the row its event is noted and cleared, but not sent.
const std::pair<ConsoleEvent, const char*> kParts[] = {
    {ConsoleEvent::Status, "status"},     {ConsoleEvent::Displays, "displays"},
    {ConsoleEvent::Title, "title"},       {ConsoleEvent::Menus, "menus"},
    {ConsoleEvent::Switches, "switches"}, {ConsoleEvent::Values, "values"},
};
}  // namespace

// Leaves the queued changes in place, so a log line still waiting can appear here and again in the
// next delta unless TakeDelta runs first.
json ConsoleFeed::FullState() const {
  json j = {{"type", "state"}};
  for (auto& [e, name] : kParts) j[name] = Part(e);
  json rows = json::array();
  for (auto& r : m_Model.Rows()) rows.push_back(RowJson(r));
  j["users"] = std::move(rows);
  j["sortColumn"] = m_Model.SortColumn();
  j["log"] = m_Model.LogLines();
  j["messages"] = m_Model.MessageLines();
  j["logLines"] = g_pLog ? g_pLog->Options().logLines : 50;
  j["product"] = {{"name", build_info::kProgramName}, {"version", build_info::kVersion}};
  return j;
}

void ConsoleFeed::Mark() {
  if (m_Dirty) return;
  // Set before the callback, so that events raised inside onDirty do not call it again and a
  // TakeDelta made there can reset it.
  m_Dirty = true;
  if (onDirty) onDirty();
}

void ConsoleFeed::OnEvent(ConsoleEvent e, const ConsoleEventArg& a) {
  switch (e) {
    case ConsoleEvent::UserRow:
      // A handle is in at most one of the two sets, and the last event wins: a row added and then
      // removed is sent only as a removal.
      m_Removed.erase(a.handle);
      m_Upserts.insert(a.handle);
      break;
    case ConsoleEvent::UserRemoved:
      m_Upserts.erase(a.handle);
      m_Removed.insert(a.handle);
      break;
    case ConsoleEvent::UsersCleared:
      // Earlier row changes can be dropped because TakeDelta then sends the whole current list.
      m_RowsReset = true;
      m_Upserts.clear();
      m_Removed.clear();
      break;
    case ConsoleEvent::LogLine:
      PushCapped(m_Log, a.text);
      break;
    case ConsoleEvent::LogCleared:
      // Lines queued before the clearing are dropped and later ones kept, so a receiver must apply
      // "logCleared" before "log".
      m_LogCleared = true;
      m_Log.clear();
      break;
    case ConsoleEvent::MessageLine:
      PushCapped(m_Messages, a.text);
      break;
    case ConsoleEvent::MessageBox:
      PushCapped(m_Boxes, a.text);
      break;
    case ConsoleEvent::Sound: {
      std::string kind = SoundKind(a.text);
      // Returns without Mark, so a sound that matches no option does not cause a send.
      if (kind.empty()) return;
      PushCapped(m_Sounds, kind);
      break;
    }
    case ConsoleEvent::Spy:
      m_Spies.insert(a.handle);
      break;
    default:
      m_Parts.insert(e);
      break;
  }
  Mark();
}

json ConsoleFeed::TakeDelta() {
  if (!m_Dirty) return nullptr;
  m_Dirty = false;
  json j = {{"type", "delta"}};
  for (auto& [e, name] : kParts)
    if (m_Parts.count(e)) j[name] = Part(e);
  m_Parts.clear();
  if (m_RowsReset) {
    json rows = json::array();
    for (auto& r : m_Model.Rows()) rows.push_back(RowJson(r));
    j["users"] = std::move(rows);
    j["sortColumn"] = m_Model.SortColumn();
  }
  if (!m_Upserts.empty()) {
    json up = json::array();
    // A handle whose row is gone from the model by now is skipped, so "upsert" can be an empty
    // list.
    for (long h : m_Upserts)
      if (const UserRow* r = m_Model.FindRow(h)) up.push_back(RowJson(*r));
    j["upsert"] = std::move(up);
  }
  if (!m_Removed.empty()) j["remove"] = m_Removed;
  m_RowsReset = false;
  m_Upserts.clear();
  m_Removed.clear();
  if (m_LogCleared) j["logCleared"] = true;
  if (!m_Log.empty()) j["log"] = m_Log;
  if (!m_Log.empty() || !m_Messages.empty())
    j["logLines"] = g_pLog ? g_pLog->Options().logLines : 50;
  if (!m_Messages.empty()) j["messages"] = m_Messages;
  if (!m_Boxes.empty()) j["boxes"] = m_Boxes;
  if (!m_Sounds.empty()) j["sounds"] = m_Sounds;
  m_LogCleared = false;
  m_Log.clear();
  m_Messages.clear();
  m_Boxes.clear();
  m_Sounds.clear();
  // The one entry is "type". The spy handles are still waiting then, so a null result does not
  // make TakeSpyChanges unnecessary.
  if (j.size() == 1) return nullptr;  // only spy changes
  return j;
}

// Empties the set but leaves m_Dirty alone; TakeDelta must be called as well, or later changes no
// longer reach onDirty.
std::set<long> ConsoleFeed::TakeSpyChanges() {
  std::set<long> s;
  s.swap(m_Spies);
  return s;
}
