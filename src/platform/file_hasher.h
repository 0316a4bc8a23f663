// The file hashing worker: one or two threads that compute the digest of an
// open file, or of a range of it, so that the event loop never reads a
// whole file. The caller opens the file (with its share mode) on its own
// thread and hands it over; the worker reads it in large chunks and hands
// the result to the poster (the event loop's post), where the caller's
// completion runs.
//
// Jobs take turns: a thread hashes one chunk of a job and puts it back at
// the end of the queue, so a small file waits for no more than a chunk of
// each large one. The jobs held (waiting or being hashed) are bounded.
// A job ends early when its ticket is released: a waiting job leaves the
// queue at once and its file is closed; a job being hashed stops before its
// next chunk. A cancelled job never reports. The destructor cancels every
// job the same way and joins the threads, so it waits for one chunk at most.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"

class CPlatformFile;

// What a finished job reports.
struct FileHashResult {
  bool ok = false;     // false: the file could not be read (or the digest failed)
  std::string hex;     // the digest in lower-case hexadecimal
  uint64_t bytes = 0;  // bytes hashed: fewer than asked when the file ended sooner
};

class CFileHasher {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  using Done = std::function<void(const FileHashResult&)>;
  static constexpr size_t kChunkBytes = 1 << 20;

  // threads 0 means two on a machine of four cores or more, else one;
  // queueLimit bounds the jobs held.
  explicit CFileHasher(Poster poster, unsigned threads = 0, size_t queueLimit = 64,
                       size_t chunkBytes = kChunkBytes);
  ~CFileHasher();
  CFileHasher(const CFileHasher&) = delete;
  CFileHasher& operator=(const CFileHasher&) = delete;

  // Hashes length bytes of file (open for reading) from offset with algo.
  // done runs through the poster, unless the ticket has been released by
  // then. The ticket is to be held, and released, on the poster's thread;
  // releasing it cancels the job. Null when the queue is full (the file is
  // closed then, and done never runs).
  std::shared_ptr<void> Submit(std::unique_ptr<CPlatformFile> file, uint64_t offset,
                               uint64_t length, DigestAlgo algo, Done done);
  // Jobs held now (waiting or being hashed).
  size_t Jobs() const;
  // Bytes read and hashed since the start, over all jobs.
  uint64_t BytesHashed() const { return m_State->hashed.load(); }
  unsigned Threads() const { return static_cast<unsigned>(m_Threads.size()); }

  struct Job;
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> queue;
    size_t held = 0;  // jobs in the queue or in a thread
    bool stop = false;
    std::atomic<uint64_t> hashed{0};
  };

 private:
  void Run();

  Poster m_Poster;
  size_t m_QueueLimit;
  size_t m_ChunkBytes;
  std::shared_ptr<State> m_State = std::make_shared<State>();
  std::vector<std::thread> m_Threads;
};

// The worker of the process, its completions posted to the event loop.
// Made by StartFileHasher (nothing when it exists already), gone after
// StopFileHasher; FileHasher() is null while it does not exist.
void StartFileHasher();
void StopFileHasher();
CFileHasher* FileHasher();
