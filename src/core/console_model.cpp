// CConsoleDlg: state of the operator's window and its change notifications.
#include "core/console_model.h"

#include <fmt/printf.h>

#include <algorithm>
#include <ctime>

#include "log/log.h"
#include "core/build_info.h"

CConsoleDlg& Console() {
  static CConsoleDlg console;
  return console;
}

void CConsoleDlg::Create(const CIniFile& ini) {
  g_Console.Load(ini);
}

void CConsoleDlg::Notify(ConsoleEvent e, ConsoleEventArg arg) {
  // Copy so that a listener may remove itself.
  auto listeners = m_Listeners;
  for (auto& [id, l] : listeners) l(e, arg);
}

void CConsoleDlg::SetStatusText(const std::string& word) {
  if (!word.empty()) m_StatusWord = word;
  m_StatusShown = m_StatusWord;
  Notify(ConsoleEvent::Status);
}

void CConsoleDlg::BlankStatus() {
  m_StatusShown.clear();
  Notify(ConsoleEvent::Status);
}

void CConsoleDlg::RefreshDisplays(int socketsInUse, int socketCapacity, int usersOnline,
                                  int connectionCap, int transfers) {
  m_SocketText = fmt::sprintf("%d of %d sockets", socketsInUse, socketCapacity);
  m_UsersOnline = usersOnline;
  m_ConnectionCap = connectionCap;
  m_UserText = UserTextFor(g_Console.maxUsers);
  m_TransferText = fmt::sprintf("%d file xfers", transfers);
  Notify(ConsoleEvent::Displays);
}

void CConsoleDlg::SetLostLogLines(uint64_t lost) {
  if (lost == m_LostLogLines) return;
  m_LostLogLines = lost;
  m_LostLogText =
      lost ? fmt::sprintf("%llu log lines lost", static_cast<unsigned long long>(lost)) : "";
  Notify(ConsoleEvent::Displays);
}

std::string CConsoleDlg::UserTextFor(int maxUsers) const {
  return fmt::sprintf("%d of %d (%d) Users", m_UsersOnline, maxUsers, m_ConnectionCap);
}

void CConsoleDlg::MaxUsersChanged() {
  // A blanked display stays blank until the counters are shown again.
  if (m_UserText.empty() || m_UserText == UserTextFor(g_Console.maxUsers)) return;
  m_UserText = UserTextFor(g_Console.maxUsers);
  Notify(ConsoleEvent::Displays);
}

void CConsoleDlg::ClearDisplays() {
  m_SocketText.clear();
  m_UserText.clear();
  m_TransferText.clear();
  Notify(ConsoleEvent::Displays);
}

void CConsoleDlg::UpdateTitle(bool online, int usersOnline) {
  m_OnlinePressed = online;
  std::string state;
  if (!online) {
    state = "OFFLINE";
    m_Tray = TrayState::Offline;
  } else if (usersOnline > 0) {
    state = fmt::sprintf("%d connection(s)", usersOnline);
    m_Tray = TrayState::Busy;
  } else {
    state = "Idle";
    m_Tray = TrayState::Idle;
  }
  m_Title = fmt::sprintf("%s - %s %s", state, build_info::kProgramName, build_info::kVersion);
  m_TrayTip = fmt::sprintf("Port %d: %s", g_Console.port, state);
  Notify(ConsoleEvent::Title);
}

void CConsoleDlg::UpdateUserRow(long handle, time_t loginTime, const std::string& displayName,
                                const std::string& state, bool remove) {
  auto it = m_Rows.find(handle);
  if (it == m_Rows.end()) {
    if (remove) return;
    UserRow row;
    row.handle = handle;
    struct tm lt;
    localtime_r(&loginTime, &lt);
    char buf[16];
    strftime(buf, sizeof buf, "%H:%M", &lt);
    row.login = buf;
    it = m_Rows.emplace(handle, row).first;
  }
  if (remove) {
    m_Rows.erase(it);
    Notify(ConsoleEvent::UserRemoved, {handle, ""});
    return;
  }
  // The name column leaves out the leading handle ("%05ld ").
  size_t sp = displayName.find(' ');
  it->second.name = sp == std::string::npos ? displayName : displayName.substr(sp + 1);
  it->second.state = state;
  Notify(ConsoleEvent::UserRow, {handle, ""});
}

void CConsoleDlg::ClearUserRows() {
  m_Rows.clear();
  Notify(ConsoleEvent::UsersCleared);
}

std::vector<UserRow> CConsoleDlg::Rows() const {
  std::vector<UserRow> rows;
  for (auto& [h, r] : m_Rows) rows.push_back(r);
  auto key = [this](const UserRow& r) -> std::string {
    switch (m_SortColumn) {
      case 1:
        return r.login;
      case 2:
        return r.name;
      case 3:
        return r.state;
      default:
        return fmt::sprintf("%05ld", r.handle);
    }
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const UserRow& a, const UserRow& b) { return key(a) < key(b); });
  return rows;
}

const UserRow* CConsoleDlg::FindRow(long handle) const {
  auto it = m_Rows.find(handle);
  return it == m_Rows.end() ? nullptr : &it->second;
}

void CConsoleDlg::SetSortColumn(int column) {
  if (column < 0 || column > 3) return;
  m_SortColumn = column;
  Notify(ConsoleEvent::UsersCleared);  // the whole order changes
}

void CConsoleDlg::AddLogLine(const std::string& line, int limit) {
  CSystemLog::AddWindowLine(m_LogLines, line, limit);
  Notify(ConsoleEvent::LogLine, {0, line});
}

void CConsoleDlg::ClearLogWindow() {
  m_LogLines.clear();
  Notify(ConsoleEvent::LogCleared);
}

void CConsoleDlg::AddUserMessage(const std::string& line, int limit) {
  CSystemLog::AddWindowLine(m_MessageLines, line, limit);
  Notify(ConsoleEvent::MessageLine, {0, line});
}

void CConsoleDlg::SetServiceMenus(bool startEnabled, bool stopEnabled) {
  m_StartEnabled = startEnabled;
  m_StopEnabled = stopEnabled;
  Notify(ConsoleEvent::Menus);
}

void CConsoleDlg::EnableOfflineSwitches(bool whenReadyEnabled, bool andExitEnabled) {
  m_WhenReadyEnabled = whenReadyEnabled;
  m_AndExitEnabled = andExitEnabled;
  Notify(ConsoleEvent::Menus);
}

void CConsoleDlg::SetVfSysButtons(bool enabled) {
  m_VfSysButtons = enabled;
  Notify(ConsoleEvent::Menus);
}

void CConsoleDlg::SetAdvancedItems(bool enabled) {
  m_AdvancedItems = enabled;
  Notify(ConsoleEvent::Menus);
}

void CConsoleDlg::SetGoOfflineWhenReady(bool on) {
  m_WhenReady = on;
  Notify(ConsoleEvent::Switches);
}

void CConsoleDlg::SetAndExit(bool on) {
  m_AndExit = on;
  Notify(ConsoleEvent::Switches);
}

void CConsoleDlg::TakeOverValues(const ConsoleValues& v, CIniFile& ini) {
  g_Console = v;
  if (g_Console.ipName.size() > 30) g_Console.ipName.resize(30);
  g_Console.Save(ini);
  Notify(ConsoleEvent::Values);
  MaxUsersChanged();
}

void CConsoleDlg::ValuesChanged() {
  Notify(ConsoleEvent::Values);
  MaxUsersChanged();
}

void CConsoleDlg::MessageBox(const std::string& text) {
  Notify(ConsoleEvent::MessageBox, {0, text});
}

void CConsoleDlg::PlaySound(const std::string& file) {
  Notify(ConsoleEvent::Sound, {0, file});
}

void CConsoleDlg::SpyChanged(long handle) {
  Notify(ConsoleEvent::Spy, {handle, ""});
}

int CConsoleDlg::AddListener(Listener l) {
  int id = m_NextListener++;
  m_Listeners[id] = std::move(l);
  return id;
}

void CConsoleDlg::RemoveListener(int id) {
  m_Listeners.erase(id);
}
