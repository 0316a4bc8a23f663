// The hashing worker: digests of whole files and ranges, turns between jobs,
// cancellation by releasing the ticket, the bounded queue.
#include "platform/file_hasher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "drive_site.h"
#include "platform/digest.h"
#include "platform/fs.h"

namespace {

class FileHasherTest : public DriveSiteTest {
 protected:
  // Completions are queued here and run by Drain on the test's thread, as
  // the event loop runs them in the server.
  CFileHasher::Poster Poster() {
    return [this](std::function<void()> f) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Posted.push_back(std::move(f));
    };
  }
  // Runs posted completions until pred holds (bounded); true when it does.
  bool Drain(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        if (!m_Posted.empty()) {
          f = std::move(m_Posted.front());
          m_Posted.pop_front();
        }
      }
      if (f)
        f();
      else
        usleep(1000);
    }
    return true;
  }
  std::unique_ptr<CPlatformFile> Open(const std::string& name) {
    auto f = std::make_unique<CPlatformFile>();
    EXPECT_TRUE(f->Open("c:\\" + name, FsOpenMode::ReadDenyWrite)) << name;
    return f;
  }
  void Sparse(const std::string& name, off_t size) {
    site.Write(name, "");
    ASSERT_EQ(truncate(P(name).c_str(), size), 0);
  }

  std::mutex m_Mutex;
  std::deque<std::function<void()>> m_Posted;
};

TEST_F(FileHasherTest, DigestsOfFilesAndRanges) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  site.Write("fox.txt", fox);
  CFileHasher h(Poster(), 1, 8, 4096);
  const struct {
    DigestAlgo algo;
    uint64_t offset, length;
    uint64_t bytes;  // what the result covers
  } cases[] = {
      {DigestAlgo::kSha256, 0, fox.size(), fox.size()},
      {DigestAlgo::kSha1, 0, fox.size(), fox.size()},
      {DigestAlgo::kMd5, 0, fox.size(), fox.size()},
      {DigestAlgo::kMd5, 4, 5, 5},
      {DigestAlgo::kSha256, 40, 1000, 3},  // the file ends sooner
  };
  for (const auto& k : cases) {
    FileHashResult got;
    bool done = false;
    auto ticket = h.Submit(Open("fox.txt"), k.offset, k.length, k.algo,
                           [&](const FileHashResult& r) { got = r, done = true; });
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(Drain([&] { return done; }));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes, k.bytes);
    EXPECT_EQ(got.hex, DigestHex(k.algo, std::string_view(fox).substr(k.offset, k.bytes)));
  }
  EXPECT_EQ(DigestHex(DigestAlgo::kSha256, fox),
            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(DigestHex(DigestAlgo::kSha1, fox), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  EXPECT_EQ(DigestHex(DigestAlgo::kMd5, ""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FileHasherTest, JobsTakeTurnsAndAReleasedTicketCancels) {
  const off_t bigSize = 4ll << 30;  // sparse: far more than is hashed before the release
  Sparse("big.bin", bigSize);
  site.Write("small.txt", "small");
  site.Write("late.txt", "l");
  CFileHasher h(Poster(), 1, 8, 64 << 10);
  std::vector<std::string> order;
  auto big = h.Submit(Open("big.bin"), 0, bigSize, DigestAlgo::kSha256,
                      [&](const FileHashResult&) { order.push_back("big"); });
  auto small = h.Submit(Open("small.txt"), 0, 5, DigestAlgo::kSha256,
                        [&](const FileHashResult&) { order.push_back("small"); });
  auto late = h.Submit(Open("late.txt"), 0, 1, DigestAlgo::kSha256,
                       [&](const FileHashResult&) { order.push_back("late"); });
  ASSERT_TRUE(big && small && late);
  // The small file does not wait for the big one.
  ASSERT_TRUE(Drain([&] { return !order.empty(); }));
  EXPECT_EQ(order, std::vector<std::string>{"small"});
  // Released, a job reports nothing, whether it still waits, is being
  // hashed or is done with its completion not yet run; its file is closed
  // once the worker lets go of it.
  late.reset();
  big.reset();
  ASSERT_TRUE(Drain([&] { return h.Jobs() == 0; }));
  EXPECT_LT(h.BytesHashed(), static_cast<uint64_t>(bigSize) / 2);
  CPlatformFile wl, wb;
  EXPECT_TRUE(wl.Open("c:\\late.txt", FsOpenMode::WriteAppend));
  EXPECT_TRUE(wb.Open("c:\\big.bin", FsOpenMode::WriteAppend));
  wb.Close();
  Drain([&] {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Posted.empty();
  });
  EXPECT_EQ(order, std::vector<std::string>{"small"});

  // The jobs held are bounded.
  CFileHasher one(Poster(), 1, 1);
  auto held = one.Submit(Open("big.bin"), 0, bigSize, DigestAlgo::kMd5, nullptr);
  ASSERT_TRUE(held);
  EXPECT_FALSE(one.Submit(Open("small.txt"), 0, 5, DigestAlgo::kMd5, nullptr));
}

}  // namespace
