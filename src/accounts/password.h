// Passwords: Argon2id hashes of the case-folded password, and the pool of
// threads that hashes and verifies them away from the main thread.
//
// The pool threads only compute: each job carries copies of the texts it
// needs and its completion is handed to the poster (the main thread's
// asio::post), where account data may be touched again. A connection has at
// most one verification in flight and the queue is bounded.
#pragma once
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

class CAccount;

// The login answers a wrong password after this delay (a timer of its own,
// started when the verification reports a mismatch).
inline constexpr int kWrongPasswordDelaySeconds = 1;

// Argon2id cost: 2 passes over 19 MiB by default.
struct PasswordCost {
  unsigned long long opsLimit = 2;
  size_t memLimit = 19u * 1024 * 1024;
};
// Tests only: a cheaper cost for every later hash (verification takes the
// cost from the hash itself).
void SetPasswordCostForTest(PasswordCost cost);
PasswordCost CurrentPasswordCost();

// True when the stored password item is a hash (not the clear text of an
// older database).
bool IsPasswordHash(const std::string& stored);
// Hashes the case-folded password. Slow on purpose: never on the main thread.
// Returns "" only when hashing fails (out of memory).
std::string HashPassword(const std::string& password);
// Compares a given password with a stored item: a hash is verified, a clear
// text compared without regard to case; an empty item matches nothing. Slow
// (the full cost also for an empty or clear item, so timing tells nothing).
bool VerifyStoredPassword(const std::string& stored, const std::string& password);

// Keyed fast hash (per-process random key) of a stored item and a given
// password, used to remember successful verifications per account.
std::array<unsigned char, 32> PasswordCacheTag(const std::string& stored,
                                               const std::string& password);

class CPasswordPool {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  enum Submit { kQueued, kBusy, kQueueFull };

  // threads 0 means min(cores, 8); queueLimit bounds the jobs waiting.
  explicit CPasswordPool(Poster poster, unsigned threads = 0, size_t queueLimit = 256);
  // Stops the threads; jobs still waiting are dropped without completion.
  ~CPasswordPool();
  CPasswordPool(const CPasswordPool&) = delete;
  CPasswordPool& operator=(const CPasswordPool&) = delete;

  // Main thread, AccountLock held or not. Verifies password against the
  // user's stored item; done(match) runs through the poster. A verification
  // remembered for this account and password answers without a new Argon2
  // run (still through the poster); a wrong password always costs the full
  // run. After a match the remembered tag is stored on the account found by
  // name again (so a deleted account is never touched). kBusy when connKey
  // already has a verification in flight, kQueueFull when the queue is full;
  // done is then never called. done must itself check that its connection
  // still exists. A completion may safely run after the pool is destroyed.
  Submit VerifyAccount(uint64_t connKey, const CAccount& user, const std::string& password,
                       std::function<void(bool match)> done);
  // Hashes password on the pool; done(hash) through the poster ("" on failure).
  Submit Hash(const std::string& password, std::function<void(std::string hash)> done);
  // Hashes every clear password of the users list on the pool; each hash
  // replaces the clear text if the record still holds it when it arrives.
  // Returns the number of jobs queued.
  size_t HashClearPasswords();
  // Sets the cache of successful verifications on or off (on by default).
  void SetCacheEnabled(bool on) { m_Cache = on; }
  unsigned Threads() const { return static_cast<unsigned>(m_Threads.size()); }
  // Jobs waiting for a thread (not those being worked on).
  size_t Waiting() const;

 private:
  struct Job {
    std::function<void()> work;
  };
  Submit Push(uint64_t connKey, bool track, std::function<void()> work);
  void Run();

  Poster m_Poster;
  size_t m_QueueLimit;
  bool m_Cache = true;
  mutable std::mutex m_Mutex;
  std::condition_variable m_Cv;
  std::deque<Job> m_Queue;
  // Connections with a verification in flight; shared with the posted
  // completions, which may run after the pool is gone.
  struct InFlight {
    std::mutex mutex;
    std::unordered_set<uint64_t> keys;
  };
  std::shared_ptr<InFlight> m_InFlight = std::make_shared<InFlight>();
  bool m_Stop = false;
  std::vector<std::thread> m_Threads;
};

// The pool of the process, its completions posted to the event loop. Made by
// StartPasswordPool (nothing when it exists already), gone after
// StopPasswordPool; PasswordPool() needs it made.
void StartPasswordPool();
void StopPasswordPool();
CPasswordPool& PasswordPool();
// The pool of the process, or null while none is made.
CPasswordPool* FindPasswordPool();
