// Message digests (SHA-256, SHA-1, MD5) for the HASH command, computed
// incrementally so that a file can be fed in chunks. The library behind
// them stays inside digest.cpp.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

enum class DigestAlgo { kSha256, kSha1, kMd5 };

class CDigest {
 public:
  // Starts a digest of algo. Ok() is false when the library refused it.
  explicit CDigest(DigestAlgo algo);
  ~CDigest();
  CDigest(const CDigest&) = delete;
  CDigest& operator=(const CDigest&) = delete;

  bool Ok() const;
  // Adds n bytes; false (and Ok() false from then on) on a library error.
  bool Update(const void* data, size_t n);
  // Ends the digest and returns it in lower-case hexadecimal; "" when the
  // digest failed. Nothing may be added afterwards.
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

// The digest of data in lower-case hexadecimal ("" on failure).
std::string DigestHex(DigestAlgo algo, std::string_view data);
