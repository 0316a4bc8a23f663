// Message digests through OpenSSL's EVP interface.
#include "platform/digest.h"

#include <openssl/evp.h>

struct CDigest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

namespace {
const EVP_MD* MdOf(DigestAlgo algo) {
  switch (algo) {
    case DigestAlgo::kSha256:
      return EVP_sha256();
    case DigestAlgo::kSha1:
      return EVP_sha1();
    case DigestAlgo::kMd5:
      return EVP_md5();
  }
  return nullptr;
}
}  // namespace

CDigest::CDigest(DigestAlgo algo) : m_Impl(std::make_unique<Impl>()) {
  const EVP_MD* md = MdOf(algo);
  m_Impl->ctx = EVP_MD_CTX_new();
  m_Impl->ok = md && m_Impl->ctx && EVP_DigestInit_ex(m_Impl->ctx, md, nullptr) == 1;
}

CDigest::~CDigest() {
  EVP_MD_CTX_free(m_Impl->ctx);
}

bool CDigest::Ok() const {
  return m_Impl->ok;
}

bool CDigest::Update(const void* data, size_t n) {
  if (m_Impl->ok && n > 0) m_Impl->ok = EVP_DigestUpdate(m_Impl->ctx, data, n) == 1;
  return m_Impl->ok;
}

std::string CDigest::FinalHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!m_Impl->ok || EVP_DigestFinal_ex(m_Impl->ctx, md, &len) != 1) {
    m_Impl->ok = false;
    return "";
  }
  m_Impl->ok = false;  // finished: nothing more may be added
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string DigestHex(DigestAlgo algo, std::string_view data) {
  CDigest d(algo);
  d.Update(data.data(), data.size());
  return d.FinalHex();
}
