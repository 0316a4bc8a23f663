// HASH and RANG: the digests of the three algorithms and of ranges, the
// per-connection algorithm, RETR's refusals (with and without the tree), no
// ratio and no counting, the connection's later lines waiting for the hash,
// and a hash that ends early when its connection goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/account.h"
#include "control/idle.h"
#include "platform/file_hasher.h"
#include "transfer_fixture.h"
#include "vfs/vfs.h"

namespace {

constexpr const char* kFox = "The quick brown fox jumps over the lazy dog";
constexpr const char* kDenied = "550 Permission denied.";

class HashTest : public TransferFixture {
 protected:
  std::string AccountsJson() override {
    std::string json = TransferFixture::AccountsJson();
    // Lists but may not read; and one whose banned names hold *.txt (a
    // rule for uploads only: RETR serves such a file).
    json.insert(json.find('[') + 1, R"({"name": "lister", "password": "pw", "paths": [{"path": ")" +
                                        served.Path() +
                                        R"(", "root": true, "home": true, "map": true,
                                        "recursive": true, "list": true, "read": false}]},
      {"name": "banner", "password": "pw", "banned": "*.txt", "paths": [)" +
                                        RootEntry(served.Path()) + "]},");
    return json;
  }
  void WriteMore() override {
    served.Write("fox.txt", kFox);
    served.Write("a b.txt", kFox);
    served.Write("empty.txt", "");
    served.Mkdir("sub");
    served.Write("sub/.Index.txt", "");
  }
  // A sparse file of the given size in the served directory.
  void Sparse(const std::string& rel, uint64_t size) {
    served.Write(rel, "");
    std::filesystem::resize_file(std::filesystem::path(served.Path()) / rel, size);
  }
  uint64_t BytesHashed() {
    uint64_t n = 0;
    server->Run([&] { n = FileHasher() ? FileHasher()->BytesHashed() : 0; });
    return n;
  }
  // Waits (bounded) until the worker holds no job; true when it got there.
  bool WorkerIdle() {
    for (int i = 0; i < 2000; ++i) {
      size_t jobs = 1;
      server->Run([&] { jobs = FileHasher() ? FileHasher()->Jobs() : 0; });
      if (jobs == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(HashTest, DigestsOfEachAlgorithmAndOfRanges) {
  FtpClient c;
  LoggedIn(c);
  const struct {
    const char* line;
    const char* reply;
  } steps[] = {
      {"HASH fox.txt",
       "213 SHA-256 0-42 d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592 fox.txt"},
      {"OPTS HASH sha-1", "200 SHA-1"},
      {"HASH /fox.txt", "213 SHA-1 0-42 2fd4e1c67a2d28fced849ee1bb76e7391b93eb12 /fox.txt"},
      {"OPTS HASH MD5", "200 MD5"},
      {"HASH a b.txt", "213 MD5 0-42 9e107d9d372bb6826bd81d3542a419d6 a b.txt"},
      {"HASH empty.txt", "213 MD5 0-0 d41d8cd98f00b204e9800998ecf8427e empty.txt"},
      // The octets 4 to 8 ("quick"), then the whole file again.
      {"RANG 4 8", "350 Range set to octets 4 to 8 for the next HASH."},
      {"HASH fox.txt", "213 MD5 4-8 1df3746a4728276afdc24f828186f73a fox.txt"},
      {"HASH fox.txt", "213 MD5 0-42 9e107d9d372bb6826bd81d3542a419d6 fox.txt"},
      {"OPTS HASH SHA-256", "200 SHA-256"},
      // An end past the end of the file stops at the file's end.
      {"RANG 40 1000", "350 Range set to octets 40 to 1000 for the next HASH."},
      {"HASH fox.txt",
       "213 SHA-256 40-42 cd6357efdd966de8c0cb2f876cc89ec74ce35f0968e11743987084bd42fb8944 "
       "fox.txt"},
      {"RANG 43 50", "350 Range set to octets 43 to 50 for the next HASH."},
      {"HASH fox.txt", "501 The range starts beyond the end of the file."},
      // Taken back, refused ranges leave none behind.
      {"RANG 4 8", "350 Range set to octets 4 to 8 for the next HASH."},
      {"RANG 1 0", "350 Range reset. The next HASH covers the whole file."},
      {"HASH fox.txt",
       "213 SHA-256 0-42 d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592 fox.txt"},
      {"RANG 4 8", "350 Range set to octets 4 to 8 for the next HASH."},
      {"RANG 9 8", "501 Syntax error in parameters or arguments."},
      {"HASH fox.txt",
       "213 SHA-256 0-42 d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592 fox.txt"},
      {"RANG 4", "501 Syntax error in parameters or arguments."},
      {"RANG -1 8", "501 Syntax error in parameters or arguments."},
      {"RANG 4 x", "501 Syntax error in parameters or arguments."},
      {"OPTS HASH CRC32", "501 Option not understood."},
      {"OPTS HASH", "200 SHA-256"},
  };
  for (const auto& s : steps) EXPECT_EQ(c.Command(s.line), Lines{s.reply}) << s.line;
  // FEAT marks the connection's algorithm.
  EXPECT_EQ(c.Command("OPTS HASH MD5"), Lines{"200 MD5"});
  Lines feat = c.Command("FEAT");
  EXPECT_NE(std::find(feat.begin(), feat.end(), " HASH SHA-256;SHA-1;MD5*"), feat.end());
  FtpClient other;
  LoggedIn(other);
  feat = other.Command("FEAT");
  EXPECT_NE(std::find(feat.begin(), feat.end(), " HASH SHA-256*;SHA-1;MD5"), feat.end());
}

TEST_F(HashTest, RefusedExactlyAsRetrRefuses) {
  const struct {
    const char* user;
    const char* path;
    const char* reply;
  } cases[] = {
      {"bob", "missing.txt", kDenied},
      {"bob", "sub", kDenied},             // a directory
      {"bob", "sub/.Index.txt", kDenied},  // the server's own file
      {"bob", "../outside.txt", kDenied},  // above the root
      {"lister", "fox.txt", kDenied},      // no read right
      {"banner", "fox.txt",
       "213 SHA-256 0-42 d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592 fox.txt"},
  };
  for (const auto& k : cases) {
    FtpClient c;
    LoggedIn(c, k.user);
    EXPECT_EQ(c.Command(std::string("HASH ") + k.path), Lines{k.reply}) << k.user << " " << k.path;
    if (std::string_view(k.reply) == kDenied) {
      EXPECT_EQ(c.Command(std::string("RETR ") + k.path), Lines{kDenied}) << k.path;
    }
  }
  FtpClient c;
  LoggedIn(c, "banner");
  EXPECT_EQ(Retr(c, "fox.txt", true), kFox);
}

TEST_F(HashTest, NoRatioAppliesAndNothingIsCounted) {
  FtpClient c;
  LoggedIn(c, "fratio");
  Lines r;
  Retr(c, "fox.txt", true, &r);
  ASSERT_EQ(r.back(), "450 Credit: 0 file(s).");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.Command("HASH fox.txt").front().substr(0, 22), "213 SHA-256 0-42 d7a8f");
  OnNewest([](CUserSock* u) {
    EXPECT_EQ(u->m_FilesDown, 0);
    EXPECT_EQ(u->m_KbDown, 0);
    EXPECT_EQ(u->m_History, "");
    EXPECT_EQ(u->m_State, US_IDLE);
    EXPECT_EQ(u->m_pAccount->m_History.m_FilesDownloaded, 0);
    EXPECT_EQ(u->m_pAccount->m_History.m_KBDownloaded, 0);
    EXPECT_EQ(u->m_pAccount->m_History.m_FailedDownloads, 0);
  });
}

TEST_F(HashTest, LaterLinesWaitForTheHash) {
  Sparse("big.bin", 64u << 20);
  FtpClient c;
  LoggedIn(c);
  c.SendRaw("HASH big.bin\r\nNOOP\r\nPWD\r\nHASH fox.txt\r\nSIZE fox.txt\r\n");
  EXPECT_EQ(c.ReadReply(20000),
            Lines{"213 SHA-256 0-67108863 "
                  "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351 big.bin"});
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
  EXPECT_EQ(c.ReadReply(), Lines{"257 \"/\" is current directory."});
  EXPECT_EQ(c.ReadReply().front().substr(0, 22), "213 SHA-256 0-42 d7a8f");
  EXPECT_EQ(c.ReadReply(), Lines{"213 43"});
}

// A connection that goes, or says QUIT or ABOR, ends its hash early: the
// worker lets go of it without reading the rest of the file.
TEST_F(HashTest, AHashEndsWithItsConnection) {
  const uint64_t size = 1ull << 30;
  Sparse("huge.bin", size);
  enum How { kQuit, kAbor, kClose, kKick };
  for (How how : {kQuit, kAbor, kClose, kKick}) {
    SCOPED_TRACE(how);
    FtpClient c;
    LoggedIn(c);
    uint64_t before = BytesHashed();
    if (how == kQuit) {
      c.SendRaw("HASH huge.bin\r\nQUIT\r\n");
      EXPECT_EQ(c.ReadReply(), Lines{"426 HASH aborted."});
      EXPECT_EQ(c.ReadReply(), Lines{"221 Goodbye. Control connection closed."});
      EXPECT_TRUE(c.WaitClosed());
    } else if (how == kAbor) {
      c.SendRaw("HASH huge.bin\r\nABOR\r\n");
      EXPECT_EQ(c.ReadReply(), Lines{"426 HASH aborted."});
      EXPECT_EQ(c.ReadReply(),
                Lines{"226 ABORT OK. 0 file transfer(s) or idle data connection(s) closed."});
      EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
    } else {
      c.SendLine("HASH huge.bin");
      if (how == kClose) {
        c.Close();
      } else {
        OnNewest([](CUserSock* u) { KickUser(u->m_Handle, false, false); });
        EXPECT_EQ(c.ReadReply(), Lines{"421 You are logged off by the system admin. Goodbye."});
      }
    }
    EXPECT_TRUE(WorkerIdle());
    EXPECT_LT(BytesHashed() - before, size / 2);
  }
  // The file is free again: it can be replaced.
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(Store(c, "STOR huge.bin", "small", true).back(),
            "226 Transfer finished successfully. Closing data connection.");
}

class TreeHashTest : public TransferFixture {
 protected:
  std::string AccountsJson() override {
    return R"({"users": [{"name": "ann", "password": "pw", "class": "User", "paths": [)" +
           RootEntry(served.Path(), R"(, "execute": true)") + "]}]}";
  }
  std::string Settings() override {
    std::string dos = "c:" + served.Path();
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[Options Tab]\r\nAutostart VfSys=1\r\nVfSys Path=" +
           dos + ",pub\r\n";
  }
  void WriteMore() override {
    served.Write("open.txt", kFox);
    served.Write("closed.txt", kFox);
  }
};

TEST_F(TreeHashTest, TheTreesModesDecideAsForRetr) {
  server->Run([] {
    VfSysEntry* e = g_pVfSys ? g_pVfSys->FindEntry("\\pub\\closed.txt") : nullptr;
    ASSERT_NE(e, nullptr);
    e->m_Mode = (e->m_Mode & ~0777u) | 0711;  // others may not read
  });
  FtpClient c;
  LoggedIn(c, "ann");
  EXPECT_EQ(c.Command("HASH /open.txt"),
            Lines{"213 SHA-256 0-42 "
                  "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592 /open.txt"});
  EXPECT_EQ(c.Command("HASH /closed.txt"), Lines{kDenied});
  EXPECT_EQ(c.Command("RETR /closed.txt"), Lines{kDenied});
  // The download counter of the tree is not touched.
  server->Run([] {
    VfSysEntry* e = g_pVfSys->FindEntry("\\pub\\open.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->m_pFile->m_nDownloads, 0);
  });
}

}  // namespace
