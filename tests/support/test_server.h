// Runs the server in this process for protocol tests: the start-up sequence
// in the current working directory (use a TempSite), online on a free
// loopback port (IPv4, and IPv6 on the same port unless the settings turn
// it off), its event loop on a background thread. Only that thread
// touches server state; use Run() to look at it from a test.
#pragma once
#include <functional>
#include <string>
#include <thread>
#include <vector>

class TestServer {
 public:
  // Starts the server; the settings file of the current directory is used
  // with CK_PORT replaced by a free port. Check Started().
  TestServer();
  // Stops the server with the orderly exit (accounts saved, no question).
  ~TestServer();
  bool Started() const { return m_Port != 0; }
  int Port() const { return m_Port; }
  // Runs fn on the server's thread and waits until it has run; the tasks
  // the server's handlers had posted until then run first.
  void Run(const std::function<void()>& fn);
  // Writes the pending log lines to the log file now.
  void FlushLog();
  // The orderly exit now; true when the event loop ended.
  bool Stop();

 private:
  std::thread m_Thread;
  int m_Port = 0;
  bool m_Stopped = false;
};

// A port that was free a moment ago on 127.0.0.1 and on [::] (for the
// server's IPv6 listener).
int FreeLoopbackPort();
// Whether this machine has the IPv6 loopback address ::1.
bool Ipv6LoopbackAvailable();

// Tests run as root on CI, where a server refuses to serve as root: when the
// process is root, the settings file iniPath gets "Allow Root=1" in section
// Service, unless it already says "Allow Root" or "Run As" there. With
// VIREO_TEST_IO_THREADS set, "IO Threads" in section Network gets its value
// unless the file has one.
void AllowRootForTests(const std::string& iniPath);

// The vireo binary run as a separate process (VIREO_BIN, set for tests).
class VireoProcess {
 public:
  // Starts `vireo --workdir dir args...`; stderr goes to a file. With
  // maxFiles > 0 the process's open-file limit (soft and hard) is set to it.
  VireoProcess(const std::string& dir, const std::vector<std::string>& args, int maxFiles = 0);
  ~VireoProcess();  // kills the process if it still runs
  // Waits for the exit; the exit code, or -1 on time-out / a signal.
  int Wait(int timeoutMs = 10000);
  void Signal(int sig);
  std::string Stderr() const;
  int Pid() const { return m_Pid; }
  // Waits until 127.0.0.1:port accepts connections.
  static bool WaitListening(int port, int timeoutMs = 10000);

 private:
  int m_Pid = -1;
  std::string m_ErrFile;
};
