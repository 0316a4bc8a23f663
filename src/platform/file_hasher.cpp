// The file hashing worker: a queue of jobs that take turns, one chunk each.
#include "platform/file_hasher.h"

#include <algorithm>
#include <cerrno>

#include "platform/event_loop.h"
#include "platform/fs.h"

struct CFileHasher::Job {
  Job(std::unique_ptr<CPlatformFile> f, uint64_t off, uint64_t len, DigestAlgo algo, Done d)
      : file(std::move(f)), offset(off), left(len), digest(algo), done(std::move(d)) {}
  std::unique_ptr<CPlatformFile> file;
  uint64_t offset;
  uint64_t left;
  bool positioned = false;
  CDigest digest;
  FileHashResult result;
  Done done;
  std::atomic<bool> cancelled{false};
};

namespace {
// Held by the caller: its release cancels the job and takes a waiting job
// out of the queue at once.
struct Ticket {
  Ticket(std::weak_ptr<CFileHasher::State> s, std::shared_ptr<CFileHasher::Job> j)
      : state(std::move(s)), job(std::move(j)) {}
  ~Ticket() {
    job->cancelled = true;
    auto s = state.lock();
    if (!s) return;
    std::lock_guard<std::mutex> l(s->mutex);
    auto it = std::find(s->queue.begin(), s->queue.end(), job);
    if (it != s->queue.end()) {
      s->queue.erase(it);
      --s->held;
    }
  }
  std::weak_ptr<CFileHasher::State> state;
  std::shared_ptr<CFileHasher::Job> job;
};

// Hashes the job's next chunk into buf's room; true when the job is
// finished (all bytes, the end of the file, or an error).
bool HashChunk(CFileHasher::Job& job, std::vector<char>& buf, std::atomic<uint64_t>& hashed) {
  FileHashResult& r = job.result;
  if (!job.positioned) {
    job.positioned = true;
    if (!job.file->Seek(job.offset)) return true;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(job.left, buf.size()));
  size_t got = 0;
  while (got < want) {
    long n = job.file->Read(buf.data() + got, want - got);
    if (n < 0 && FsLastErrno() == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) {
      job.left = 0;  // the file ended sooner: what was read is the result
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (!job.digest.Update(buf.data(), got)) return true;
  r.bytes += got;
  hashed += got;
  if (job.left > 0) job.left -= got;
  if (job.left > 0) return false;
  r.hex = job.digest.FinalHex();
  r.ok = !r.hex.empty();
  return true;
}
}  // namespace

CFileHasher::CFileHasher(Poster poster, unsigned threads, size_t queueLimit, size_t chunkBytes)
    : m_Poster(std::move(poster)),
      m_QueueLimit(std::max<size_t>(queueLimit, 1)),
      m_ChunkBytes(std::max<size_t>(chunkBytes, 4096)) {
  if (threads == 0) threads = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
  for (unsigned i = 0; i < threads; ++i) m_Threads.emplace_back([this] { Run(); });
}

CFileHasher::~CFileHasher() {
  std::deque<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard<std::mutex> l(m_State->mutex);
    m_State->stop = true;
    dropped.swap(m_State->queue);
    m_State->held -= dropped.size();
  }
  m_State->cv.notify_all();
  for (std::thread& t : m_Threads) t.join();
  for (auto& job : dropped) job->cancelled = true;
}

std::shared_ptr<void> CFileHasher::Submit(std::unique_ptr<CPlatformFile> file, uint64_t offset,
                                          uint64_t length, DigestAlgo algo, Done done) {
  auto job = std::make_shared<Job>(std::move(file), offset, length, algo, std::move(done));
  {
    std::lock_guard<std::mutex> l(m_State->mutex);
    if (m_State->stop || m_State->held >= m_QueueLimit) return nullptr;
    m_State->queue.push_back(job);
    ++m_State->held;
  }
  m_State->cv.notify_one();
  return std::make_shared<Ticket>(m_State, job);
}

size_t CFileHasher::Jobs() const {
  std::lock_guard<std::mutex> l(m_State->mutex);
  return m_State->held;
}

void CFileHasher::Run() {
  std::vector<char> buf(m_ChunkBytes);
  State& s = *m_State;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> l(s.mutex);
      s.cv.wait(l, [&s] { return s.stop || !s.queue.empty(); });
      if (s.stop) return;
      job = std::move(s.queue.front());
      s.queue.pop_front();
    }
    bool finished = !job->cancelled && HashChunk(*job, buf, s.hashed);
    {
      std::lock_guard<std::mutex> l(s.mutex);
      if (!finished && !job->cancelled && !s.stop) {
        s.queue.push_back(std::move(job));
        continue;
      }
    }
    // A job that ends gives its file back before it stops counting.
    job->file.reset();
    {
      std::lock_guard<std::mutex> l(s.mutex);
      --s.held;
    }
    // Cancelled, or cut off by the stop: nothing is reported.
    if (!finished || job->cancelled) continue;
    m_Poster([job] {
      if (!job->cancelled) job->done(job->result);
    });
  }
}

namespace {
std::unique_ptr<CFileHasher> g_Hasher;
}  // namespace

void StartFileHasher() {
  if (!g_Hasher)
    g_Hasher =
        std::make_unique<CFileHasher>([](std::function<void()> f) { PostToMain(std::move(f)); });
}

void StopFileHasher() {
  g_Hasher.reset();
}

CFileHasher* FileHasher() {
  return g_Hasher.get();
}
