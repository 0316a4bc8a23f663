// What the web console's pages are told: the whole state of the console
// model as one JSON message, and its changes since the last push as a
// "delta" message. Changes are collected per kind (a row changed ten times
// is sent once), so a busy server costs one small message per push.
#pragma once
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/console_model.h"

class ConsoleFeed {
 public:
  // Listens to model until destroyed.
  explicit ConsoleFeed(CConsoleDlg& model);
  ~ConsoleFeed();
  ConsoleFeed(const ConsoleFeed&) = delete;
  ConsoleFeed& operator=(const ConsoleFeed&) = delete;

  // {"type":"state", ...}: everything a page shows.
  nlohmann::json FullState() const;
  // {"type":"delta", ...} with the changes since the last call; null when
  // nothing changed.
  nlohmann::json TakeDelta();
  // Handles whose spy data changed since the last call.
  std::set<long> TakeSpyChanges();
  bool Dirty() const { return m_Dirty; }

  // Called at the first change after a TakeDelta (to schedule a push).
  std::function<void()> onDirty;

  // One row as JSON.
  static nlohmann::json RowJson(const UserRow& r);

 private:
  void OnEvent(ConsoleEvent e, const ConsoleEventArg& a);
  nlohmann::json Part(ConsoleEvent e) const;
  void Mark();

  CConsoleDlg& m_Model;
  int m_Listener = 0;
  bool m_Dirty = false;
  std::set<ConsoleEvent> m_Parts;  // Status, Displays, Title, Menus, Switches, Values
  std::set<long> m_Upserts, m_Removed, m_Spies;
  bool m_RowsReset = false;
  std::vector<std::string> m_Log, m_Messages, m_Boxes, m_Sounds;
  bool m_LogCleared = false;
};

// Which sound setting a file is: "login", "message", "log"; empty for none.
std::string SoundKind(const std::string& file);
