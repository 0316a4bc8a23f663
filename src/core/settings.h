// The server's settings: the "Options Tab" values, the SITE authorisation
// list, the "IS_CONSOLE", "Network" and "Service" values, with their load and
// save operations on the profile file of the working directory.
#pragma once
#include <string>
#include <vector>

#include "platform/ini_file.h"

// Name of the settings file, relative to the working directory.
inline constexpr const char* kSettingsFile = "RozEverar.ini";

// Section "Options Tab", in the order its keys are written.
struct OptionsTab {
  int goOnline = 0;                                 // "Go Online"
  int advancedMode = 0;                             // "Advanced mode"
  int minimizeOnStartup = 0;                        // "Minimize on startup"
  int showStartupBanner = 1;                        // "Show Startup Banner"
  int protectConsole = 0;                           // "Protect Console"
  int acknowledgeShutdown = 1;                      // "Acknowdledge Shutdown"
  int vfsType = 0;                                  // "Visual File System Type": 0 UNIX, 1 DOS
  std::string dirMessageFile = ".message.ftp.txt";  // "Dir message filename"
  int systResponse = 1;                             // "SYST response"
  int autostartVfSys = 0;                           // "Autostart VfSys"
  std::string vfsPath;                              // "VfSys Path"
  int vfsReadThrough = 0;                           // "VfSys Read Trough"
  int disableIndex = 0;                             // "Disable Index"
  int disableRecursiveList = 0;                     // "Disable Recursive LIST"
  int disableDlCounter = 0;                         // "Disable Visual File DL Counter"
  int vfsMapSpace = 1;                              // "VfSys Map Space"
  std::string systemEmail;                          // "System Email"
  std::string serverName;                           // "Server Name"
  int serverPriority = 2;                           // "Server Priority"
  std::string loginSound;                           // "Login Sound"
  std::string logEventSound;                        // "Log Event Sound"
  std::string userMessageSound;                     // "User Message Sound"

  OptionsTab();
};

// One SITE verb's authorisation: the classes that may run it, separated by
// ";"; a name starting with "[" stands for everybody.
struct SiteAuthEntry {
  std::string verb;
  std::string help;
  std::string classes;
};

// Section "IS_CONSOLE": the values the console shows and edits.
struct ConsoleValues {
  int port = 21;                     // CK_PORT
  std::string ipName = "localhost";  // CK_IPNAME
  int maxUsers = 50;                 // CK_MAXUSERS
  int maxAnon = 10;                  // CK_MAXANON
  int noLogin = 0;                   // CK_NOLOGIN
  int noAnon = 1;                    // CK_NOANON

  void Load(const CIniFile& ini);
  void Save(CIniFile& ini) const;
};

// Platform additions: drive table, scramble keys of the account database,
// console address.
struct PlatformValues {
  std::string drives = "c=/";
  std::string consoleAddress = "127.0.0.1:8021";
  void Load(const CIniFile& ini);
};

// Section "Network": how the server talks to clients, limits of logins and
// data connections.
struct NetworkValues {
  int classicReplyCodes = 0;  // "Classic Reply Codes": 1 sends the classic reply codes
  // "Login Timeout": seconds from connecting within which USER and PASS
  // must have succeeded; 0 turns the deadline off.
  int loginTimeout = 60;
  // "Data Timeout": seconds a running transfer may go without moving a byte
  // before it is aborted; 0 switches the limit off (the account's idle limit
  // still applies when it is shorter).
  int dataTimeout = 300;
  // "IPv6": 1 also listens on [::] (IPv6 only) on the port of the IPv4
  // listener; 0 serves IPv4 only.
  int ipv6 = 1;
  // "Passive Ports": "first-last" range for passive listeners; empty: any
  // free port.
  std::string passivePorts;
  // "Passive Address": the address announced in 227, or "MASK=ADDRESS" pairs
  // separated by ";" (first match wins, "*" for the rest); empty: the local
  // address of the control connection.
  std::string passiveAddress;
  // "Proxy Protocol From": address masks of the proxies whose PROXY header
  // is taken (v1 and v2); empty: PROXY is off.
  std::string proxyProtocolFrom;
  int maxConnectionsPerIp = 0;           // "Max Connections Per IP": 0 no limit
  int maxConnectionsPerIpPerMinute = 0;  // "Max Connections Per IP Per Minute": 0 no limit
  int banThreshold = 0;                  // "Ban Threshold": score that bans; 0 off
  int banWindow = 600;                   // "Ban Window": seconds the score counts
  int banTime = 900;                     // "Ban Time": seconds of the first ban
  int banLoopback = 0;                   // "Ban Loopback": 1 lets loopback be banned
  int keepalive = 1;                     // "Keepalive": TCP keepalive on control connections
  // "IO Threads": threads that move the bytes of data connections; -1 one
  // per core less one (at least one), 0 none (everything on the main
  // thread). Read at start.
  int ioThreads = -1;
  void Load(const CIniFile& ini);
  // Writes every key of the section in one replacement of the file; a
  // failed write is logged as an error (false).
  bool Save(CIniFile& ini) const;
};

// Section "TLS": FTPS on the control and data connections. Read once at
// start.
struct TlsValues {
  int enable = 0;  // "Enable": 1 offers AUTH TLS (and the implicit port)
  // "Certificate", "Key": PEM files of the certificate chain and its key,
  // relative to the working directory or absolute. Missing at a start with
  // TLS on: a self-signed certificate is made.
  std::string certificate = "vireo-cert.pem";
  std::string key = "vireo-key.pem";
  int implicitPort = 0;  // "Implicit Port": TLS from the first byte; 0 off
  int requireTls = 0;    // "Require TLS": 1 refuses a login without AUTH TLS
  // "Require Protected Data": 1 refuses data connections without PROT P.
  int requireProtectedData = 0;
  // "Require Session Reuse": a TLS data connection must resume its control
  // connection's session.
  int requireSessionReuse = 1;
  // "Plain Allowed From": address masks exempt from both requirements.
  std::string plainAllowedFrom;
  // "Allow Missing Close Notify": an upload that ends without the client's
  // close_notify is complete (logged at debug level); 0 aborts it.
  int allowMissingCloseNotify = 1;
  // "Allow CBC": 1 also offers the CBC cipher suites of TLS 1.2 (ECDHE key
  // exchange still), for clients that know no AEAD suite.
  int allowCbc = 0;
  void Load(const CIniFile& ini);
  // Writes every key in one batch; failed writes are logged as errors.
  void Save(CIniFile& ini) const;
};

// Section "Service": running as a system service. Read once at start.
struct ServiceValues {
  // "Run As": "user" or "user:group". A server started as root switches to
  // it before it touches the working directory, keeping only the right to
  // bind ports below 1024. Empty: no switch.
  std::string runAs;
  // "Allow Root": 1 lets a server started as root without "Run As" serve as
  // root; otherwise such a start is refused.
  int allowRoot = 0;
  // "Transfer Log": the transfer log (one xferlog line per finished or
  // aborted file transfer), relative to the working directory; empty: none.
  std::string transferLog;
  // "Metrics Token": a bearer token that opens /metrics of the console
  // without a console session; empty: the console session only.
  std::string metricsToken;
  void Load(const CIniFile& ini);
};

extern OptionsTab g_Options;
extern std::vector<SiteAuthEntry> g_SiteAuth;
extern ConsoleValues g_Console;
extern PlatformValues g_Platform;
extern NetworkValues g_Network;
extern ServiceValues g_Service;
extern TlsValues g_Tls;

// The settings file of the working directory.
CIniFile& SettingsIni();

// Reads "Options Tab" and rebuilds the SITE authorisation list from "SITE".
void LoadOptionsAndSite(const CIniFile& ini);
// Writes every "Options Tab" key in order, then every SITE entry. Failed
// writes are logged as errors.
void SaveOptionsAndSite(CIniFile& ini);
// The fixed SITE entries with their default class lists.
std::vector<SiteAuthEntry> DefaultSiteAuth();
