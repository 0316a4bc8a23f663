// The SITE command family: messages to the console and to other users, the
// list of users online, owner, class and mode changes in the virtual file
// system, kicks, account switches, closing and opening the system, the
// anonymous switch and the shutdown. The dispatcher has checked the verb's
// parameter rules and its class list (SiteAllowed) before a handler runs.
#pragma once
#include <cstddef>

class CUserSock;

// Pending messages a user may hold; a SITE MSGU that would pass it is refused.
inline constexpr size_t kMaxPendingMessages = 64 * 1024;

// Each handler runs one SITE verb for u with its parameter in u.m_Param and
// answers through SendCtrlMsg. False when u may have been destroyed (a KICK
// of oneself, SHUTDOWN).
bool SiteMsg(CUserSock& u);
bool SiteChown(CUserSock& u);
bool SiteChgrp(CUserSock& u);
bool SiteChmod(CUserSock& u);
bool SiteWho(CUserSock& u);
bool SiteMsgu(CUserSock& u);
bool SiteShutdown(CUserSock& u);
bool SiteDisable(CUserSock& u);
bool SiteEnable(CUserSock& u);
bool SiteKick(CUserSock& u);
bool SiteClose(CUserSock& u);
bool SiteOpen(CUserSock& u);
bool SiteAnon(CUserSock& u);
// Replies 200 "A new icon is added to the system tray." and refreshes the
// console's tray state. No class list names ICON, so the dispatcher refuses
// it to everybody.
bool SiteIcon(CUserSock& u);

// Registers the handlers above with the dispatcher.
void InstallSiteCommands();
