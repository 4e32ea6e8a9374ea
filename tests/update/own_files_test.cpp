// The launcher's own files read back from the home: whatever else stands at their names (a link to a file outside
// the home, a FIFO, a file far larger than any the launcher writes) counts as no file at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/files.hpp"
#include "update/staging.hpp"
#include "update/update.hpp"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

const update::Release release{
    .Version = "2.0", .URL = "http://127.0.0.1:1/files/game.zip", .SHA256 = std::string(64, 'a'), .Size = 1000};

// What each reader finds in home: the installed version, the record of version 1.0's files, the bytes kept.
struct Found {
  std::string version;
  size_t recorded;
  std::int64_t kept;
};

Found readAll(const std::string& home) {
  return {update::Installed(home), update::installedRecord(home, "1.0").size(),
          update::keptFor(home + "/download.part", release)};
}

// Files as the launcher writes them, at other names in other: a version, a record of one file, kept bytes.
void writeOwnFiles(const std::string& dir) {
  writeFile(dir + "/version.txt", "1.0\n");
  writeFile(dir + "/game.crc32", R"({"version":"1.0","crc32":{"Ravelmoor/a":7}})");
  writeFile(dir + "/download.part", std::string(10, 'k'));
  writeFile(
      dir + "/download.part.json",
      nlohmann::json{{"url", release.URL}, {"sha256", release.SHA256}, {"size", release.Size}, {"validator", "\"v\""}}
          .dump());
}

TEST(OwnFiles, ALinkOrAFifoAtTheirNamesIsNoFile) {
  TempDir home, outside;
  writeOwnFiles(home.path());
  const Found real = readAll(home.path());
  ASSERT_EQ(real.version, "1.0");
  ASSERT_EQ(real.recorded, 1u);
  ASSERT_EQ(real.kept, 10);

  writeOwnFiles(outside.path());
  for (const char* name : {"version.txt", "game.crc32", "download.part.json"}) {
    SCOPED_TRACE(name);
    for (const bool fifo : {false, true}) {
      TempDir h;
      writeOwnFiles(h.path());
      const std::string at = h / name;
      ::unlink(at.c_str());
      if (fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      } else {
        ASSERT_EQ(::symlink((outside / name).c_str(), at.c_str()), 0);
      }
      Found found{};
      EXPECT_TRUE(testsupport::endsUnaided([&] { found = readAll(h.path()); }, {at})) << "a reader waited on the FIFO";
      const std::string n = name;
      EXPECT_EQ(found.version, n == "version.txt" ? "" : "1.0") << (fifo ? "FIFO" : "link");
      EXPECT_EQ(found.recorded, n == "game.crc32" ? 0u : 1u) << (fifo ? "FIFO" : "link");
      EXPECT_EQ(found.kept, n == "download.part.json" ? 0 : 10) << (fifo ? "FIFO" : "link");
    }
  }
}

// A regular file of gigabytes (sparse: it costs no disk) at each name is read no further than the launcher's caps:
// a child with a few hundred megabytes of address space reads them all and finds none.
TEST(OwnFiles, FilesPastTheCapAreNone) {
  TempDir home;
  writeOwnFiles(home.path());
  for (const char* name : {"version.txt", "game.crc32", "download.part.json"}) {
    std::ofstream(home / name, std::ios::trunc).close();
    ASSERT_EQ(::truncate((home / name).c_str(), 4ll << 30), 0);
  }
  std::ifstream status("/proc/self/status");
  rlim_t used = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
  ASSERT_GT(used, 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit budget{used + (512ull << 20), used + (512ull << 20)};
    ::setrlimit(RLIMIT_AS, &budget);
    try {
      const Found found = readAll(home.path());
      ::_exit(found.version.empty() && found.recorded == 0 && found.kept == 0 ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // out of memory: a file was read whole
    }
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << (WIFEXITED(st) && WEXITSTATUS(st) == 2 ? "a file was read past the cap" : "a file counted");
}

}  // namespace

// The record is read event by event into a sorted table: only a whole record of the version asked, every CRC-32 a
// number below 2^32; members it does not know are passed over, and of a name given twice the last stands.
TEST(InstalledRecord, IsTakenOnlyWhenWholeAndOfTheVersion) {
  TempDir tmp;
  const std::string home = tmp.path();
  struct Case {
    std::string text;
    size_t files;  // 0: no record
  };
  const Case cases[] = {
      {R"({"version":"1.0","crc32":{"b":2,"a":1,"c":4294967295}})", 3},
      {R"({"x":[1,{"crc32":{"q":"r"}}],"version":"1.0","y":null,"crc32":{"a":1}})", 1},
      {R"({"version":"1.0","crc32":{"a":5,"a":1}})", 1},
      {R"({"version":"1.0","crc32":{}})", 0},
      {R"({"version":"0.9","crc32":{"a":1}})", 0},
      {R"({"version":1.0,"crc32":{"a":1}})", 0},
      {R"({"crc32":{"a":1}})", 0},
      {R"({"version":"1.0"})", 0},
      {R"({"version":"1.0","crc32":[1]})", 0},
      {R"({"version":"1.0","crc32":{"a":4294967296}})", 0},
      {R"({"version":"1.0","crc32":{"a":-1}})", 0},
      {R"({"version":"1.0","crc32":{"a":1.5}})", 0},
      {R"({"version":"1.0","crc32":{"a":"1"}})", 0},
      {R"({"version":"1.0","crc32":{"a":{"b":1}}})", 0},
      {R"({"version":"1.0","crc32":{"a":1})", 0},
      {R"([{"version":"1.0","crc32":{"a":1}}])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(home + "/game.crc32", c.text);
    const update::RecordedSums record = update::installedRecord(home, "1.0");
    EXPECT_EQ(record.size(), c.files);
    if (c.files > 0) {
      EXPECT_EQ(record.find("a"), std::optional<std::uint32_t>(1));
    }
  }
  writeFile(home + "/game.crc32", cases[0].text);
  const update::RecordedSums record = update::installedRecord(home, "1.0");
  EXPECT_EQ(record.find("b"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(record.find("c"), std::optional<std::uint32_t>(4294967295u));
  EXPECT_EQ(record.find("d"), std::nullopt);
  EXPECT_EQ(record.name(0), "a");
}
