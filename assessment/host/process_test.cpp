/*
 * Tests the LRU map, the file hasher, the file hash cache, the cached process assessments and the
 * /proc reader. Real files in temporary directories are combined with a fake clock, since reuse of
 * a digest depends on when it was stored relative to the file's modification time. Counters in the
 * hasher and the fake reader show whether a result came from a cache or from fresh work. Captured
 * log lines pin the exact messages, so rewording a log text breaks these tests.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "assessment/file_hashing.hpp"
#include "assessment/host/file_hashes.hpp"
#include "assessment/host/host_gathering.hpp"
#include "assessment/host/lru_map.hpp"
#include "assessment/host/process_cache.hpp"
#include "assessment/host/process_reading.hpp"
#include "assessment/testing/log_lines.hpp"
#include "support/os/file_identity.hpp"
#include "support/testing/testing.hpp"
#include "support/text/hex.hpp"

namespace korvel::assessment::host {
namespace {

using ::testing::ElementsAre;
using testing::log_lines;

// Computes the expected digest with OpenSSL's one-shot call, apart from the hasher under test.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the path is returned. Writing to an existing path truncates it in place and
// keeps its inode.
std::string write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

TEST(LruMap, EvictsLeastRecentlyUsed) {
  LruMap<int, int> map(1000);
  // Fills the map exactly to capacity, with 0 as the oldest entry; the next put must push it out.
  for (int i = 0; i < 1000; ++i) map.put(i, i);
  map.put(1000, 1000);
  EXPECT_FALSE(map.contains(0));
  // contains() doesn't change the order, so 1 is still the oldest entry after this check.
  EXPECT_TRUE(map.contains(1));
  EXPECT_EQ(map.size(), 1000u);
  ASSERT_NE(map.get(1), nullptr);  // 1 becomes most recently used, 2 is now the oldest
  // Evicts 2, because the get() above moved 1 to the front.
  map.put(1001, 1001);
  EXPECT_TRUE(map.contains(1));
  EXPECT_FALSE(map.contains(2));
  map.put(1, 7);  // replacing keeps the size
  EXPECT_EQ(*map.get(1), 7);
  EXPECT_EQ(map.size(), 1000u);
}

TEST(TimestampedPid, KeyAndDebugForm) {
  EXPECT_EQ(debug_string(TimestampedPid{4294967295u, 9}), "TimestampedPid { pid: 4294967295, starttime: 9 }");
  // A reused pid with another start time must be a different key.
  EXPECT_NE(TimestampedPid({1, 2}), TimestampedPid({1, 3}));
}

TEST(Sha256FileHasher, EmptyLargeAndUnreadable) {
  std::string dir = korvel::testing::make_temp_dir("hash");
  Sha256FileHasher hasher;
  auto empty = hasher.hash_file(write_file(dir + "/empty", ""), DigestAlgorithm::Sha256);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->identity.size, 0u);

  // 24593 bytes, a multiple of neither 8192 nor SHA-256's 64-byte block. The pattern repeats every
  // 251 bytes, so a dropped or misplaced 8192-byte stretch would change the digest.
  std::string big(3 * 8192 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 % 251);
  auto large = hasher.hash_file(write_file(dir + "/big", big), DigestAlgorithm::Sha256);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->hex, sha256_hex(big));

  EXPECT_EQ(hasher.hash_file(dir + "/none", DigestAlgorithm::Sha256), fail("No such file or directory (os error 2)"));
  // Opening a directory works; reading it fails: no digest of what was read so far.
  EXPECT_EQ(hasher.hash_file(dir, DigestAlgorithm::Sha256), fail("Is a directory (os error 21)"));
}

// Hashes for real and counts the attempts, failed ones included, because the counter rises before
// the call. It is mutable since hash_file is const.
struct CountingHasher : FileHashing {
  Sha256FileHasher real;
  mutable int calls = 0;
  Result<FileDigest> hash_file(const std::filesystem::path& path, DigestAlgorithm alg) const override {
    ++calls;
    return real.hash_file(path, alg);
  }
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty cache and a
// zero call count.
class FileHashesTest : public ::testing::Test {
 protected:
  std::string dir = korvel::testing::make_temp_dir("filehashes");
  FileHashCache cache;
  CountingHasher hasher;
  runtime::FakeClock clock;
  const std::string target = "korvel_assessment::host::file_hashes";

  runtime::Clock::WallTime mtime(const std::string& path) { return os::file_identity(path).value().modified; }
};

TEST_F(FileHashesTest, HashedOnceThenReused) {
  std::string path = write_file(dir + "/exe", "binary");
  // The digest must be stored later than the file's modification time to be reusable, hence one
  // second ahead.
  clock.set_wall(mtime(path) + std::chrono::seconds(1));
  log::ScopedCapture capture;
  EXPECT_EQ(get_file_hash(cache, hasher, clock, path), sha256_hex("binary"));
  EXPECT_EQ(get_file_hash(cache, hasher, clock, path), sha256_hex("binary"));
  EXPECT_EQ(hasher.calls, 1);
  EXPECT_THAT(log_lines(capture.sink()),
              ElementsAre("DEBUG " + target + " Checking cache for file hash; Path: " + path,
                          "DEBUG " + target + " No cached file hash found; Path: " + path,
                          "DEBUG " + target + " Checking cache for file hash; Path: " + path,
                          "DEBUG " + target + " Found valid file hash; Path: " + path));
}

TEST_F(FileHashesTest, StoredAtTheModificationTimeIsStale) {
  std::string path = write_file(dir + "/exe", "binary");
  // Stored at the very moment of the last modification: a further write at that same time could
  // not be told apart by time, so the entry must not be trusted.
  clock.set_wall(mtime(path));
  ASSERT_TRUE(get_file_hash(cache, hasher, clock, path).has_value());
  log::ScopedCapture capture;
  // Moving the clock before the second call gives the renewed entry a storing time 5 s after the
  // modification.
  clock.set_wall(mtime(path) + std::chrono::seconds(5));
  ASSERT_TRUE(get_file_hash(cache, hasher, clock, path).has_value());
  EXPECT_EQ(hasher.calls, 2);
  // Index 0 is the "Checking cache" line; the first call's lines are absent because the capture
  // starts after it.
  EXPECT_EQ(log_lines(capture.sink())[1],
            "INFO " + target +
                " Found cached hash for file but the file has been modified since it was last hashed; Path: " + path);
  // Stored again 5 s after the modification: reused now.
  ASSERT_TRUE(get_file_hash(cache, hasher, clock, path).has_value());
  EXPECT_EQ(hasher.calls, 2);
}

TEST_F(FileHashesTest, OneTickAfterTheModificationTimeIsReused) {
  std::string path = write_file(dir + "/exe", "binary");
  // 100 ns is enough, so the rule has no larger safety margin; compare the test above, where equal
  // times are stale.
  clock.set_wall(mtime(path) + std::chrono::nanoseconds(100));
  ASSERT_TRUE(get_file_hash(cache, hasher, clock, path).has_value());
  ASSERT_TRUE(get_file_hash(cache, hasher, clock, path).has_value());
  EXPECT_EQ(hasher.calls, 1);
}

TEST_F(FileHashesTest, ChangedFileIsHashedAgainEvenWithAnOldModificationTime) {
  std::string path = write_file(dir + "/exe", "first");
  clock.set_wall(mtime(path) + std::chrono::hours(1));
  EXPECT_EQ(get_file_hash(cache, hasher, clock, path), sha256_hex("first"));
  // Same modification time, other content and size: the identity no longer matches.
  struct stat st {};
  // Keeps the original times so they can be put back after the rewrite.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Rewritten in place: the size grows from 5 to 14 bytes.
  write_file(path, "second, longer");
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(get_file_hash(cache, hasher, clock, path), sha256_hex("second, longer"));
  // Replaced by another file (other inode) of the same size and time.
  std::string other = write_file(dir + "/other", "second, LONGER");
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  // Both files exist at this point, so their inodes differ, and the rename puts the other one
  // under the cached path.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(get_file_hash(cache, hasher, clock, path), sha256_hex("second, LONGER"));
  // One call per content: neither change was answered from the cache.
  EXPECT_EQ(hasher.calls, 3);
}

TEST_F(FileHashesTest, UnreadableMetadataAndReadFailures) {
  std::string path = write_file(dir + "/exe", "x");
  clock.set_wall(mtime(path) + std::chrono::hours(1));
  ASSERT_TRUE(get_file_hash(cache, hasher, clock, path).has_value());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  log::ScopedCapture capture;
  // The digest cached above must not be served for a file that is gone. The returned error carries
  // "(os error 2)", the logged cause doesn't.
  EXPECT_EQ(get_file_hash(cache, hasher, clock, path), fail("No such file or directory (os error 2)"));
  EXPECT_EQ(log_lines(capture.sink())[1],
            "WARN " + target + " Could not read metadata for file; Path: " + path + "; Cause: No such file or directory");
  // A read failure caches nothing.
  EXPECT_FALSE(get_file_hash(cache, hasher, clock, dir).has_value());
  EXPECT_FALSE(cache.map.contains(dir));
}

// A reader whose answers are given; counts the reads.
struct FakeReader : ProcessReading {
  // `path` and `user` can be replaced by a test, with an error too. `reads` counts get_exe_path
  // calls alone; join_process_metadata makes that call first and once, so it equals the number of
  // fresh reads.
  Result<std::filesystem::path> path = std::filesystem::path("/bin/x");
  Result<std::string> user = std::string("alice");
  mutable int reads = 0;
  Result<std::filesystem::path> get_exe_path(std::uint32_t) const override {
    ++reads;
    return path;
  }
  Result<runtime::Clock::WallTime> get_exe_mtime(std::uint32_t) const override { return runtime::Clock::WallTime{}; }
  Result<std::string> get_user_name(std::uint32_t) const override { return user; }
  Result<std::string> get_command_line(std::uint32_t) const override { return std::string("x --y"); }
  Result<std::string> get_name(std::uint32_t) const override { return std::string("x"); }
};

class ProcessAssessmentsTest : public ::testing::Test {
 protected:
  std::string dir = korvel::testing::make_temp_dir("process");
  // Own caches instead of host_gatherer_caches(), whose entries would carry over from one test to
  // the next.
  HostGathererCaches caches{std::make_shared<FileHashCache>(), std::make_shared<ProcessAssessmentCache>()};
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<CountingHasher> hasher = std::make_shared<CountingHasher>();
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  const std::string target = "korvel_assessment::host";

  HostAssessmentGatherer gatherer(std::shared_ptr<const ProcessReading> r) {
    // The fact sources stay default-constructed, as these tests ask for process assessments only.
    return HostAssessmentGatherer(HostFactSources{}, ProcessFacilities{caches, std::move(r), hasher, clock});
  }
};

TEST_F(ProcessAssessmentsTest, NonLinuxReaderAlwaysFailsAndCachesNothing) {
  auto g = gatherer(std::make_shared<NonLinuxProcessReader>());
  // The repeated `true` shows that a failure isn't remembered: the second attempt logs a fresh
  // read again.
  for (bool hash : {false, true, true}) {
    log::ScopedCapture capture;
    EXPECT_FALSE(g.get_process_assessments(TimestampedPid{5, 1}, hash).has_value());
    EXPECT_THAT(log_lines(capture.sink()),
                ElementsAre("DEBUG " + target + " Collecting fresh process metadata; PID: 5",
                            "WARN " + target +
                                " Failed to read process metadata; PID: 5; Cause: Process metadata gathering is not "
                                "available on this platform."));
  }
  EXPECT_EQ(caches.processes->map.size(), 0u);
  EXPECT_EQ(caches.file_hashes->map.size(), 0u);
}

TEST_F(ProcessAssessmentsTest, FreshReadWithoutHashIsNotCached) {
  auto g = gatherer(reader);
  auto p = g.get_process_assessments(TimestampedPid{5, 1}, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->exe_path, "/bin/x");
  EXPECT_EQ(p->user_name, "alice");
  EXPECT_EQ(p->pid, 5u);
  EXPECT_EQ(p->name, "x");
  EXPECT_EQ(p->command_line, "x --y");
  EXPECT_FALSE(p->exe_hash.has_value());
  // The record is returned but not stored when no hash was requested.
  EXPECT_EQ(caches.processes->map.size(), 0u);
}

TEST_F(ProcessAssessmentsTest, HashedRecordIsCachedAndReusedWithoutTheFile) {
  std::string exe = write_file(dir + "/exe", "program");
  reader->path = std::filesystem::path(exe);
  clock->set_wall(os::file_identity(exe)->modified + std::chrono::seconds(1));
  auto g = gatherer(reader);
  auto first = g.get_process_assessments(TimestampedPid{5, 1}, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->exe_hash, sha256_hex("program"));
  // Changes the file behind the cached record. The next call still returns the old digest, because
  // the record is found by pid and start time without looking at the file.
  write_file(exe, "changed");
  log::ScopedCapture capture;
  auto second = g.get_process_assessments(TimestampedPid{5, 1}, true);
  EXPECT_EQ(second, first);
  EXPECT_EQ(reader->reads, 1);
  EXPECT_EQ(hasher->calls, 1);
  EXPECT_THAT(log_lines(capture.sink()),
              ElementsAre("DEBUG " + target + " Re-using cached process assessment; PID: 5; With exe_hash: true"));
  // Same pid, other start time: another process.
  EXPECT_EQ(g.get_process_assessments(TimestampedPid{5, 2}, true)->exe_hash, sha256_hex("changed"));
  // The new start time forced a second read, and its digest reflects the changed file.
  EXPECT_EQ(reader->reads, 2);
}

TEST_F(ProcessAssessmentsTest, FailedHashStillCachesTheRecordAndIsRetried) {
  // The fake reader reports a modification time without touching the file, so the metadata read
  // succeeds and just the hashing fails.
  reader->path = std::filesystem::path(dir + "/missing");
  auto g = gatherer(reader);
  log::ScopedCapture capture;
  auto first = g.get_process_assessments(TimestampedPid{6, 1}, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->exe_hash.has_value());
  auto lines = log_lines(capture.sink());
  EXPECT_THAT(lines, ::testing::Contains("WARN " + target +
                                         " Error getting process assessment: No such file or directory (os error 2)"));
  EXPECT_EQ(lines.back(), "DEBUG " + target + " Caching process assessment; PID: 6; exe_path: " + dir +
                              "/missing. With exe_hash: false");
  EXPECT_EQ(caches.processes->map.size(), 1u);
  // Once the file exists, the next call adds the digest to the cached record; the read count stays
  // at 1.
  write_file(dir + "/missing", "now here");
  auto second = g.get_process_assessments(TimestampedPid{6, 1}, true);
  EXPECT_EQ(second->exe_hash, sha256_hex("now here"));
  EXPECT_EQ(reader->reads, 1);
  // Without the hash flag the cached copy comes back as it is.
  EXPECT_EQ(g.get_process_assessments(TimestampedPid{6, 1}, false), second);
}

TEST_F(ProcessAssessmentsTest, ReadFailureTexts) {
  // The path read still succeeds, so this failure comes from the second step of
  // join_process_metadata.
  reader->user = fail("no such user");
  auto g = gatherer(reader);
  log::ScopedCapture capture;
  EXPECT_FALSE(g.get_process_assessments(TimestampedPid{8, 1}, false).has_value());
  EXPECT_EQ(log_lines(capture.sink()).back(),
            "WARN " + target + " Failed to read process metadata; PID: 8; Cause: no such user");
}

TEST(ProcfsProcessReader, ReadsThisProcess) {
  auto pid = std::uint32_t(::getpid());
  auto p = read_process_assessment(ProcfsProcessReader(), pid);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->exe_path, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(p->pid, pid);
  // Holds only if the test program is started with this text somewhere in its command line, so
  // renaming the binary can break it.
  EXPECT_NE(p->command_line.find("korvel_assessment_tests"), std::string::npos);
  EXPECT_FALSE(p->user_name.empty());
  // 0x7FFFFFF0 is 2147483632, far above the largest pid Linux hands out, so no such process can
  // exist.
  auto gone = read_process_assessment(ProcfsProcessReader(), 0x7FFFFFF0u);
  ASSERT_FALSE(gone.has_value());
  // rfind with position 0 tests for a prefix; the cause after it is left open.
  EXPECT_EQ(gone.error().message().rfind("Failed to read process metadata; PID: 2147483632; Cause: ", 0), 0u);
}

}  // namespace
}  // namespace korvel::assessment::host
