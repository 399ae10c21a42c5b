/*
 * Fills a FileIdentity from stat or fstat; both go through from_stat, so identities taken by path
 * and by descriptor can be compared with each other.
 */
#include "support/os/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace korvel::os {
namespace {

FileIdentity from_stat(const struct stat& st) {
  FileIdentity id;
  id.device = std::uint64_t(st.st_dev);
  id.inode = std::uint64_t(st.st_ino);
  id.size = std::uint64_t(st.st_size);
  // Seconds and nanoseconds are added before the cast, so any precision is lost only where the
  // system clock's own duration is coarser.
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  id.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return id;
}

}  // namespace

Result<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  return from_stat(st);
}

Result<FileIdentity> file_identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  return from_stat(st);
}

}  // namespace korvel::os
