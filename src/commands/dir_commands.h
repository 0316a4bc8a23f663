// The directory commands: CWD/XCWD and CDUP/XCUP change the current
// directory (with the directory's message file in the reply), PWD/XPWD show
// it, MKD/XMKD and RMD/XRMD create and remove directories. Every client path
// is resolved by GetPath for the account; disk changes go through the
// virtual file system's operations, which also work without a tree.
#pragma once

class CUserSock;

// Each handler answers through SendCtrlMsg and returns true (none of them
// destroys the connection). They need a logged-in connection.
bool HandleCwd(CUserSock& u);   // m_Param: the path
bool HandleCdup(CUserSock& u);  // the path ".."
bool HandlePwd(CUserSock& u);
bool HandleMkd(CUserSock& u);  // m_Param: the new directory
bool HandleRmd(CUserSock& u);  // m_Param: the directory to remove

// Registers the five handlers.
void InstallDirCommands();
