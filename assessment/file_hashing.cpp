/*
 * Computes a file's SHA-256 by reading it piece by piece, so memory use does not grow with the
 * file. The identity and the bytes come from the same open descriptor, so replacing the path
 * meanwhile cannot pair one file's digest with another's identity.
 */
#include "assessment/file_hashing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "support/error/errno_text.hpp"
#include "support/text/hex.hpp"

namespace korvel::assessment {
namespace {

constexpr std::size_t kBufferSize = 8192;

// Closes the descriptor on each way out of the hashing function; the -1 of a failed open is
// skipped.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<FileDigest> Sha256FileHasher::hash_file(const std::filesystem::path& path, DigestAlgorithm) const {
  std::vector<unsigned char> buffer(kBufferSize, 0);
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(errno_text(errno));
  auto identity = os::file_identity_of_fd(file.fd);
  if (!identity) return fail(std::move(identity).error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal before it got any data can simply be repeated.
      if (errno == EINTR) continue;
      // A digest of part of the file would be cached as the file's: give none.
      return fail(errno_text(errno));
    }
    // Zero means end of file, so an empty file yields the digest of no bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return FileDigest{text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len)), *identity};
}

}  // namespace korvel::assessment
