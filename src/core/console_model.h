// The console's model: everything the operator's window shows and holds,
// kept on the main thread and observed by the web console. The server core
// calls the operations below; each change is announced to the listeners so
// that a browser can follow every change (and get the whole state when it
// reconnects).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/settings.h"

// What changed; the listener reads the new state from the model.
enum class ConsoleEvent {
  Status,        // status word or its blink
  Displays,      // socket, user and transfer texts
  Title,         // title text, tray state and tooltip
  UserRow,       // a user row was added or changed (handle in the argument)
  UserRemoved,   // a user row was removed (handle in the argument)
  UsersCleared,  // every row removed
  LogLine,       // a line was added to the log window
  LogCleared,    // the log window was emptied
  MessageLine,   // a line was added to "Messages from the users"
  Menus,         // Start/Stop Service, the offline switches, VfSys buttons, advanced items
  Switches,      // "Go offline when ready" / "and exit" values
  Values,        // the six IS_CONSOLE values
  MessageBox,    // a message for every open console session (text in the argument)
  Sound,         // a sound file to play (file in the argument)
  Spy,           // a user's spy data should be refreshed (handle in the argument)
};

struct ConsoleEventArg {
  long handle = 0;
  std::string text;
};

// One row of the user list.
struct UserRow {
  long handle = 0;
  std::string login;  // "%H:%M" of the connection's start
  std::string name;   // display name without the leading handle
  std::string state;  // state text
};

// Tray state shown as the page icon.
enum class TrayState { Offline, Idle, Busy };

class CConsoleDlg {
 public:
  // Reads the six IS_CONSOLE values into g_Console.
  void Create(const CIniFile& ini);

  // Shows word and remembers it; an empty word shows the remembered one again.
  void SetStatusText(const std::string& word);
  // Blanks the status field (blinking while offline).
  void BlankStatus();
  const std::string& StatusShown() const { return m_StatusShown; }
  const std::string& StatusWord() const { return m_StatusWord; }

  // Refreshes the three counter fields; the user field also updates the title.
  void RefreshDisplays(int socketsInUse, int socketCapacity, int usersOnline, int connectionCap,
                       int transfers);
  void ClearDisplays();
  const std::string& SocketText() const { return m_SocketText; }
  const std::string& UserText() const { return m_UserText; }
  const std::string& TransferText() const { return m_TransferText; }
  // Log lines lost because the log file could not be written: the display
  // reads "%llu log lines lost" ("" while none are).
  void SetLostLogLines(uint64_t lost);
  const std::string& LostLogText() const { return m_LostLogText; }

  // Title and tray from the online flag and the number of users online.
  void UpdateTitle(bool online, int usersOnline);
  const std::string& TitleText() const { return m_Title; }
  const std::string& TrayTip() const { return m_TrayTip; }
  TrayState Tray() const { return m_Tray; }
  bool OnlineButtonPressed() const { return m_OnlinePressed; }

  // Adds, updates or removes the row of a connection.
  void UpdateUserRow(long handle, time_t loginTime, const std::string& displayName,
                     const std::string& state, bool remove);
  void ClearUserRows();
  // Rows sorted by the sort column (byte-wise, ascending).
  std::vector<UserRow> Rows() const;
  // The row of a handle; null when there is none.
  const UserRow* FindRow(long handle) const;
  size_t RowCount() const { return m_Rows.size(); }
  void SetSortColumn(int column);
  int SortColumn() const { return m_SortColumn; }

  // Log window and "Messages from the users": newest first, at most limit lines.
  void AddLogLine(const std::string& line, int limit);
  void ClearLogWindow();
  void AddUserMessage(const std::string& line, int limit);
  const std::deque<std::string>& LogLines() const { return m_LogLines; }
  const std::deque<std::string>& MessageLines() const { return m_MessageLines; }

  // Menu and switch state as the core sets it.
  void SetServiceMenus(bool startEnabled, bool stopEnabled);
  void EnableOfflineSwitches(bool whenReadyEnabled, bool andExitEnabled);
  void SetVfSysButtons(bool enabled);
  void SetAdvancedItems(bool enabled);
  bool StartEnabled() const { return m_StartEnabled; }
  bool StopEnabled() const { return m_StopEnabled; }
  bool WhenReadyEnabled() const { return m_WhenReadyEnabled; }
  bool AndExitEnabled() const { return m_AndExitEnabled; }
  bool VfSysButtons() const { return m_VfSysButtons; }
  bool AdvancedItems() const { return m_AdvancedItems; }

  // "Go offline when ready" and "and exit".
  bool GoOfflineWhenReady() const { return m_WhenReady; }
  bool AndExit() const { return m_AndExit; }
  void SetGoOfflineWhenReady(bool on);
  void SetAndExit(bool on);

  // Takes over all six values at once and writes every IS_CONSOLE key.
  void TakeOverValues(const ConsoleValues& v, CIniFile& ini);
  // Announces that the core changed g_Console (the detected IP name, the
  // SITE switches) without writing the settings file.
  void ValuesChanged();

  // A message box for every open console session.
  void MessageBox(const std::string& text);
  void PlaySound(const std::string& file);
  void SpyChanged(long handle);

  using Listener = std::function<void(ConsoleEvent, const ConsoleEventArg&)>;
  // Registers a listener; returns an id for RemoveListener.
  int AddListener(Listener l);
  void RemoveListener(int id);

 private:
  void Notify(ConsoleEvent e, ConsoleEventArg arg = {});
  // The user field for the last counters shown and a maximum.
  std::string UserTextFor(int maxUsers) const;
  // Shows the user field again when the maximum it shows changed.
  void MaxUsersChanged();

  std::string m_StatusWord = "OFFLINE";
  std::string m_StatusShown = "OFFLINE";
  std::string m_SocketText, m_UserText, m_TransferText;
  std::string m_LostLogText;
  uint64_t m_LostLogLines = 0;
  int m_UsersOnline = 0, m_ConnectionCap = 0;  // as last shown in the user field
  std::string m_Title, m_TrayTip;
  TrayState m_Tray = TrayState::Offline;
  bool m_OnlinePressed = false;
  std::map<long, UserRow> m_Rows;
  int m_SortColumn = 0;
  std::deque<std::string> m_LogLines, m_MessageLines;
  bool m_StartEnabled = true, m_StopEnabled = false;
  bool m_WhenReadyEnabled = false, m_AndExitEnabled = false;
  bool m_VfSysButtons = false, m_AdvancedItems = false;
  bool m_WhenReady = false, m_AndExit = false;
  std::map<int, Listener> m_Listeners;
  int m_NextListener = 1;
};

// The console of the process.
CConsoleDlg& Console();
