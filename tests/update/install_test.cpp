// The home directory's paths and the installer, on real ZIP files in real temporary directories.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/powercut.hpp"
#include "tests/support/zipbuild.hpp"
#include "update/treesync.hpp"
#include "update/update.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::string text(const update::MaybeError& err) {
  return err ? err->text() : "(no error)";
}

// A content several times the installer's copy buffer, compressible enough that deflate really deflates it.
std::string bigContent() {
  std::string s;
  for (int i = 0; s.size() < (1 << 20); ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the data\n";
  return s;
}

ZipBuilder newBuild() {
  return ZipBuilder()
      .dir("Ravelmoor/")
      .dir("Ravelmoor/build/")
      .file("Ravelmoor/build/ravelmoor", "#!/bin/sh\necho 2.0\n", 0755)
      .file("Ravelmoor/readme.txt", "Ravelmoor 2.0\n", 0644, Method::Store);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mask_ = ::umask(022);
    fs::create_directory(home);
  }
  void TearDown() override { ::umask(mask_); }

  // Version 1.0 installed, with the player's settings.
  void installOld() {
    writeFile(home + "/game/Ravelmoor/build/ravelmoor", "old game", 0755);
    writeFile(home + "/game/Ravelmoor/settings.txt", "player settings", 0600);
    writeFile(home + "/version.txt", "1.0\n");
  }

  TempDir root;
  const std::string home = root / "home";
  const std::string archive = root / "download.zip";

 private:
  mode_t mask_ = 0;
};

#ifdef __linux__
// The names created in or moved into a directory while it is watched.
class Watch {
 public:
  explicit Watch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~Watch() { ::close(fd_); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0) out.emplace_back(ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};
#endif

// A first install makes the home: until then it is judged by the folder it will be made in, not as a file system that
// syncfs cannot reach, which would sync every file of the game one by one.
TEST(TreeSyncTest, AHomeNotMadeYetIsJudgedByTheFolderItWillBeMadeIn) {
  TempDir root;
  const bool here = update::syncsPerFile(root.path());
  EXPECT_EQ(update::syncsPerFile(root / "home"), here);
  EXPECT_EQ(update::syncsPerFile(root / "not/made/yet/home"), here);
#ifdef __linux__
  // Below a FUSE mount, made yet or not, every file is synced: the judging stops at the mount.
  fs::create_directories(root / "backing");
  fs::create_directories(root / "mount");
  fs::create_directories(root / "work");
  PowerCutFs pc(root / "backing", root / "mount", root / "work");
  EXPECT_TRUE(update::syncsPerFile(root / "mount"));
  EXPECT_TRUE(update::syncsPerFile(root / "mount/not/made/yet/home"));
#endif
}

TEST_F(InstallTest, FirstInstallUnpacksAndRecordsTheVersion) {
  const std::string big = bigContent();
  newBuild()
      .file("Ravelmoor/data/stored.bin", big, 0644, Method::Store)
      .file("Ravelmoor/data/deflated.bin", big, 0644, Method::Deflate)
      .file("Ravelmoor/data/empty.txt", "")
      .write(archive);
  const std::string archiveBytes = readFile(archive);
#ifdef __linux__
  Watch watch(home);
#endif

  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");

  EXPECT_EQ(listTree(home),
            "game/\ngame/Ravelmoor/\ngame/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\ngame/Ravelmoor/data/\n"
            "game/Ravelmoor/data/deflated.bin\ngame/Ravelmoor/data/empty.txt\ngame/Ravelmoor/data/stored.bin\n"
            "game/Ravelmoor/readme.txt\nversion.txt\n");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/build/ravelmoor"), "#!/bin/sh\necho 2.0\n");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/readme.txt"), "Ravelmoor 2.0\n");
  EXPECT_EQ(sha256Hex(readFile(home + "/game/Ravelmoor/data/stored.bin")), sha256Hex(big));
  EXPECT_EQ(sha256Hex(readFile(home + "/game/Ravelmoor/data/deflated.bin")), sha256Hex(big));
  EXPECT_EQ(readFile(home + "/version.txt"), "1.0\n");
  EXPECT_EQ(modeOf(home + "/version.txt"), 0644);
  EXPECT_EQ(readFile(archive), archiveBytes) << "the archive is neither removed nor changed";
#ifdef __linux__
  for (const std::string& name : watch.names())
    EXPECT_NE(name, "game.old") << "a first install has nothing to move aside";
#endif
}

TEST_F(InstallTest, UpdateReplacesTheGameAndClearsLeftovers) {
  installOld();
  writeFile(home + "/game/Ravelmoor/old-only.txt", "gone after the update");
  writeFile(home + "/game.new/Ravelmoor/half-unpacked.txt", "left by an interrupted install");
  writeFile(home + "/game.old/Ravelmoor/previous.txt", "left by an interrupted install");
  newBuild().write(archive);

  ASSERT_EQ(text(update::Install(archive, home, "2.0")), "(no error)");

  EXPECT_EQ(listTree(home),
            "game/\ngame/Ravelmoor/\ngame/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\n"
            "game/Ravelmoor/readme.txt\ngame/Ravelmoor/settings.txt\nversion.txt\n");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/build/ravelmoor"), "#!/bin/sh\necho 2.0\n");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/settings.txt"), "player settings");
  EXPECT_EQ(readFile(home + "/version.txt"), "2.0\n");
}

// How each creator system's record turns into a directory or a file with 0755 or 0644.
TEST_F(InstallTest, ModesFollowTheCreatorSystem) {
  struct Case {
    const char* name;
    std::uint8_t creator;
    std::uint32_t attributes;
    bool dir;
    int mode;
  };
  const Case cases[] = {
      {"Ravelmoor/build/ravelmoor", creatorUnix, 0100755u << 16, false, 0755},
      {"Ravelmoor/unix-644", creatorUnix, 0100644u << 16, false, 0644},
      {"Ravelmoor/unix-600", creatorUnix, 0100600u << 16, false, 0644},
      {"Ravelmoor/unix-700", creatorUnix, 0100700u << 16, false, 0755},
      {"Ravelmoor/unix-group-exec", creatorUnix, 0100610u << 16, false, 0755},
      {"Ravelmoor/mac-755", creatorMacOs, 0100755u << 16, false, 0755},
      {"Ravelmoor/fifo", creatorUnix, 0010644u << 16, false, 0644},
      {"Ravelmoor/unix-dir-700", creatorUnix, 0040700u << 16, true, 0755},
      {"Ravelmoor/slash-file/", creatorUnix, 0100644u << 16, true, 0755},
      {"Ravelmoor/dos.exe", creatorMsDos, 0x20, false, 0644},
      {"Ravelmoor/dos-read-only", creatorMsDos, 0x21, false, 0644},
      {"Ravelmoor/ntfs-ravelmoor", creatorNtfs, (0100755u << 16) | 0x20, false, 0644},
      {"Ravelmoor/vfat-ravelmoor", creatorVfat, 0x20, false, 0644},
      {"Ravelmoor/dos-dir", creatorMsDos, 0x10, true, 0755},
      {"Ravelmoor/amiga-755", 1, 0100755u << 16, false, 0644},
      {"Ravelmoor/creator-10-dir-bit", 10, (0100755u << 16) | 0x10, false, 0644},
  };
  ZipBuilder zip;
  for (const Case& c : cases) zip.entry(c.name, c.dir ? "" : c.name, c.creator, c.attributes);
  zip.write(archive);

  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home + "/game/" + c.name;
    EXPECT_EQ(isDir(path), c.dir);
    EXPECT_EQ(modeOf(path), c.mode);
    if (!c.dir) {
      EXPECT_EQ(readFile(path), c.name);
    }
  }
}

TEST_F(InstallTest, TheUmaskAppliesToEveryCreatedBit) {
  ::umask(027);
  ZipBuilder()
      .dir("Ravelmoor/")
      .file("Ravelmoor/build/ravelmoor", "x", 0755)
      .file("Ravelmoor/readme.txt", "r", 0644)
      .write(archive);

  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
  EXPECT_EQ(modeOf(home + "/game/Ravelmoor"), 0750);
  EXPECT_EQ(modeOf(home + "/game/Ravelmoor/build"), 0750);
  EXPECT_EQ(modeOf(home + "/game/Ravelmoor/build/ravelmoor"), 0750);
  EXPECT_EQ(modeOf(home + "/game/Ravelmoor/readme.txt"), 0640);
  EXPECT_EQ(modeOf(home + "/version.txt"), 0640);
}

// Names that resolve outside game.new/, or to game.new/ itself, or that hide a NUL byte, end the install before
// anything lands anywhere else; the entries unpacked before them are removed with game.new/.
TEST_F(InstallTest, BadPathsAreRefusedAndLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    bool dir;
    std::string quoted;
  };
  const Case cases[] = {
      {"../escape.txt", false, R"("../escape.txt")"},
      {"Ravelmoor/../../escape.txt", false, R"("Ravelmoor/../../escape.txt")"},
      {"Ravelmoor/../../../escape.txt", false, R"("Ravelmoor/../../../escape.txt")"},
      {"../outside/", true, R"("../outside/")"},
      {"../game.new.evil/x.txt", false, R"("../game.new.evil/x.txt")"},
      {"./", true, R"("./")"},
      {".", false, R"(".")"},
      {"", false, R"("")"},
      {"a/..", false, R"("a/..")"},
      {std::string("Ravelmoor/a\0b.txt", 17), false, R"("Ravelmoor/a\x00b.txt")"},
      {std::string("Ravelmoor/x\0/../../../escape.txt", 32), false, R"("Ravelmoor/x\x00/../../../escape.txt")"},
      {"../\"q\"\\\n\t\x7f\xff \xc3\xa9\xc2\xa0\xe2\x80\xa8\xf0\x9f\x98\x80", false,
       "\"../\\\"q\\\"\\\\\\n\\t\\x7f\\xff \xc3\xa9\\u00a0\\u2028\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    TempDir dir;
    const std::string caseHome = dir / "home";
    const std::string caseArchive = dir / "download.zip";
    writeFile(caseHome + "/game/Ravelmoor/build/ravelmoor", "old game", 0755);
    writeFile(caseHome + "/version.txt", "1.0\n");
    ZipBuilder zip;
    zip.file("Ravelmoor/readme.txt", "unpacked before the bad entry");
    if (c.dir)
      zip.dir(c.name);
    else
      zip.file(c.name, "escaped");
    zip.file("Ravelmoor/after.txt", "never reached").write(caseArchive);
    const std::string before = describeTree(dir.path());

    EXPECT_EQ(text(update::Install(caseArchive, caseHome, "2.0")), "update: archive has a bad path " + c.quoted);
    EXPECT_EQ(describeTree(dir.path()), before);
  }
}

// Names that look odd but resolve inside game.new/ are unpacked there.
TEST_F(InstallTest, OddNamesThatStayInsideAreUnpacked) {
  struct Case {
    const char* name;
    const char* lands;
  };
  const Case cases[] = {
      {"/Ravelmoor/readme.txt", "Ravelmoor/readme.txt"},
      {"//Ravelmoor//docs/./a.txt", "Ravelmoor/docs/a.txt"},
      {"Ravelmoor/x/../b.txt", "Ravelmoor/b.txt"},
      {"../game.new/Ravelmoor/c.txt", "Ravelmoor/c.txt"},
      {"Ravelmoor\\..\\..\\escape.txt", "Ravelmoor\\..\\..\\escape.txt"},
      {"Ravelmoor/..\\..\\escape.txt", "Ravelmoor/..\\..\\escape.txt"},
  };
  ZipBuilder zip;
  zip.file("Ravelmoor/build/ravelmoor", "game", 0755);
  for (const Case& c : cases) zip.file(c.name, c.name);
  zip.write(archive);

  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
  std::string want =
      "game/\ngame/Ravelmoor/\ngame/Ravelmoor/..\\..\\escape.txt\ngame/Ravelmoor/b.txt\n"
      "game/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\ngame/Ravelmoor/c.txt\n"
      "game/Ravelmoor/docs/\ngame/Ravelmoor/docs/a.txt\ngame/Ravelmoor/readme.txt\n"
      "game/Ravelmoor\\..\\..\\escape.txt\nversion.txt\n";
  EXPECT_EQ(listTree(home), want);
  for (const Case& c : cases) EXPECT_EQ(readFile(home + "/game/" + c.lands), c.name);
  EXPECT_EQ(
      listTree(root.path()), "download.zip\nhome/\n" + [&] {
        std::string nested;
        std::istringstream in(want);
        for (std::string line; std::getline(in, line);) nested += "home/" + line + "\n";
        return nested;
      }());
}

// An entry that cannot be written as asked fails cleanly: the staging tree goes and the installed game stays.
TEST_F(InstallTest, EntriesThatCannotBeWrittenFailCleanly) {
  const std::string longPart(300, 'n');
  std::string deep = "Ravelmoor/";
  for (int i = 0; i < 600; ++i) deep += "level-" + std::to_string(i % 10) + "/";
  deep += "file.txt";
  struct Case {
    std::string label;
    ZipBuilder zip;
    std::string want;
  };
  const std::string staging = home + "/game.new";
  const Case cases[] = {
      {"name part longer than the file system allows", ZipBuilder().file("Ravelmoor/" + longPart, "x"),
       "update: extract Ravelmoor/" + longPart + ": open " + staging + "/Ravelmoor/" + longPart +
           ": File name too long"},
      {"path longer than the system allows", ZipBuilder().file(deep, "x"),
       "update: extract " + deep + ": mkdir " + staging + "/" + deep.substr(0, deep.rfind('/')) +
           ": File name too long"},
      {"directory with a name part too long", ZipBuilder().dir("Ravelmoor/" + longPart + "/"),
       "mkdir " + staging + "/Ravelmoor/" + longPart + ": File name too long"},
      {"directory where a file was unpacked", ZipBuilder().file("Ravelmoor/x", "file").dir("Ravelmoor/x/"),
       "mkdir " + staging + "/Ravelmoor/x: Not a directory"},
      {"file below a file", ZipBuilder().file("Ravelmoor/x", "file").file("Ravelmoor/x/y", "below"),
       "update: extract Ravelmoor/x/y: mkdir " + staging + "/Ravelmoor/x: Not a directory"},
      {"file where a directory was unpacked", ZipBuilder().dir("Ravelmoor/x/").file("Ravelmoor/x", "file"),
       "update: extract Ravelmoor/x: open " + staging + "/Ravelmoor/x: Is a directory"},
      // A symbolic link is unpacked as a plain file, so nothing can be written through it.
      {"file below a symbolic link to outside",
       ZipBuilder().symlink("Ravelmoor/link", root.path()).file("Ravelmoor/link/evil.txt", "through the link"),
       "update: extract Ravelmoor/link/evil.txt: mkdir " + staging + "/Ravelmoor/link: Not a directory"},
  };
  installOld();
  const std::string before = describeTree(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.zip.write(archive);
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), c.want);
    fs::remove(archive);
    EXPECT_EQ(describeTree(root.path()), before);
  }
}

// Damaged content is found while copying: a CRC-32 that does not match, or more or fewer bytes than recorded.
TEST_F(InstallTest, DamagedContentFailsTheExtract) {
  const std::string big = bigContent();
  struct Case {
    std::string label;
    Method method;
    std::function<void(const std::string&)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"stored, wrong CRC-32", Method::Store, [](const std::string& p) { corruptCrc(p, 1); },
       "update: extract Ravelmoor/data.bin: CRC error"},
      {"deflated, wrong CRC-32", Method::Deflate, [](const std::string& p) { corruptCrc(p, 1); },
       "update: extract Ravelmoor/data.bin: CRC error"},
      {"deflated, recorded size too small", Method::Deflate, [](const std::string& p) { patchSize(p, 1, 1000); },
       "update: extract Ravelmoor/data.bin: content is longer than its recorded size 1000"},
      {"deflated, recorded size too large", Method::Deflate,
       [&](const std::string& p) { patchSize(p, 1, static_cast<std::uint32_t>(big.size() + 1)); },
       "update: extract Ravelmoor/data.bin: content is shorter than its recorded size " +
           std::to_string(big.size() + 1)},
  };
  installOld();
  const std::string before = describeTree(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder().file("Ravelmoor/readme.txt", "fine").file("Ravelmoor/data.bin", big, 0644, c.method).write(archive);
    c.damage(archive);
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), c.want);
    EXPECT_EQ(describeTree(home), before);
  }
}

// Only stored and deflated entries are read, although libzip reads bzip2 as well: such an entry is refused before
// anything of it is written, not even its folder.
TEST_F(InstallTest, OnlyStoredAndDeflatedEntriesAreRead) {
  const std::string dest = root / "dest";
  try {
    newBuild().file("Ravelmoor/packed/data.bin", bigContent(), 0644, Method::Bzip2).write(archive);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "libzip cannot write bzip2 here: " << e.what();
  }

  EXPECT_EQ(text(update::unzip(archive, dest)),
            "update: extract Ravelmoor/packed/data.bin: unsupported compression method 12");
  EXPECT_TRUE(exists(dest + "/Ravelmoor/build/ravelmoor")) << "the entries before it were unpacked";
  EXPECT_FALSE(exists(dest + "/Ravelmoor/packed"));

  installOld();
  const std::string before = describeTree(home);
  EXPECT_EQ(text(update::Install(archive, home, "2.0")),
            "update: extract Ravelmoor/packed/data.bin: unsupported compression method 12");
  EXPECT_EQ(describeTree(home), before);
}

// Little-endian bytes of v, width bytes long.
std::string le(std::uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Bytes this process has read through read calls so far, as the kernel counts them; nullopt where it does not.
std::optional<long long> bytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A comment may hold thousands of records that look like end records, here each naming everything before it as a
// directory of as many entries as the real one. Only the real directory is read, once: the install reads a few
// times the archive's size, not the archive once per record.
TEST_F(InstallTest, ACommentFullOfEndRecordsIsNotReadAsDirectories) {
  if (!bytesRead()) GTEST_SKIP() << "no count of bytes read here";
  std::string bytes = newBuild().file("Ravelmoor/data.bin", std::string(1 << 20, 'd'), 0644, Method::Store).bytes();
  const size_t end = bytes.size() - 22;
  ASSERT_EQ(bytes.substr(end, 4), "PK\5\6");
  const std::string count = bytes.substr(end + 10, 2);
  const size_t records = 0xFFFF / 22;
  bytes.replace(end + 20, 2, le(records * 22, 2));
  for (size_t i = 0; i < records; ++i)
    bytes += "PK\5\6" + le(0, 4) + count + count + le(bytes.size(), 4) + le(0, 4) + le(0, 2);
  writeFile(archive, bytes);

  const long long before = *bytesRead();
  ASSERT_EQ(text(update::Install(archive, home, "2.0")), "(no error)");
  const long long read = *bytesRead() - before;
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/data.bin"), std::string(1 << 20, 'd'));
  EXPECT_LT(read, 4 * static_cast<long long>(bytes.size())) << "archive of " << bytes.size() << " bytes";
}

// The little-endian number of width bytes at b[at].
std::uint64_t get(const std::string& b, size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// Where the central-directory record of entry index starts (no archive comment, no ZIP64).
size_t centralRecord(const std::string& b, size_t index) {
  size_t at = get(b, b.size() - 22 + 16, 4);
  for (size_t i = 0; i < index; ++i) at += 46 + get(b, at + 28, 2) + get(b, at + 30, 2) + get(b, at + 32, 2);
  return at;
}

// Overlapping entries let a few kilobytes unpack to any size, every entry reading the same bytes: two entries
// that share one local header, and an entry whose local header lies inside another entry's stored data. Each
// would unpack whole without the check; the archive is refused before anything is written.
TEST_F(InstallTest, OverlappingEntriesAreRefused) {
  const std::string same(256, 'z');
  std::string shared = newBuild()
                           .file("Ravelmoor/a.bin", same, 0644, Method::Store)
                           .file("Ravelmoor/b.bin", same, 0644, Method::Store)
                           .bytes();
  shared.replace(centralRecord(shared, 5) + 42, 4, shared.substr(centralRecord(shared, 4) + 42, 4));

  // The inner entry's local header and data, quoted whole as the outer entry's stored content.
  const std::string alone = ZipBuilder().file("Ravelmoor/inner.bin", same, 0644, Method::Store).bytes();
  const std::string quoted = alone.substr(0, get(alone, alone.size() - 22 + 16, 4));
  std::string nested = newBuild()
                           .file("Ravelmoor/outer.bin", quoted, 0644, Method::Store)
                           .file("Ravelmoor/inner.bin", same, 0644, Method::Store)
                           .bytes();
  const size_t outer = get(nested, centralRecord(nested, 4) + 42, 4);
  const size_t outerData = outer + 30 + get(nested, outer + 26, 2) + get(nested, outer + 28, 2);
  nested.replace(centralRecord(nested, 5) + 42, 4, le(outerData, 4));

  struct Case {
    std::string label, bytes, want;
  };
  const Case cases[] = {
      {"one local header for two entries", shared,
       R"(update: archive has overlapping entries "Ravelmoor/a.bin" and "Ravelmoor/b.bin")"},
      {"a local header inside another entry's data", nested,
       R"(update: archive has overlapping entries "Ravelmoor/outer.bin" and "Ravelmoor/inner.bin")"},
  };
  installOld();
  const std::string before = describeTree(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(archive, c.bytes);
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), c.want);
    EXPECT_EQ(describeTree(home), before);
  }
}

TEST_F(InstallTest, ArchivesThatCannotBeOpenedLeaveTheGame) {
  struct Case {
    std::string label;
    std::optional<std::string> bytes;  // nullopt: no file at all
    std::string want;
  };
  const std::string zipBytes = newBuild().bytes();
  const Case cases[] = {
      {"missing", std::nullopt, "update: open archive: open " + archive + ": No such file or directory"},
      {"not a ZIP archive", "<html>503 Service Unavailable</html>\n",
       "update: open archive: " + archive + ": Not a zip archive"},
      {"cut short", zipBytes.substr(0, zipBytes.size() / 2),
       "update: open archive: " + archive + ": Not a zip archive"},
  };
  installOld();
  const std::string before = describeTree(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(archive);
    if (c.bytes) writeFile(archive, *c.bytes);
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), c.want);
    EXPECT_EQ(describeTree(home), before);
  }
}

// What is wrong with an archive's records is refused in the words the installer has always used for it, before the
// game is touched. Each case is a sound archive with a few bytes changed.
TEST_F(InstallTest, DamagedRecordsAreRefusedInTheirOwnWords) {
  const std::string sound = newBuild().bytes();
  const size_t end = sound.size() - 22;
  const std::uint64_t count = get(sound, end + 10, 2);
  // The sound archive with bytes put at at.
  const auto patched = [&](std::vector<std::pair<size_t, std::string>> patches) {
    std::string b = sound;
    for (const auto& [at, bytes] : patches) b.replace(at, bytes.size(), bytes);
    return b;
  };
  const size_t link = centralRecord(sound, 2), readme = centralRecord(sound, 3);
  const std::string opening = "update: open archive: " + archive + ": ";
  struct Case {
    std::string label;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"a directory on another disk", patched({{end + 4, le(1, 2)}}),
       opening + "Multi-disk zip archives not supported"},
      {"counts of entries that disagree", patched({{end + 8, le(count - 1, 2)}}), opening + "Not a zip archive"},
      {"a directory running into its end record", patched({{end + 12, le(get(sound, end + 12, 4) + 1, 4)}}),
       opening + "Zip archive inconsistent"},
      {"a comment longer than what follows", patched({{end + 20, le(5, 2)}}), opening + "Zip archive inconsistent"},
      {"more records than counted", patched({{end + 8, le(count - 1, 2) + le(count - 1, 2)}}),
       opening + "Zip archive inconsistent"},
      {"a size left to a missing ZIP64 field", patched({{readme + 24, le(0xFFFFFFFF, 4)}}), opening + "No such file"},
      {"a name flagged UTF-8 that is not", patched({{readme + 9, le(0x08, 1)}, {readme + 46 + 19, "\xFF"}}),
       opening + "Zip archive inconsistent"},
      {"an AES entry without its extra field", patched({{readme + 10, le(99, 2)}}),
       opening + "Zip archive inconsistent"},
      {"an encrypted entry", patched({{link + 8, le(1, 1)}}),
       "update: extract Ravelmoor/build/ravelmoor: No password provided"},
      {"an empty file", "", opening + "central directory does not match the archive's entries"},
  };
  installOld();
  const std::string before = describeTree(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(archive, c.bytes);
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), c.want);
    EXPECT_EQ(describeTree(home), before);
  }
}

// An archive that unpacks without a game the launcher could start (the bundle as a folder, or an executable
// build/ravelmoor) is refused before the swap: the old game, the player's settings and version.txt stay.
TEST_F(InstallTest, AnArchiveWithoutAGameKeepsTheInstalledOne) {
  struct Case {
    std::string label;
    ZipBuilder zip;
  };
  const Case cases[] = {
      {"no entries at all", ZipBuilder()},
      {"no Ravelmoor folder", ZipBuilder().file("Other/build/ravelmoor", "not the usual layout", 0755)},
      {"Ravelmoor is a file", ZipBuilder().file("Ravelmoor", "a file", 0755)},
      {"names with backslashes", ZipBuilder().file("Ravelmoor\\build\\ravelmoor", "game", 0755)},
      {"the executable without an execute bit", ZipBuilder().file("Ravelmoor/build/ravelmoor", "game", 0644)},
      {"the executable is a folder", ZipBuilder().dir("Ravelmoor/build/ravelmoor/")},
      {"the bundle is a file", ZipBuilder().file("Ravelmoor/Ravelmoor.app", "not a bundle", 0755)},
      {"only settings", ZipBuilder().dir("Ravelmoor/").file("Ravelmoor/settings.txt", "fullscreen=0")},
  };
  installOld();
  const std::string before = describeTree(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.zip.write(archive);
    EXPECT_EQ(text(update::Install(archive, home, "2.0")),
              "update: the archive holds no game: neither a Ravelmoor/Ravelmoor.app folder nor an executable "
              "Ravelmoor/build/ravelmoor");
    EXPECT_EQ(describeTree(home), before);
  }

  // A bundle alone is a game.
  ZipBuilder().file("Ravelmoor/Ravelmoor.app/Contents/MacOS/Ravelmoor", "game", 0755).write(archive);
  ASSERT_EQ(text(update::Install(archive, home, "2.0")), "(no error)");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/settings.txt"), "player settings");
  EXPECT_EQ(readFile(home + "/version.txt"), "2.0\n");
}

TEST_F(InstallTest, ThePlayersSettingsAreCarriedAcross) {
  struct Case {
    std::string label;
    std::optional<std::string> player;  // game/Ravelmoor/settings.txt before the install
    ZipBuilder zip;
    std::string want;  // game/Ravelmoor/settings.txt after it
  };
  const Case cases[] = {
      {"the player's file wins over the archive's", "fullscreen=1",
       newBuild().file("Ravelmoor/settings.txt", "fullscreen=0"), "fullscreen=1"},
      {"the player's file is carried into an archive without one", "fullscreen=1", newBuild(), "fullscreen=1"},
      {"the archive's file stays when the player has none", std::nullopt,
       newBuild().file("Ravelmoor/settings.txt", "fullscreen=0"), "fullscreen=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home + "/game");
    writeFile(home + "/game/Ravelmoor/build/ravelmoor", "old game", 0755);
    if (c.player) writeFile(home + "/game/Ravelmoor/settings.txt", *c.player, 0600);
    c.zip.write(archive);

    ASSERT_EQ(text(update::Install(archive, home, "2.0")), "(no error)");
    const std::string settings = home + "/game/Ravelmoor/settings.txt";
    EXPECT_EQ(readFile(settings), c.want);
    EXPECT_EQ(modeOf(settings), 0644);
  }
}

// Settings that cannot be written into the new tree (here a directory stands in their place; a full disk does the
// same) end the install before the swap, so the old game and the only copy of the settings stay.
TEST_F(InstallTest, SettingsThatCannotBeCarriedKeepTheOldGame) {
  installOld();
  const std::string before = describeTree(home);
  newBuild().dir("Ravelmoor/settings.txt/").write(archive);

  EXPECT_EQ(text(update::Install(archive, home, "2.0")),
            "update: carry settings: open " + home + "/game.new/Ravelmoor/settings.txt: Is a directory");
  EXPECT_EQ(describeTree(home), before);
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/settings.txt"), "player settings");
}

// Outside a folder whose name ends in ".app", a link is a file holding its target.
TEST_F(InstallTest, ASymbolicLinkBecomesAFileHoldingItsTarget) {
  ZipBuilder()
      .file("Ravelmoor/build/ravelmoor", "game", 0755)
      .symlink("Ravelmoor/current", "build/ravelmoor")
      .symlink("Ravelmoor/passwd", "../../../../../../etc/passwd")
      .symlink("Ravelmoor/app/Current", "A")
      .symlink("Ravelmoor/.app/Current", "A")
      .symlink("Ravelmoor/Game.app.zip/Current", "A")
      .write(archive);

  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
  for (auto [name, target] : {std::pair{"current", "build/ravelmoor"},
                              {"passwd", "../../../../../../etc/passwd"},
                              {"app/Current", "A"},
                              {".app/Current", "A"},
                              {"Game.app.zip/Current", "A"}}) {
    const std::string path = home + "/game/Ravelmoor/" + name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(readFile(path), target);
    EXPECT_EQ(modeOf(path), 0755) << "a link's mode is 0777, so an execute bit is set";
  }
}

// A bundle as a framework-carrying app has it: links to a sibling, through another link, to a parent folder and to
// the app itself, from a nested app out into the outer one, and at the longest target kept.
TEST_F(InstallTest, LinksInsideAnAppAreKept) {
  const std::string app = "Ravelmoor/Ravelmoor.app/";
  const std::string framework = app + "Contents/Frameworks/Engine.framework/";
  const std::string longest = [] {
    std::string t;
    while (t.size() + 2 <= update::maxLinkTarget - 4) t += "./";
    return t + std::string(update::maxLinkTarget - t.size(), 'x');
  }();
  struct Link {
    std::string name, target, reads;  // reads: what reading the link's path gives ("" for a folder or nothing)
  };
  const Link links[] = {
      {framework + "Versions/Current", "A", ""},
      {framework + "Resources", "Versions/Current/Resources", ""},
      {framework + "Engine", "Versions/Current/Engine", "engine code"},
      {framework + "Versions/A/Resources/up", "..", ""},
      {app + "Contents/MacOS/data", "../Resources/data.txt", "data"},
      {app + "Contents/Helpers/whole-app", "../..", ""},
      {app + "Contents/Helpers/Helper.app/Contents/Frameworks", "../../../Frameworks", ""},
      {app + "Contents/Resources/long", longest, ""},
  };
  ZipBuilder zip;
  zip.file(app + "Contents/MacOS/Ravelmoor", "game", 0755)
      .file(app + "Contents/Resources/data.txt", "data")
      .file(framework + "Versions/A/Engine", "engine code", 0755)
      .file(framework + "Versions/A/Resources/Info.plist", "<plist/>");
  for (const Link& l : links) zip.symlink(l.name, l.target);
  zip.write(archive);

  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
  const std::string game = home + "/game/";
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    struct stat st;
    ASSERT_EQ(::lstat((game + l.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(game + l.name).string(), l.target);
    if (!l.reads.empty()) {
      EXPECT_EQ(readFile(game + l.name), l.reads);
    }
  }
  EXPECT_EQ(readFile(game + framework + "Resources/Info.plist"), "<plist/>");
  EXPECT_EQ(readFile(game + framework + "Versions/A/Resources/up/Engine"), "engine code");
  EXPECT_TRUE(isDir(game + app + "Contents/Helpers/Helper.app/Contents/Frameworks/Engine.framework/Versions/A"));
}

// A link whose target could lead out of its app, however the file system resolves it, is refused before anything
// is unpacked, and the install leaves everything as it was.
TEST_F(InstallTest, LinksLeavingTheirAppAreRefused) {
  const std::string app = "Ravelmoor/Ravelmoor.app/";
  struct Case {
    std::string label, name, target;
  };
  const Case cases[] = {
      {"up out of the app", app + "Contents/out", "../.."},
      {"far up", app + "Contents/out", "../../../../../../etc"},
      {"from the app's top folder", app + "out", ".."},
      {"absolute", app + "Contents/out", "/etc"},
      {"absolute into the app", app + "Contents/out", "/Ravelmoor/Ravelmoor.app/Contents"},
      {"into a sibling app", app + "Contents/out", "../../Other.app/Contents"},
      {"climbing after a name", app + "Contents/out", "Resources/../.."},
      {"climbing through a link", app + "Contents/out", "Frameworks/Current/../../.."},
      {"empty", app + "Contents/out", ""},
      {"NUL byte", app + "Contents/out", std::string("Resources\0/../../..", 19)},
      {"longer than the longest", app + "Contents/out", std::string(update::maxLinkTarget + 1, 'x')},
  };
  installOld();
  const std::string before = describeTree(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder()
        .file(app + "Contents/MacOS/Ravelmoor", "game", 0755)
        .symlink(c.name, c.target)
        .file(app + "Contents/after.txt", "never reached")
        .write(archive);
    const std::string want = "update: archive has a bad link \"" + c.name + "\"";
    EXPECT_EQ(text(update::unzip(archive, root / "dest")), want);
    EXPECT_FALSE(exists(root / "dest")) << "refused before anything is written";
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), want);
    fs::remove(archive);
    EXPECT_EQ(describeTree(root.path()), before);
  }
}

// No entry is written at or below a link the archive makes: not a file, not a folder, not another link, whether it
// comes before the link or after it; the archive is refused before anything is unpacked. The link's target is
// inside the app, so the write would have stayed there, but it would change what the app's seal covers behind the
// archive's back.
TEST_F(InstallTest, NothingIsWrittenThroughALinkTheArchiveMade) {
  const std::string app = "Ravelmoor/Ravelmoor.app/";
  struct Case {
    std::string label;
    ZipBuilder zip;
    std::string name;  // the entry refused
  };
  const auto withLink = [&] {
    return ZipBuilder()
        .file(app + "Contents/MacOS/Ravelmoor", "game", 0755)
        .dir(app + "Contents/Resources/")
        .symlink(app + "Contents/Link", "Resources");
  };
  const Case cases[] = {
      {"a file below the link", withLink().file(app + "Contents/Link/evil.txt", "x"), app + "Contents/Link/evil.txt"},
      {"a folder below the link", withLink().dir(app + "Contents/Link/sub/"), app + "Contents/Link/sub/"},
      {"the link as a folder", withLink().dir(app + "Contents/Link/"), app + "Contents/Link/"},
      {"a file in the link's place", withLink().file(app + "Contents/Link", "x"), app + "Contents/Link"},
      {"a second link in its place", withLink().symlink(app + "Contents/Link", "MacOS"), app + "Contents/Link"},
      {"a name that cleans to below the link", withLink().file(app + "Contents/x/../Link/./evil.txt", "x"),
       app + "Contents/x/../Link/./evil.txt"},
      {"a file below the link, before it in the archive",
       ZipBuilder()
           .file(app + "Contents/MacOS/Ravelmoor", "game", 0755)
           .file(app + "Contents/Link/evil.txt", "x")
           .symlink(app + "Contents/Link", "Resources"),
       app + "Contents/Link/evil.txt"},
      {"below a link to the app itself",
       withLink().symlink(app + "Contents/top", "..").file(app + "Contents/top/Contents/evil.txt", "x"),
       app + "Contents/top/Contents/evil.txt"},
  };
  installOld();
  const std::string before = describeTree(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.zip.write(archive);
    const std::string want = "update: archive has an entry through a link \"" + c.name + "\"";
    EXPECT_EQ(text(update::unzip(archive, root / "dest")), want);
    EXPECT_FALSE(exists(root / "dest")) << "refused before anything is written";
    EXPECT_EQ(text(update::Install(archive, home, "2.0")), want);
    fs::remove(archive);
    EXPECT_EQ(describeTree(root.path()), before);
  }
}

// Beneath the lexical check, the folders below the destination are checked on the disk (a name that another
// spelling of a link's reaches, on a disk that folds names) and files are opened without following a link: here
// the links were there before the unpacking, as a disk that folds names would show an archive's link under
// another spelling.
TEST_F(InstallTest, LinksOnTheDiskAreNeverFollowed) {
  const std::string dest = root / "dest";
  const std::string outside = root / "outside";
  fs::create_directories(dest + "/Ravelmoor");
  fs::create_directories(outside);
  writeFile(outside + "/file.txt", "outside");
  fs::create_directory_symlink(outside, dest + "/Ravelmoor/dir");
  fs::create_symlink(outside + "/file.txt", dest + "/Ravelmoor/file.txt");
  struct Case {
    std::string label;
    ZipBuilder zip;
    std::string want;
  };
  const Case cases[] = {
      {"a file below a linked folder", ZipBuilder().file("Ravelmoor/dir/evil.txt", "x"),
       "update: extract Ravelmoor/dir/evil.txt: mkdir " + dest + "/Ravelmoor/dir: Not a directory"},
      {"a folder below a linked folder", ZipBuilder().dir("Ravelmoor/dir/sub/"),
       "mkdir " + dest + "/Ravelmoor/dir: Not a directory"},
      {"a file in a link's place", ZipBuilder().file("Ravelmoor/file.txt", "x"),
       "update: extract Ravelmoor/file.txt: open " + dest + "/Ravelmoor/file.txt: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.zip.write(archive);
    EXPECT_EQ(text(update::unzip(archive, dest)), c.want);
    EXPECT_EQ(listTree(outside), "file.txt\n");
    EXPECT_EQ(readFile(outside + "/file.txt"), "outside");
  }
}

// Names that differ only in letter case are one file on a Mac's disk: the archive is refused before anything is
// unpacked, on every system. Exact repeats and names that clean to the same path are no collision.
TEST_F(InstallTest, NamesDifferingOnlyInLetterCaseAreRefused) {
  struct Case {
    std::string first, second;
    bool collide;
  };
  const Case cases[] = {
      {"Ravelmoor/readme.txt", "Ravelmoor/README.txt", true},
      {"Ravelmoor/Data/a.txt", "Ravelmoor/data/b.txt", true},
      {"Ravelmoor/x/", "Ravelmoor/X", true},
      {"Game/notes.txt", "GAME/other.txt", true},
      {"Ravelmoor/\xc3\x89t\xc3\xa9.txt", "Ravelmoor/\xc3\xa9t\xc3\xa9.txt", true},  // Été, été
      {"Ravelmoor/\xce\xa3.txt", "Ravelmoor/\xcf\x83.txt", true},                    // Σ, σ
      {"Ravelmoor/\xd0\x96.txt", "Ravelmoor/\xd0\xb6.txt", true},                    // Ж, ж
      {"Ravelmoor/\xe2\x84\xaa.txt", "Ravelmoor/k.txt", true},                       // Kelvin sign, k
      {"Ravelmoor/\xc5\xbd.txt", "Ravelmoor/\xc5\xbe.txt", true},                    // Ž, ž
      {"Ravelmoor/same.txt", "Ravelmoor/same.txt", false},
      {"Ravelmoor/a.txt", "Ravelmoor//./a.txt", false},
      {"Ravelmoor/\xc3\x9f.txt", "Ravelmoor/ss.txt", false},  // ß has no simple folding
      {"Ravelmoor/\xff.txt", "Ravelmoor/\xdf.txt", false},    // bytes that are not UTF-8 stay as they are
  };
  const std::string dest = root / "dest";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    ZipBuilder()
        .file("Ravelmoor/build/ravelmoor", "game", 0755)
        .file(c.first, "first")
        .file(c.second, "second")
        .write(archive);
    const std::string got = text(update::unzip(archive, dest));
    if (c.collide) {
      EXPECT_EQ(got, "update: archive has names that differ only in letter case " + common::quote(c.first) + " and " +
                         common::quote(c.second));
      EXPECT_FALSE(exists(dest)) << "nothing is unpacked";
    } else {
      EXPECT_EQ(got, "(no error)");
    }
    fs::remove_all(dest);
  }

  installOld();
  const std::string before = describeTree(home);
  newBuild().file("Ravelmoor/Readme.txt", "again").write(archive);
  EXPECT_EQ(text(update::Install(archive, home, "2.0")),
            R"(update: archive has names that differ only in letter case "Ravelmoor/readme.txt" and )"
            R"("Ravelmoor/Readme.txt")");
  EXPECT_EQ(describeTree(home), before);
}

// The later entry's content wins; the file keeps the bits it was created with.
TEST_F(InstallTest, DuplicateNamesGiveLaterContentAndFirstMode) {
  const struct {
    std::uint32_t first, second;
    int want;
  } cases[] = {{0755, 0644, 0755}, {0644, 0755, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    newBuild()
        .file("Ravelmoor/run", "first, and longer than the second", c.first)
        .file("Ravelmoor/run", "second", c.second)
        .write(archive);
    ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
    EXPECT_EQ(readFile(home + "/game/Ravelmoor/run"), "second");
    EXPECT_EQ(modeOf(home + "/game/Ravelmoor/run"), c.want);
  }
}

// Runs fn in a child process that has dropped root for nobody (uid and gid 65534, no supplementary groups), as
// setpriv --reuid=65534 --regid=65534 --clear-groups would, and returns what fn returned.
std::string asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() != 65534 ||
        ::setuid(0) == 0)
      out = "could not drop root";
    else
      out = fn();
    [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The game tree belongs to root inside a sticky, world-writable home: nobody may unpack beside it but not rename
// it, which no bit of root's can get round because the installer itself runs as nobody.
TEST_F(InstallTest, AGameThatCannotBeMovedAsideStaysInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the home directory to another user";
  installOld();
  ::chmod((home + "/game/Ravelmoor/settings.txt").c_str(), 0644);
  ::chmod(home.c_str(), 01777);
  ::chmod(root.path().c_str(), 0755);
  newBuild().write(archive);
  ::chmod(archive.c_str(), 0644);
  const std::string game = describeTree(home + "/game");

  const std::string got = asNobody([&] { return text(update::Install(archive, home, "2.0")); });

  EXPECT_EQ(got,
            "update: move old game aside: rename " + home + "/game " + home + "/game.old: Operation not permitted");
  EXPECT_EQ(describeTree(home + "/game"), game);
  EXPECT_EQ(readFile(home + "/version.txt"), "1.0\n");
  EXPECT_FALSE(exists(home + "/game.old"));
  EXPECT_EQ(readFile(home + "/game.new/Ravelmoor/settings.txt"), "player settings") << "the staging tree stays";
}

// A previous tree that cannot be removed (here a file inside it is immutable, which binds root too; on a Mac,
// App Management may refuse to delete another developer's signed bundle) is set aside under a new name, before the
// swap or after it, and the caller hears of it; it goes at a later install once it can.
TEST_F(InstallTest, APreviousTreeThatCannotBeRemovedIsSetAside) {
  installOld();
  newBuild().write(archive);
  std::vector<std::string> notes;
  const auto note = [&](const std::string& line) { notes.push_back(line); };

  // Left behind by an earlier install, and locked.
  writeFile(home + "/game.old/Ravelmoor/Ravelmoor.app/Contents/MacOS/Ravelmoor", "locked", 0755);
  {
    Immutable locked(home + "/game.old/Ravelmoor/Ravelmoor.app/Contents/MacOS/Ravelmoor");
    if (!locked.error().empty()) GTEST_SKIP() << "cannot lock a file here: " << locked.error();
    ASSERT_NE(::unlink((home + "/game.old/Ravelmoor/Ravelmoor.app/Contents/MacOS/Ravelmoor").c_str()), 0)
        << "the lock must bind this process";

    ASSERT_EQ(text(update::Install(archive, home, "2.0", note)), "(no error)");
    EXPECT_EQ(notes,
              std::vector<std::string>{"update: cannot remove " + home + "/game.old (Operation not permitted); " +
                                       "moved it aside to " + home + "/game.old.1"});
    EXPECT_EQ(listTree(home),
              "game.old.1/\ngame.old.1/Ravelmoor/\ngame.old.1/Ravelmoor/Ravelmoor.app/\n"
              "game.old.1/Ravelmoor/Ravelmoor.app/Contents/\ngame.old.1/Ravelmoor/Ravelmoor.app/Contents/MacOS/\n"
              "game.old.1/Ravelmoor/Ravelmoor.app/Contents/MacOS/Ravelmoor\n"
              "game/\ngame/Ravelmoor/\ngame/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\n"
              "game/Ravelmoor/readme.txt\ngame/Ravelmoor/settings.txt\nversion.txt\n");
    EXPECT_EQ(readFile(home + "/version.txt"), "2.0\n");

    // The installed game is locked: after the swap it cannot be removed either, and takes the next free name.
    notes.clear();
    Immutable game(home + "/game/Ravelmoor/readme.txt");
    ASSERT_EQ(game.error(), "");
    ASSERT_EQ(text(update::Install(archive, home, "3.0", note)), "(no error)");
    EXPECT_EQ(notes,
              std::vector<std::string>{"update: cannot remove " + home + "/game.old (Operation not permitted); " +
                                       "moved it aside to " + home + "/game.old.2"});
    EXPECT_TRUE(exists(home + "/game.old.1/Ravelmoor/Ravelmoor.app/Contents/MacOS/Ravelmoor"));
    EXPECT_EQ(readFile(home + "/game.old.2/Ravelmoor/readme.txt"), "Ravelmoor 2.0\n");
    EXPECT_FALSE(exists(home + "/game.old"));
    EXPECT_EQ(readFile(home + "/game/Ravelmoor/settings.txt"), "player settings");
    EXPECT_EQ(readFile(home + "/version.txt"), "3.0\n");
  }

  // Unlocked, the trees set aside go at the next install, which has nothing to say.
  notes.clear();
  ASSERT_EQ(text(update::Install(archive, home, "4.0", note)), "(no error)");
  EXPECT_EQ(notes, std::vector<std::string>{});
  EXPECT_EQ(listTree(home),
            "game/\ngame/Ravelmoor/\ngame/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\n"
            "game/Ravelmoor/readme.txt\ngame/Ravelmoor/settings.txt\nversion.txt\n");
}

#ifdef __linux__
// On a disk that folds letter case (a tmpfs mounted with casefold, a directory marked +F: what a Mac's disk is by
// default), two names differing only in case would be one file. The archive is refused before anything is written.
// Runs in a child with a mount namespace of its own, so that the mount never outlives it.
TEST_F(InstallTest, ACaseFoldingDiskGetsNothingFromACollidingArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string mnt = root / "mnt";
  fs::create_directory(mnt);
  newBuild().file("Ravelmoor/README.txt", "the other readme").write(archive);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto result = [&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("skip: cannot make the mounts private: ") + std::strerror(errno);
      if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "casefold") != 0)
        return std::string("skip: this kernel cannot mount a tmpfs with casefold (no CONFIG_UNICODE?): ") +
               std::strerror(errno);
      const std::string caseHome = mnt + "/home";
      ::mkdir(caseHome.c_str(), 0755);
      const int dir = ::open(caseHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (dir < 0 || ::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) return "cannot read the folder's flags";
      flags |= FS_CASEFOLD_FL;
      if (::ioctl(dir, FS_IOC_SETFLAGS, &flags) != 0) return std::string("chattr +F: ") + std::strerror(errno);
      ::close(dir);
      // The disk really folds: a second spelling opens the same file.
      writeFile(caseHome + "/probe.txt", "probe");
      if (!exists(caseHome + "/PROBE.TXT")) return "the folder does not fold letter case";
      ::unlink((caseHome + "/probe.txt").c_str());

      writeFile(caseHome + "/game/Ravelmoor/build/ravelmoor", "old game", 0755);
      writeFile(caseHome + "/game/Ravelmoor/readme.txt", "old readme");
      const std::string before = listTree(caseHome);
      const std::string got = text(update::Install(archive, caseHome, "2.0"));
      const std::string want =
          R"(update: archive has names that differ only in letter case "Ravelmoor/readme.txt" and )"
          R"("Ravelmoor/README.txt")";
      if (got != want) return "got " + got;
      if (listTree(caseHome) != before) return "the home changed:\n" + listTree(caseHome);
      if (readFile(caseHome + "/game/Ravelmoor/readme.txt") != "old readme") return "the old readme changed";
      return "ok";
    }();
    [[maybe_unused]] ssize_t n = ::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.starts_with("skip: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "ok");
}
#endif

// An interrupted swap leaves game.old/ and no game/: the next install puts the old game back before it clears
// anything, so the player's settings survive and a failed install still leaves a game.
TEST_F(InstallTest, AnInterruptedSwapIsRepairedBeforeInstalling) {
  const auto interrupted = [&] {
    fs::remove_all(home);
    writeFile(home + "/game.old/Ravelmoor/build/ravelmoor", "old game", 0755);
    writeFile(home + "/game.old/Ravelmoor/settings.txt", "player settings", 0600);
    writeFile(home + "/game.new/Ravelmoor/readme.txt", "half unpacked");
    writeFile(home + "/version.txt", "1.0\n");
  };

  interrupted();
  newBuild().write(archive);
  ASSERT_EQ(text(update::Install(archive, home, "2.0")), "(no error)");
  EXPECT_EQ(listTree(home),
            "game/\ngame/Ravelmoor/\ngame/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\n"
            "game/Ravelmoor/readme.txt\ngame/Ravelmoor/settings.txt\nversion.txt\n");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/settings.txt"), "player settings");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/build/ravelmoor"), "#!/bin/sh\necho 2.0\n");

  interrupted();
  writeFile(archive, "not an archive");
  EXPECT_NE(text(update::Install(archive, home, "2.0")), "(no error)");
  EXPECT_EQ(listTree(home),
            "game/\ngame/Ravelmoor/\ngame/Ravelmoor/build/\ngame/Ravelmoor/build/ravelmoor\n"
            "game/Ravelmoor/settings.txt\nversion.txt\n");
  EXPECT_EQ(readFile(home + "/game/Ravelmoor/settings.txt"), "player settings");
}

// version.txt goes in by a rename, so a write that fails (or is cut off) never leaves it empty or partial.
TEST_F(InstallTest, VersionFileIsReplacedWhole) {
  newBuild().write(archive);

  // A stale temporary and an old version.txt with other bits: the result is a fresh 0644 file.
  writeFile(home + "/version.txt", "0.9\n", 0600);
  writeFile(home + "/version.txt.new", "stale", 0600);
  ASSERT_EQ(text(update::Install(archive, home, "1.0")), "(no error)");
  EXPECT_EQ(readFile(home + "/version.txt"), "1.0\n");
  EXPECT_EQ(modeOf(home + "/version.txt"), 0644);
  EXPECT_FALSE(exists(home + "/version.txt.new"));

  // The temporary cannot be written: the error comes back, the new game is in, the old version.txt is whole.
  writeFile(home + "/version.txt.new/blocker", "");
  EXPECT_EQ(text(update::Install(archive, home, "2.0")), "open " + home + "/version.txt.new: Is a directory");
  EXPECT_EQ(readFile(home + "/version.txt"), "1.0\n");
  EXPECT_TRUE(exists(home + "/game/Ravelmoor/build/ravelmoor"));
  EXPECT_FALSE(exists(home + "/game.new"));
  EXPECT_FALSE(exists(home + "/game.old"));
  fs::remove_all(home + "/version.txt.new");

  // version.txt cannot be replaced: the error comes back and the temporary is gone.
  fs::remove(home + "/version.txt");
  writeFile(home + "/version.txt/blocker", "");
  EXPECT_EQ(text(update::Install(archive, home, "3.0")),
            "rename " + home + "/version.txt.new " + home + "/version.txt: File exists");
  EXPECT_FALSE(exists(home + "/version.txt.new"));
  EXPECT_TRUE(exists(home + "/game/Ravelmoor/build/ravelmoor"));
}

}  // namespace
