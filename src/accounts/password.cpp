// Argon2id password hashes (libsodium) and the verification pool.
#include "accounts/password.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>

#include "accounts/account.h"
#include "log/log.h"
#include "platform/event_loop.h"
#include "platform/text.h"

namespace {
std::atomic<unsigned long long> g_Ops{PasswordCost{}.opsLimit};
std::atomic<size_t> g_Mem{PasswordCost{}.memLimit};

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) LogMsg(LOG_ERROR, "InitSodium(): libsodium could not start.");
  });
}

const unsigned char* CacheKey() {
  static unsigned char key[crypto_generichash_KEYBYTES];
  static std::once_flag once;
  std::call_once(once, [] {
    InitSodium();
    randombytes_buf(key, sizeof key);
  });
  return key;
}

// A hash of a random password: verified against when the stored item cannot
// match, so that every wrong password costs the same.
const std::string& DummyHash() {
  static std::string hash;
  static std::once_flag once;
  std::call_once(once, [] {
    unsigned char r[16];
    randombytes_buf(r, sizeof r);
    hash = HashPassword(std::string(reinterpret_cast<char*>(r), sizeof r));
  });
  return hash;
}
}  // namespace

void SetPasswordCostForTest(PasswordCost cost) {
  g_Ops = std::max<unsigned long long>(cost.opsLimit, crypto_pwhash_OPSLIMIT_MIN);
  g_Mem = std::max<size_t>(cost.memLimit, crypto_pwhash_MEMLIMIT_MIN);
}

PasswordCost CurrentPasswordCost() {
  return {g_Ops.load(), g_Mem.load()};
}

bool IsPasswordHash(const std::string& stored) {
  return stored.size() > 16 && stored.rfind("$argon2id$", 0) == 0;
}

std::string HashPassword(const std::string& password) {
  InitSodium();
  std::string folded = FoldLower(password);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, folded.data(), folded.size(), g_Ops.load(), g_Mem.load(),
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    sodium_memzero(folded.data(), folded.size());
    return "";
  }
  sodium_memzero(folded.data(), folded.size());
  return out;
}

bool VerifyStoredPassword(const std::string& stored, const std::string& password) {
  InitSodium();
  std::string folded = FoldLower(password);
  bool match = false;
  if (IsPasswordHash(stored)) {
    match = crypto_pwhash_str_verify(stored.c_str(), folded.data(), folded.size()) == 0;
  } else {
    const std::string& dummy = DummyHash();
    if (crypto_pwhash_str_verify(dummy.c_str(), folded.data(), folded.size()) == 0) match = false;
    std::string want = FoldLower(stored);
    match = !stored.empty() && want.size() == folded.size() &&
            sodium_memcmp(want.data(), folded.data(), want.size()) == 0;
    sodium_memzero(want.data(), want.size());
  }
  sodium_memzero(folded.data(), folded.size());
  return match;
}

std::array<unsigned char, 32> PasswordCacheTag(const std::string& stored,
                                               const std::string& password) {
  std::array<unsigned char, 32> tag{};
  std::string folded = FoldLower(password);
  crypto_generichash_state st;
  crypto_generichash_init(&st, CacheKey(), crypto_generichash_KEYBYTES, tag.size());
  uint64_t n = stored.size();
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&n), sizeof n);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(stored.data()),
                            stored.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(folded.data()),
                            folded.size());
  crypto_generichash_final(&st, tag.data(), tag.size());
  sodium_memzero(folded.data(), folded.size());
  return tag;
}

CPasswordPool::CPasswordPool(Poster poster, unsigned threads, size_t queueLimit)
    : m_Poster(std::move(poster)), m_QueueLimit(std::max<size_t>(queueLimit, 1)) {
  InitSodium();
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned i = 0; i < threads; ++i) m_Threads.emplace_back([this] { Run(); });
}

CPasswordPool::~CPasswordPool() {
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Stop = true;
    m_Queue.clear();
  }
  m_Cv.notify_all();
  for (std::thread& t : m_Threads) t.join();
}

void CPasswordPool::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> l(m_Mutex);
      m_Cv.wait(l, [this] { return m_Stop || !m_Queue.empty(); });
      if (m_Stop) return;
      job = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    job.work();
  }
}

size_t CPasswordPool::Waiting() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Queue.size();
}

CPasswordPool::Submit CPasswordPool::Push(uint64_t connKey, bool track,
                                          std::function<void()> work) {
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    std::lock_guard<std::mutex> f(m_InFlight->mutex);
    if (track && m_InFlight->keys.count(connKey)) return kBusy;
    if (m_Queue.size() >= m_QueueLimit) return kQueueFull;
    if (track) m_InFlight->keys.insert(connKey);
    m_Queue.push_back({std::move(work)});
  }
  m_Cv.notify_one();
  return kQueued;
}

CPasswordPool::Submit CPasswordPool::VerifyAccount(uint64_t connKey, const CAccount& user,
                                                   const std::string& password,
                                                   std::function<void(bool)> done) {
  std::string stored, name;
  bool cached = false;
  {
    AccountGuard g(AccountLock());
    stored = user.m_Security.m_Password;
    name = user.m_Name;
    if (m_Cache && user.m_PassCacheValid && !stored.empty()) {
      auto tag = PasswordCacheTag(stored, password);
      cached = sodium_memcmp(tag.data(), user.m_PassCache.data(), tag.size()) == 0;
    }
  }
  auto finish = [inFlight = m_InFlight, cache = m_Cache, connKey, stored, name, password,
                 done = std::move(done)](bool match) {
    {
      std::lock_guard<std::mutex> l(inFlight->mutex);
      inFlight->keys.erase(connKey);
    }
    if (match && cache) {
      AccountGuard g(AccountLock());
      CAccount* acc = FindAccount(name, UG_USER, true);
      if (acc && acc->m_Security.m_Password == stored) {
        acc->m_PassCache = PasswordCacheTag(stored, password);
        acc->m_PassCacheValid = true;
      }
    }
    done(match);
  };
  if (cached) {
    {
      std::lock_guard<std::mutex> l(m_InFlight->mutex);
      if (m_InFlight->keys.count(connKey)) return kBusy;
      m_InFlight->keys.insert(connKey);
    }
    m_Poster([finish] { finish(true); });
    return kQueued;
  }
  return Push(connKey, true, [this, stored, password, finish]() mutable {
    bool match = VerifyStoredPassword(stored, password);
    m_Poster([finish, match] { finish(match); });
  });
}

CPasswordPool::Submit CPasswordPool::Hash(const std::string& password,
                                          std::function<void(std::string)> done) {
  return Push(0, false, [this, password, done = std::move(done)]() {
    std::string hash = HashPassword(password);
    m_Poster([done, hash] { done(hash); });
  });
}

size_t CPasswordPool::HashClearPasswords() {
  AccountGuard g(AccountLock());
  size_t queued = 0;
  for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext) {
    const std::string clear = u->m_Security.m_Password;
    if (clear.empty() || IsPasswordHash(clear)) continue;
    std::string name = u->m_Name;
    auto r = Hash(clear, [name, clear](std::string hash) {
      if (hash.empty()) return;
      AccountGuard g2(AccountLock());
      CAccount* acc = FindAccount(name, UG_USER, true);
      if (acc && acc->m_Security.m_Password == clear) acc->SetPassword(hash);
    });
    if (r == kQueued) ++queued;
  }
  if (queued) LogMsg(LOG_SYSTEM, "Hashing " + std::to_string(queued) + " clear passwords.");
  return queued;
}

namespace {
std::unique_ptr<CPasswordPool> g_Pool;
}  // namespace

void StartPasswordPool() {
  if (!g_Pool)
    g_Pool =
        std::make_unique<CPasswordPool>([](std::function<void()> f) { PostToMain(std::move(f)); });
}

void StopPasswordPool() {
  g_Pool.reset();
}

CPasswordPool& PasswordPool() {
  return *g_Pool;
}

CPasswordPool* FindPasswordPool() {
  return g_Pool.get();
}
