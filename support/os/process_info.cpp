/*
 * Answers questions about a process by building a path under /proc from its pid, reading that
 * entry whole and cutting the wanted part out of the text. The executable's path comes from a
 * symbolic link instead, and the user name takes a further lookup in the user database. Nothing is
 * cached, so two calls for one pid are separate snapshots, and a process that has ended in between
 * shows up as an error that names the path.
 */
#include "support/os/process_info.hpp"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace korvel::os {
namespace {

std::string proc_path(std::uint32_t pid, const char* leaf) { return fmt::format("/proc/{}/{}", pid, leaf); }

// Reads to the end of the stream and not by file size, since /proc files commonly report a size of
// 0. An empty file is a success with an empty string.
Result<std::string> read_proc_file(std::uint32_t pid, const char* leaf) {
  std::string path = proc_path(pid, leaf);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

}  // namespace

Result<std::string> process_exe_path(std::uint32_t pid) {
  std::string link = proc_path(pid, "exe");
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(fmt::format("cannot read {}: {}", link, std::strerror(errno)));
    // `readlink` cuts a long target silently, so a completely filled buffer may mean a truncated
    // path. Only a shorter result is accepted; otherwise the buffer doubles, 4096 to 8192 and so
    // on, and the link is read again.
    if (std::size_t(n) < buf.size()) return std::string(buf.data(), std::size_t(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> process_user_name(std::uint32_t pid) {
  auto status = read_proc_file(pid, "status");
  if (!status) return fail(std::move(status).error());
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // The line lists real, effective, saved and file system ids in that order, so the first number
    // is the real one. If it does not parse, the loop ends in the error below.
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (!(fields >> uid)) break;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      // `pw_name` points into `buf`, so the name is copied out before the buffer goes away.
      return std::string(found->pw_name);
    }
    return std::to_string(uid);
  }
  return fail(fmt::format("no Uid line in {}", proc_path(pid, "status")));
}

Result<std::string> process_command_line(std::uint32_t pid) {
  auto raw = read_proc_file(pid, "cmdline");
  if (!raw) return fail(std::move(raw).error());
  // The final terminators go first, or they would turn into trailing blanks: "ls\0-l\0" becomes
  // "ls -l". A process without arguments, such as a kernel thread, gives an empty string and no
  // error.
  std::string line = std::move(*raw);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

Result<std::string> process_name(std::uint32_t pid) {
  auto raw = read_proc_file(pid, "comm");
  if (!raw) return fail(std::move(raw).error());
  std::string name = std::move(*raw);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

Result<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto raw = read_proc_file(pid, "stat");
  if (!raw) return fail(std::move(raw).error());
  // The name in parentheses may hold blanks and parentheses: count fields after the last ')'.
  std::size_t close = raw->rfind(')');
  if (close == std::string::npos) return fail(fmt::format("malformed {}", proc_path(pid, "stat")));
  std::istringstream fields(raw->substr(close + 1));
  std::string field;
  // The text after the parenthesis starts at field 3, the state, so counting from 3 leaves field
  // 22 in `field` when the loop ends.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return fail(fmt::format("malformed {}", proc_path(pid, "stat")));
  }
  std::uint64_t ticks = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // The whole field must be digits that fit 64 bits; a sign, trailing characters or an overflow
  // count as malformed.
  if (ec != std::errc() || p != field.data() + field.size()) {
    return fail(fmt::format("malformed {}", proc_path(pid, "stat")));
  }
  return ticks;
}

}  // namespace korvel::os
