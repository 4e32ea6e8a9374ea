// ravelmoor-release pack, run as a real process: its archive goes through the launcher's own installer, its
// manifest keeps what other platforms published, and bad input is refused without touching the site.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/entry.hpp"
#include "fixture.hpp"
#include "process.hpp"
#include "support/files.hpp"
#include "update/index.hpp"
#include "update/update.hpp"

namespace {

using testsupport::listTree;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::sha256Hex;
using testsupport::TempDir;
using testsupport::writeFile;
using toolstest::makeGame;
using toolstest::manifestOf;
using toolstest::readZip;
using toolstest::runTool;

const std::string archive10 = "files/ravelmoor-1.0-macos-arm64.zip";

class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    makeGame(game);
  }
  TempDir tmp;
  std::string game = tmp / "game";
  std::string site = tmp / "site";
  std::string home = tmp / "home";
};

TEST_F(Pack, ArchiveInstallsWithTheLaunchersInstallerAndKeepsModes) {
  auto ran = runTool({"pack", game, "1.0", site});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::string archive = site + "/" + archive10;
  std::string bytes = readFile(archive);
  EXPECT_NE(ran.out.find(archive), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(sha256Hex(bytes)), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(site + "/api/version"), std::string::npos) << ran.out;

  auto m = manifestOf(site);
  EXPECT_EQ(m["version"], "1.0");
  const auto& build = m["builds"]["macos-arm64"];
  EXPECT_EQ(build["url"], "/" + archive10);
  EXPECT_EQ(build["sha256"], sha256Hex(bytes));
  EXPECT_EQ(build["size"].get<std::int64_t>(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(modeOf(archive), 0644);
  EXPECT_EQ(modeOf(site + "/api/version"), 0644);

  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  auto err = update::Install(archive, home, "1.0");
  ASSERT_FALSE(err) << err->text();
  std::string installed = home + "/game/Ravelmoor";
  EXPECT_EQ(listTree(installed), listTree(game));
  EXPECT_EQ(readFile(update::GamePath(home)), readFile(game + "/build/ravelmoor"));
  EXPECT_EQ(modeOf(update::GamePath(home)), 0755);
  EXPECT_EQ(modeOf(installed + "/data/readme.txt"), 0644);
  EXPECT_EQ(modeOf(installed + "/data/private.cfg"), 0644);  // no execute bit: the launcher's 0644
  EXPECT_EQ(readFile(installed + "/data/private.cfg"), "key=1\n");
  EXPECT_EQ(update::Installed(home), "1.0");
}

TEST_F(Pack, ArchiveHoldsUnixModesFoldersAndDeflateInAFixedOrder) {
  ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);
  struct Want {
    std::string name;
    std::uint32_t mode;
  };
  // Parents before children, siblings in byte order.
  const std::vector<Want> want = {
      {"Ravelmoor/", 040755},
      {"Ravelmoor/build/", 040755},
      {"Ravelmoor/build/ravelmoor", 0100755},
      {"Ravelmoor/data/", 040755},
      {"Ravelmoor/data/private.cfg", 0100600},
      {"Ravelmoor/data/readme.txt", 0100644},
      {"Ravelmoor/data/saves/", 040755},
  };
  auto entries = readZip(site + "/" + archive10);
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].creator, ZIP_OPSYS_UNIX);
    EXPECT_EQ(entries[i].mode, want[i].mode) << std::oct << entries[i].mode;
    if (!want[i].name.ends_with("/")) {
      EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
    }
  }
  EXPECT_EQ(entries[2].content, readFile(game + "/build/ravelmoor"));

  // The same tree gives the same bytes, so a rebuilt release does not change its digest for nothing.
  std::string other = tmp / "other-site";
  ASSERT_EQ(runTool({"pack", game, "1.0", other}).status, 0);
  EXPECT_EQ(readFile(other + "/" + archive10), readFile(site + "/" + archive10));
}

TEST_F(Pack, AnApplicationBundleIsPackedWithItsExecutable) {
  TempDir t;
  std::string app = t / "mac";
  writeFile(app + "/Ravelmoor.app/Contents/MacOS/Ravelmoor", "binary", 0755);
  writeFile(app + "/Ravelmoor.app/Contents/Info.plist", "<plist/>", 0644);
  auto ran = runTool({"pack", app, "2.0", site});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  auto err = update::Install(site + "/files/ravelmoor-2.0-macos-arm64.zip", home, "2.0");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(modeOf(update::GameApp(home) + "/Contents/MacOS/Ravelmoor"), 0755);
  EXPECT_EQ(readFile(update::GameApp(home) + "/Contents/Info.plist"), "<plist/>");
}

// A bundle with a framework as Xcode makes it: its links are packed as links and come back as links, Finder's files
// stay out of the archive.
TEST_F(Pack, AFrameworkAppKeepsItsLinksAndLosesFindersFiles) {
  TempDir t;
  const std::string mac = t / "mac";
  const std::string framework = mac + "/Ravelmoor.app/Contents/Frameworks/Engine.framework";
  writeFile(mac + "/Ravelmoor.app/Contents/MacOS/Ravelmoor", "binary", 0755);
  writeFile(framework + "/Versions/A/Engine", "engine code", 0755);
  writeFile(framework + "/Versions/A/Resources/Info.plist", "<plist/>", 0644);
  ASSERT_EQ(symlink("A", (framework + "/Versions/Current").c_str()), 0);
  ASSERT_EQ(symlink("Versions/Current/Resources", (framework + "/Resources").c_str()), 0);
  ASSERT_EQ(symlink("Versions/Current/Engine", (framework + "/Engine").c_str()), 0);
  for (const char* finder : {"/.DS_Store", "/Ravelmoor.app/.DS_Store", "/Ravelmoor.app/Contents/MacOS/._Ravelmoor"})
    writeFile(mac + finder, "Finder's", 0644);

  auto ran = runTool({"pack", mac, "2.0", site});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("skipped:  3 Finder files (.DS_Store, ._*)"), std::string::npos) << ran.out;
  const std::string archive = site + "/files/ravelmoor-2.0-macos-arm64.zip";
  std::map<std::string, toolstest::ZipEntry> byName;
  for (auto& e : readZip(archive)) byName[e.name] = e;
  for (const auto& [name, e] : byName) EXPECT_EQ(name.find("._"), std::string::npos) << name;
  EXPECT_FALSE(byName.contains("Ravelmoor/.DS_Store"));
  EXPECT_FALSE(byName.contains("Ravelmoor/Ravelmoor.app/.DS_Store"));
  const std::string inArchive = "Ravelmoor/Ravelmoor.app/Contents/Frameworks/Engine.framework/";
  for (auto [link, target] : {std::pair{"Versions/Current", "A"},
                              {"Resources", "Versions/Current/Resources"},
                              {"Engine", "Versions/Current/Engine"}}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(byName.contains(inArchive + link));
    const auto& e = byName[inArchive + link];
    EXPECT_EQ(e.mode, 0120777u) << std::oct << e.mode;
    EXPECT_EQ(e.content, target);
    EXPECT_EQ(e.method, ZIP_CM_STORE);
  }

  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  auto err = update::Install(archive, home, "2.0");
  ASSERT_FALSE(err) << err->text();
  const std::string installed = update::GameApp(home) + "/Contents/Frameworks/Engine.framework";
  for (auto [link, target] : {std::pair{"Versions/Current", "A"},
                              {"Resources", "Versions/Current/Resources"},
                              {"Engine", "Versions/Current/Engine"}}) {
    SCOPED_TRACE(link);
    struct stat st;
    ASSERT_EQ(lstat((installed + "/" + link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char buf[256] = {};
    ASSERT_GT(readlink((installed + "/" + link).c_str(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), target);
  }
  EXPECT_EQ(readFile(installed + "/Engine"), "engine code");
  EXPECT_EQ(readFile(installed + "/Resources/Info.plist"), "<plist/>");
  EXPECT_EQ(modeOf(installed + "/Versions/A/Engine"), 0755);
  for (const char* finder : {"/.DS_Store", "/Ravelmoor.app/.DS_Store", "/Ravelmoor.app/Contents/MacOS/._Ravelmoor"})
    unlink((mac + finder).c_str());
  EXPECT_EQ(listTree(home + "/game/Ravelmoor"), listTree(mac));
}

TEST_F(Pack, PackingAnotherPlatformKeepsEveryOtherEntryAndMember) {
  // A manifest another tool wrote: a member of its own, a "Version" in other letter case (which the launcher would
  // read as "version") and a build for a platform this run does not touch.
  writeFile(site + "/api/version", R"({
    "Version": "0.9",
    "notes": "keep me",
    "builds": {"windows-x64": {"url": "/files/w.zip", "sha256": "ab", "size": 5, "channel": "beta"}}
  })");
  auto first = runTool({"pack", game, "1.0", site});
  ASSERT_EQ(first.status, 0) << first.err;
  // The Windows build still is that of 0.9, which the publisher has to hear about.
  EXPECT_NE(first.err.find("windows-x64"), std::string::npos) << first.err;
  auto second = runTool({"pack", game, "1.0", site, "--platform", "linux-x64"});
  ASSERT_EQ(second.status, 0) << second.err;

  auto m = manifestOf(site);
  EXPECT_EQ(m["version"], "1.0");
  EXPECT_FALSE(m.contains("Version"));
  EXPECT_EQ(m["notes"], "keep me");
  EXPECT_EQ(m["builds"]["windows-x64"],
            nlohmann::json::parse(R"({"url": "/files/w.zip", "sha256": "ab", "size": 5, "channel": "beta"})"));
  EXPECT_EQ(m["builds"]["macos-arm64"]["url"], "/" + archive10);
  EXPECT_EQ(m["builds"]["macos-arm64"]["sha256"], sha256Hex(readFile(site + "/" + archive10)));
  EXPECT_EQ(m["builds"]["linux-x64"]["url"], "/files/ravelmoor-1.0-linux-x64.zip");
  EXPECT_EQ(m["builds"]["linux-x64"]["sha256"], sha256Hex(readFile(site + "/files/ravelmoor-1.0-linux-x64.zip")));
}

TEST_F(Pack, WritesLeaveNoTemporaryBehind) {
  ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);
  ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);  // replaces both files
  ASSERT_EQ(runTool({"pack", game, "1.1", site}).status, 0);
  EXPECT_EQ(
      listTree(site),
      "api/\napi/version\nfiles/\nfiles/ravelmoor-1.0-macos-arm64.index.json\nfiles/ravelmoor-1.0-macos-arm64.zip\n"
      "files/ravelmoor-1.1-macos-arm64.index.json\nfiles/ravelmoor-1.1-macos-arm64.zip\n");
  EXPECT_EQ(manifestOf(site)["builds"]["macos-arm64"]["url"], "/files/ravelmoor-1.1-macos-arm64.zip");
}

// The index is read back with the launcher's own reader, and each entry's bytes at the place it names decode to
// the content libzip reads for that entry.
TEST_F(Pack, WritesAnIndexThatLocatesAndDescribesEveryEntry) {
  writeFile(game + "/data/noise.bin", std::string(70000, 'x') + "tail", 0644);
  writeFile(game + "/data/empty.txt", "", 0644);
  ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);
  const std::string archive = readFile(site + "/" + archive10);
  const std::string indexFile = site + "/files/ravelmoor-1.0-macos-arm64.index.json";
  const std::string text = readFile(indexFile);
  const auto build = manifestOf(site)["builds"]["macos-arm64"];
  EXPECT_EQ(build["index"]["url"], "/files/ravelmoor-1.0-macos-arm64.index.json");
  EXPECT_EQ(build["index"]["sha256"], sha256Hex(text));
  EXPECT_EQ(build["index"]["size"].get<std::int64_t>(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(modeOf(indexFile), 0644);

  const update::Release release{.Version = "1.0",
                                .URL = "",
                                .SHA256 = sha256Hex(archive),
                                .Size = static_cast<std::int64_t>(archive.size()),
                                .platform = "macos-arm64",
                                .signature = "",
                                .indexSha256 = "",
                                .indexURL = "",
                                .indexSize = 0};
  auto index = update::readIndex(text, release);
  ASSERT_TRUE(index) << index.error().text();
  const auto zipped = readZip(site + "/" + archive10);
  ASSERT_EQ(index->entries.size(), zipped.size());
  for (size_t i = 0; i < zipped.size(); ++i) {
    const update::IndexEntry& e = index->entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, zipped[i].name);
    EXPECT_EQ(e.mode, zipped[i].mode);
    EXPECT_EQ(e.method, zipped[i].method);
    EXPECT_EQ(e.size, zipped[i].content.size());
    EXPECT_EQ(e.sha256, sha256Hex(zipped[i].content));
    EXPECT_EQ(archive.substr(e.offset + 30, e.name.size()), e.name);
    common::EntryDecoder decoder(e.method, e.size);
    std::string content;
    auto sink = [&](const char* data, size_t n) -> common::MaybeError {
      content.append(data, n);
      return std::nullopt;
    };
    EXPECT_FALSE(decoder.feed(archive.data() + e.offset + e.header, e.compressedSize, sink));
    auto sum = decoder.finish(e.crc32);
    ASSERT_TRUE(sum) << sum.error().text();
    EXPECT_EQ(content, zipped[i].content);
  }

  // The same tree packs to the same index.
  ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);
  EXPECT_EQ(readFile(indexFile), text);
}

TEST_F(Pack, WarnsOfAVersionThatLaunchersWouldNotSeeAsNewer) {
  ASSERT_EQ(runTool({"pack", game, "1.9", site}).status, 0);
  auto ran = runTool({"pack", game, "1.10", site});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("warning: version 1.10 does not sort after the site's previous version 1.9"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(manifestOf(site)["version"], "1.10");
}

TEST_F(Pack, DereferenceStoresWhatLinksInsideTheGamePointTo) {
  // As in a macOS framework: a versioned library behind a link, and a "Current" link to a version folder.
  writeFile(game + "/lib/libfoo.1.dylib", "library bytes", 0755);
  ASSERT_EQ(symlink("libfoo.1.dylib", (game + "/lib/libfoo.dylib").c_str()), 0);
  writeFile(game + "/Versions/A/Resources/info.txt", "version A", 0644);
  ASSERT_EQ(symlink("A", (game + "/Versions/Current").c_str()), 0);
  // In an app, a link that stays inside is kept as a link even so; one that leaves the app is stored as content.
  writeFile(game + "/Ravelmoor.app/Contents/MacOS/Ravelmoor", "binary", 0755);
  ASSERT_EQ(symlink("MacOS", (game + "/Ravelmoor.app/Contents/Current").c_str()), 0);
  ASSERT_EQ(symlink("../../data/readme.txt", (game + "/Ravelmoor.app/Contents/readme.txt").c_str()), 0);

  auto ran = runTool({"pack", game, "1.0", site, "--dereference"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  auto err = update::Install(site + "/" + archive10, home, "1.0");
  ASSERT_FALSE(err) << err->text();

  std::string installed = home + "/game/Ravelmoor";
  struct stat st;
  ASSERT_EQ(lstat((installed + "/lib/libfoo.dylib").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(installed + "/lib/libfoo.dylib"), "library bytes");
  EXPECT_EQ(modeOf(installed + "/lib/libfoo.dylib"), 0755);
  ASSERT_EQ(lstat((installed + "/Versions/Current").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readFile(installed + "/Versions/Current/Resources/info.txt"), "version A");
  ASSERT_EQ(lstat((installed + "/Ravelmoor.app/Contents/Current").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat((installed + "/Ravelmoor.app/Contents/readme.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(installed + "/Ravelmoor.app/Contents/readme.txt"), "Ride out.\n");
}

// Each case starts from a site that already holds a release, and must leave it byte for byte as it was.
TEST(PackRefuses, BadInputWithStatus2AMessageAndNoChange) {
  struct Case {
    std::string label;
    std::function<void(const std::string& game, const std::string& tmp)> setup;
    std::vector<std::string> args;  // GAME, TMP and SITE stand for the case's paths
    std::string message;            // expected within standard error; GAME and TMP are substituted too
  };
  auto none = [](const std::string&, const std::string&) {};
  const std::vector<Case> cases = {
      {"missing game folder", none, {"pack", "TMP/missing", "2.0", "SITE"}, "game folder TMP/missing does not exist"},
      {"nothing to start",
       [](const std::string& g, const std::string&) { unlink((g + "/build/ravelmoor").c_str()); },
       {"pack", "GAME", "2.0", "SITE"},
       "GAME holds neither Ravelmoor.app nor build/ravelmoor"},
      {"executable without execute bit",
       [](const std::string& g, const std::string&) { chmod((g + "/build/ravelmoor").c_str(), 0644); },
       {"pack", "GAME", "2.0", "SITE"},
       "GAME/build/ravelmoor is not executable"},
      {"empty version", none, {"pack", "GAME", "", "SITE"}, "pack: the version is empty"},
      {"slash in version", none, {"pack", "GAME", "1/0", "SITE"}, "version \"1/0\" cannot stand in a file name"},
      {"parent in version", none, {"pack", "GAME", "../x", "SITE"}, "version \"../x\" cannot stand in a file name"},
      {"version ..", none, {"pack", "GAME", "..", "SITE"}, "version \"..\" cannot stand in a file name"},
      {"space in version", none, {"pack", "GAME", "1 0", "SITE"}, "version \"1 0\" cannot stand in a file name"},
      {"control character in version",
       none,
       {"pack", "GAME", "1\n0", "SITE"},
       "version \"1\\n0\" cannot stand in a file name"},
      {"slash in platform key",
       none,
       {"pack", "GAME", "2.0", "SITE", "--platform", "mac/os"},
       "platform key \"mac/os\" cannot stand in a file name"},
      {"unknown option", none, {"pack", "GAME", "2.0", "SITE", "--fast"}, "unknown option \"--fast\""},
      {"missing argument", none, {"pack", "GAME", "2.0"}, "expected three arguments"},
      {"symbolic link",
       [](const std::string& g, const std::string&) { symlink("readme.txt", (g + "/data/latest").c_str()); },
       {"pack", "GAME", "2.0", "SITE"},
       "GAME/data/latest is a symbolic link"},
      {"link leaving the game",
       [](const std::string& g, const std::string& t) {
         writeFile(t + "/secret.txt", "not for players");
         symlink((t + "/secret.txt").c_str(), (g + "/data/leak").c_str());
       },
       {"pack", "GAME", "2.0", "SITE", "--dereference"},
       "symbolic link GAME/data/leak points outside GAME"},
      {"dangling link",
       [](const std::string& g, const std::string&) { symlink("gone.txt", (g + "/data/gone").c_str()); },
       {"pack", "GAME", "2.0", "SITE", "--dereference"},
       "symbolic link GAME/data/gone points to nothing usable"},
      {"link back into its own folder",
       [](const std::string& g, const std::string&) { symlink("..", (g + "/data/up").c_str()); },
       {"pack", "GAME", "2.0", "SITE", "--dereference"},
       "symbolic link GAME/data/up leads back into a folder that holds it"},
      {"link in an app that leaves it",
       [](const std::string& g, const std::string&) {
         writeFile(g + "/Ravelmoor.app/Contents/MacOS/Ravelmoor", "binary", 0755);
         symlink("../../build", (g + "/Ravelmoor.app/Contents/out").c_str());
       },
       {"pack", "GAME", "2.0", "SITE"},
       "symbolic link GAME/Ravelmoor.app/Contents/out -> ../../build could lead out of GAME/Ravelmoor.app"},
      {"absolute link in an app",
       [](const std::string& g, const std::string&) {
         writeFile(g + "/Ravelmoor.app/Contents/MacOS/Ravelmoor", "binary", 0755);
         symlink("/etc", (g + "/Ravelmoor.app/Contents/etc").c_str());
       },
       {"pack", "GAME", "2.0", "SITE"},
       "symbolic link GAME/Ravelmoor.app/Contents/etc -> /etc could lead out of GAME/Ravelmoor.app"},
      {"link in an app climbing after a name",
       [](const std::string& g, const std::string&) {
         writeFile(g + "/Ravelmoor.app/Contents/MacOS/Ravelmoor", "binary", 0755);
         symlink("MacOS/../..", (g + "/Ravelmoor.app/Contents/top").c_str());
       },
       {"pack", "GAME", "2.0", "SITE"},
       "symbolic link GAME/Ravelmoor.app/Contents/top -> MacOS/../.. could lead out of GAME/Ravelmoor.app"},
      {"files differing only in letter case",
       [](const std::string& g, const std::string&) { writeFile(g + "/data/Readme.txt", "other"); },
       {"pack", "GAME", "2.0", "SITE"},
       "GAME/data/Readme.txt and GAME/data/readme.txt differ only in letter case"},
      {"folders differing only in letter case",
       [](const std::string& g, const std::string&) { writeFile(g + "/Data/x.txt", "x"); },
       {"pack", "GAME", "2.0", "SITE"},
       "GAME/Data and GAME/data differ only in letter case"},
      {"named pipe",
       [](const std::string& g, const std::string&) { mkfifo((g + "/data/pipe").c_str(), 0644); },
       {"pack", "GAME", "2.0", "SITE"},
       "GAME/data/pipe is neither a file nor a folder"},
      {"manifest that is not JSON",
       [](const std::string&, const std::string& t) { writeFile(t + "/site/api/version", "{\"version\": "); },
       {"pack", "GAME", "2.0", "SITE"},
       "TMP/site/api/version is not a release manifest"},
      {"builds that are not an object",
       [](const std::string&, const std::string& t) {
         writeFile(t + "/site/api/version", R"({"version": "1.0", "builds": []})");
       },
       {"pack", "GAME", "2.0", "SITE"},
       "has a \"builds\" member that is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    umask(022);
    TempDir tmp;
    std::string game = tmp / "game", site = tmp / "site";
    makeGame(game);
    ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);
    c.setup(game, tmp.path());
    std::string before = listTree(site), manifest = readFile(site + "/api/version");

    auto subst = [&](std::string s) {
      for (auto [from, to] : {std::pair{"GAME", game}, {"SITE", site}, {"TMP", tmp.path()}})
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
          s.replace(at, std::string(from).size(), to);
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(subst(a));
    auto ran = runTool(args);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find(subst(c.message)), std::string::npos) << ran.err;
    EXPECT_EQ(listTree(site), before);
    EXPECT_EQ(readFile(site + "/api/version"), manifest);
  }
}

}  // namespace
