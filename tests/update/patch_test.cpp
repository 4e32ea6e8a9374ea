// The patch path against the full path, with archives and indexes that ravelmoor-release packs and a real nginx
// serving them: over generated pairs of old and new games, the tree the patch path installs is the full path's, to
// the byte and the permission bit; what it cannot do ends in an error that leaves the installed game as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/chunk.hpp"
#include "tests/support/files.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/site.hpp"
#include "tests/support/zipbuild.hpp"
#include "tests/tools/process.hpp"
#include "update/index.hpp"
#include "update/update.hpp"

namespace {

using testsupport::describeTree;
using testsupport::Nginx;
using testsupport::readFile;
using testsupport::sha256Hex;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

const std::string platform = update::Platform();

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void pack(const std::string& game, const std::string& version, const std::string& site) {
  const auto ran = toolstest::runTool({"pack", game, version, site});
  ASSERT_EQ(ran.status, 0) << ran.err;
}

std::string archiveOf(const std::string& site, const std::string& version) {
  return site + "/files/ravelmoor-" + version + "-" + platform + ".zip";
}

std::string indexOf(const std::string& site, const std::string& version) {
  return site + "/files/ravelmoor-" + version + "-" + platform + ".index.json";
}

// Publishes text as the 2.0 index, plain and gzipped, and has the manifest name it.
void publishIndex(const std::string& site, const std::string& text) {
  writeFile(indexOf(site, "2.0"), text);
  const std::string packed = testsupport::gzip(text);
  writeFile(indexOf(site, "2.0") + ".gz", packed);
  nlohmann::json m = nlohmann::json::parse(readFile(site + "/api/version"));
  m["builds"][platform]["index"]["sha256"] = sha256Hex(text);
  m["builds"][platform]["index"]["size"] = text.size();
  m["builds"][platform]["index"]["gzip"]["size"] = packed.size();
  writeFile(site + "/api/version", m.dump());
}

// Edits the entry named name in the published 2.0 index, and has the manifest name the edited bytes.
void editIndexEntry(const std::string& site, const std::string& name,
                    const std::function<void(nlohmann::json& entry)>& edit) {
  nlohmann::json index = nlohmann::json::parse(readFile(indexOf(site, "2.0")));
  for (auto& e : index["entries"])
    if (e["name"] == name) edit(e);
  publishIndex(site, index.dump());
}

// The archive and the index of 2.0 with the entry named from renamed to to (of the same length), and given the
// external attributes attributes when set, both as published: the archive's directory and local header, the index
// and the manifest's digests agree again.
void editEntry(const std::string& site, const std::string& from, const std::string& to,
               std::optional<std::uint32_t> attributes = std::nullopt) {
  nlohmann::json index = nlohmann::json::parse(readFile(indexOf(site, "2.0")));
  size_t at = 0;
  while (index["entries"][at]["name"] != from) ++at;
  testsupport::patchName(archiveOf(site, "2.0"), at, to);
  index["entries"][at]["name"] = to;
  if (attributes) {
    testsupport::patchAttributes(archiveOf(site, "2.0"), at, *attributes);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", *attributes >> 16);
    index["entries"][at]["mode"] = mode;
  }
  const std::string zipSha = sha256Hex(readFile(archiveOf(site, "2.0")));
  index["archive"]["sha256"] = zipSha;
  nlohmann::json m = nlohmann::json::parse(readFile(site + "/api/version"));
  m["builds"][platform]["sha256"] = zipSha;
  writeFile(site + "/api/version", m.dump());
  publishIndex(site, index.dump());
}

// A game folder as pack takes it, made of random files in a few folders.
class GameMaker {
 public:
  explicit GameMaker(unsigned seed) : rng_(seed) {}

  std::string bytes(size_t most) {
    const size_t size = std::uniform_int_distribution<size_t>(0, most)(rng_);
    std::string s(size, '\0');
    const bool text = rng_() % 2 == 0;
    for (char& c : s) c = text ? static_cast<char>('a' + rng_() % 4) : static_cast<char>(rng_());
    return s;
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void make(const std::string& dir) {
    writeFile(dir + "/build/ravelmoor", "#!/bin/sh\necho " + bytes(20) + "\n", 0755);
    writeFile(dir + "/settings.txt", "volume=5\n", 0644);
    const std::vector<std::string> folders = {"data", "data/levels", "lang", "tools", "art/ui"};
    for (int i = 0; i < 24; ++i)
      writeFile(dir + "/" + folders[pick(folders.size())] + "/f" + std::to_string(i), bytes(30000),
                pick(5) == 0 ? 0755 : 0644);
    fs::create_directories(dir + "/saves/empty");
    // Packs big enough to be cut into chunks.
    writeFile(dir + "/packs/a.pak", blocks(3 << 20));
    writeFile(dir + "/packs/b.pak", blocks(2 << 20));
  }

  // Half random bytes, half text, in blocks of a few KiB to 60 KiB: what a game's packs hold.
  std::string blocks(size_t size) {
    std::string s;
    while (s.size() < size) {
      const size_t n = 4096 + pick(60000);
      const bool text = rng_() % 2 == 0;
      for (size_t i = 0; i < n; ++i)
        s += text ? "ravel moor ember\n"[(i / 5 + rng_() % 3) % 17] : static_cast<char>(rng_());
    }
    s.resize(size);
    return s;
  }

  // Changes inside the packs: an edit, an insertion and a deletion in one; half of another moved to a new pack; a
  // stretch of the first copied into a new one, so that two files share chunks.
  void changePacks(const std::string& dir) {
    std::string a = readFile(dir + "/packs/a.pak"), b = readFile(dir + "/packs/b.pak");
    a[pick(a.size())] ^= 0x41;
    a.insert(pick(a.size()), bytes(5000) + "inserted");
    a.erase(pick(a.size() - 4000), 3000);
    writeFile(dir + "/packs/a.pak", a);
    writeFile(dir + "/packs/b.pak", b.substr(0, b.size() / 2));
    writeFile(dir + "/packs/c.pak", b.substr(b.size() / 2) + blocks(200000));
    writeFile(dir + "/packs/d.pak", blocks(100000) + a.substr(a.size() / 3, 900000));
  }

  // Files below dir (relative), except the game's executable and the settings.
  std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      if (e.is_regular_file() && rel != "build/ravelmoor" && rel != "settings.txt" && !rel.starts_with("packs/"))
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every kind of change once, on files picked at random; the names left alone are returned.
  std::set<std::string> change(const std::string& dir) {
    std::vector<std::string> all = files(dir);
    std::set<std::string> touched;
    auto take = [&]() {
      for (;;) {
        const std::string f = all[pick(all.size())];
        if (touched.insert(f).second) return f;
      }
    };
    const std::string path = dir + "/";
    writeFile(path + take(), bytes(30000));  // changed
    {
      const std::string f = take();  // changed in place, same size
      std::string s = readFile(path + f) + "x";
      s[pick(s.size())] ^= 0x20;
      writeFile(path + f, s.substr(1));
    }
    {
      const std::string f = take();  // renamed
      fs::rename(path + f, path + f + ".moved");
    }
    fs::permissions(path + take(), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);                                    // made executable
    fs::resize_file(path + take(), 0);                                         // emptied
    fs::remove(path + take());                                                 // removed
    writeFile(path + "data/new-" + std::to_string(pick(1000)), bytes(20000));  // added
    writeFile(path + "extra/deep/added", bytes(5000));                         // added with its folders
    fs::create_directories(path + "saves/slots");                              // folder added
    fs::remove_all(path + "saves/empty");                                      // folder removed
    {
      const std::string f = take();  // a file becomes a folder
      fs::remove(path + f);
      writeFile(path + f + "/inside", bytes(100));
    }
    fs::remove_all(path + "tools");  // a folder becomes a file
    for (auto it = touched.begin(); it != touched.end();)
      it = it->starts_with("tools/") ? touched.erase(it) : std::next(it);
    writeFile(path + "tools", bytes(1000));
    std::set<std::string> same;
    for (const auto& f : all)
      if (!touched.contains(f) && !f.starts_with("tools/")) same.insert(f);
    return same;
  }

 private:
  std::mt19937 rng_;
};

void install(const std::string& archive, const std::string& home, const std::string& version) {
  fs::create_directories(home);
  auto err = update::Install(archive, home, version);
  ASSERT_FALSE(err) << err->text();
}

class Patch : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }

  // For case k: a copy of site spoiled by spoil, and a home with its 1.0 installed.
  std::pair<std::string, std::string> spoiled(const std::string& site,
                                              const std::function<void(const std::string&)>& spoil, size_t k) {
    const std::string copy = tmp_ / ("site-" + std::to_string(k)), home = tmp_ / ("home-" + std::to_string(k));
    fs::copy(site, copy, fs::copy_options::recursive);
    spoil(copy);
    install(archiveOf(copy, "1.0"), home, "1.0");
    return {copy, home};
  }

  update::Release latest(const std::string& base) {
    auto r = update::NewClient(base).Latest(update::Context(), platform);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : update::Release{};
  }

  TempDir tmp_;
};

TEST_F(Patch, InstallsTheTreeTheFullPathInstallsOverGeneratedPairsOfGames) {
  Nginx web({.root = tmp_.path()});
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string work = tmp_ / ("s" + std::to_string(seed));
    const std::string site = work + "/site", oldGame = work + "/old", newGame = work + "/new";
    const std::string patched = work + "/patched", full = work + "/full";
    GameMaker maker(seed);
    maker.make(oldGame);
    fs::copy(oldGame, newGame, fs::copy_options::recursive);
    const std::set<std::string> same = maker.change(newGame);
    maker.changePacks(newGame);

    ASSERT_NO_FATAL_FAILURE(pack(oldGame, "1.0", site));
    for (const std::string& home : {patched, full}) {
      ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), home, "1.0"));
      writeFile(home + "/game/Ravelmoor/settings.txt", "volume=9\n");
    }
    // Half the games installed with the record of their files, as from a website that publishes indexes.
    if (seed % 2 == 0) update::RecordFiles(archiveOf(site, "1.0"), patched, "1.0");
    // A file the player damaged: same size, other bytes. It must come from the archive, not the damaged copy.
    const std::string damaged = *std::next(same.begin(), static_cast<long>(maker.pick(same.size())));
    for (const std::string& home : {patched, full}) {
      const std::string path = home + "/game/Ravelmoor/" + damaged;
      std::string s = readFile(path);
      if (!s.empty()) s[0] ^= 1;
      writeFile(path, s);
    }
    // A chunk the player damaged in a pack: it must be fetched, not taken from the damaged copy.
    for (const std::string& home : {patched, full}) {
      const std::string path = home + "/game/Ravelmoor/packs/a.pak";
      std::string s = readFile(path);
      s[s.size() - 1000] ^= 1;
      writeFile(path, s);
    }
    ASSERT_NO_FATAL_FAILURE(pack(newGame, "2.0", site));

    const size_t before = web.records().size();
    const update::Release release = latest(web.base() + "/s" + std::to_string(seed) + "/site");
    ASSERT_FALSE(release.IndexURL.empty());
    const std::string oldTree = describeTree(patched + "/game");
    auto err = update::NewClient(web.base()).Patch(update::Context(), release, patched, nullptr);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(describeTree(patched + "/game"), oldTree) << "the installed game changed before the swap";

    // Unchanged files are links to the installed ones; the damaged one is not.
    for (const std::string& f : same) {
      const bool linked = inodeOf(patched + "/game.new/Ravelmoor/" + f) == inodeOf(patched + "/game/Ravelmoor/" + f);
      if (f != damaged) {
        EXPECT_TRUE(linked) << f;
      } else if (fs::file_size(patched + "/game/Ravelmoor/" + f) > 0) {
        EXPECT_FALSE(linked) << f;
      }
    }
    ASSERT_FALSE(update::InstallStaged(patched, "2.0"));
    ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "2.0"), full, "2.0"));
    EXPECT_EQ(describeTree(patched + "/game"), describeTree(full + "/game"));
    EXPECT_EQ(readFile(patched + "/game/Ravelmoor/settings.txt"), "volume=9\n");
    EXPECT_EQ(update::Installed(patched), "2.0");

    // Only byte ranges of the archive were asked for; never the whole of it.
    const auto seen = web.records();
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].uri.ends_with(".zip")) {
        EXPECT_EQ(seen[i].status, 206) << seen[i].uri;
        EXPECT_TRUE(seen[i].range.starts_with("bytes=")) << seen[i].range;
      }
  }
}

// A game of many small files and one large one: a small change costs about its own bytes, its ranges in one request.
TEST_F(Patch, FetchesOnlyTheChangedEntriesInOneRequest) {
  const std::string site = tmp_ / "site", game = tmp_ / "game", home = tmp_ / "home";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(7);
  for (int i = 0; i < 300; ++i) writeFile(game + "/text/t" + std::to_string(1000 + i), maker.bytes(4000));
  writeFile(game + "/pack.bin", std::string(3 << 20, 'p'));
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", site));
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), home, "1.0"));
  // Three neighbours in the archive and one far away: two ranges.
  for (int i : {1100, 1101, 1102, 1250}) writeFile(game + "/text/t" + std::to_string(i), maker.bytes(4000));
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", site));

  struct Case {
    std::string name;
    int maxRanges;  // nginx's max_ranges; 0: no limit
    int requests;   // answered with 206, for the entries
  };
  // A server that answers one range a request (max_ranges 1, as Amazon S3 does) sends the whole archive for the two;
  // that answer is cut off, and the ranges go again one to a request.
  const Case cases[] = {{"several ranges a request", 0, 1}, {"one range a request", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nginx web({.root = site, .maxRanges = c.maxRanges});
    const update::Release release = latest(web.base());
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    auto err =
        update::NewClient(web.base()).Patch(update::Context(), release, home, [&](std::int64_t d, std::int64_t t) {
          reports.emplace_back(d, t);
        });
    ASSERT_FALSE(err) << err->text();

    auto index = update::readIndex(readFile(indexOf(site, "2.0")), release);
    ASSERT_TRUE(index);
    std::int64_t changed = 0;
    for (const auto& e : index->entries)
      for (int i : {1100, 1101, 1102, 1250})
        if (e.name == "Ravelmoor/text/t" + std::to_string(i))
          changed += static_cast<std::int64_t>(e.header + e.compressedSize);
    // Besides the entries' requests, one more for the archive's tail, its directory, which the index is checked
    // against.
    std::int64_t fetched = 0;
    int requests = 0, tails = 0;
    for (const auto& r : web.records()) {
      if (!r.uri.ends_with(".zip") || r.status != 206) continue;
      if (r.range.ends_with("-" + std::to_string(release.Size - 1))) {
        ++tails;
        continue;
      }
      fetched += r.bytesSent;
      ++requests;
    }
    EXPECT_EQ(tails, 1);
    EXPECT_EQ(requests, c.requests);
    // The entries' bytes and no more, but for the parts' heads of an answer with several ranges.
    EXPECT_GE(fetched, changed);
    EXPECT_LE(fetched, changed + 512);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, changed));
    EXPECT_EQ(reports.back(), std::make_pair(changed, changed));
  }
}

// The archive's end is fetched while the index comes, its length guessed from the index's size. A directory longer
// than the guess (long names make it so) has the rest fetched once the index tells where it begins.
TEST_F(Patch, ADirectoryLongerThanTheArchivesEndFetchedEarlyIsFetchedWhole) {
  const std::string site = tmp_ / "site", game = tmp_ / "game", home = tmp_ / "home";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  const std::string longName(200, 'n');
  for (int i = 0; i < 400; ++i) writeFile(game + "/data/" + longName + std::to_string(i), "file " + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", site));
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), home, "1.0"));
  writeFile(game + "/data/" + longName + "7", "changed");
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", site));

  Nginx web({.root = site});
  const update::Release release = latest(web.base());
  auto err = update::NewClient(web.base()).Patch(update::Context(), release, home, nullptr);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(readFile(home + "/game.new/Ravelmoor/data/" + longName + "7"), "changed");
  // The end asked for early, then the directory's beginning up to it.
  int tails = 0, rests = 0;
  for (const auto& r : web.records()) {
    if (!r.uri.ends_with(".zip")) continue;
    tails += r.range.ends_with("-" + std::to_string(release.Size - 1));
    rests += r.range.find(',') == std::string::npos && !r.range.ends_with("-" + std::to_string(release.Size - 1)) &&
             r.bytesSent > 20000;
  }
  EXPECT_EQ(tails, 1);
  EXPECT_EQ(rests, 1);
}

// The index is fetched gzipped where the build entry names it so: the same text in a fraction of the bytes. A
// gzipped index that is missing, stale or inflates past the index's size is passed over for the index itself, and
// the patch goes on as it would have.
TEST_F(Patch, FetchesTheIndexGzippedAndTheIndexItselfWhenThatFails) {
  const std::string site = tmp_ / "site", game = tmp_ / "game";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(11);
  for (int i = 0; i < 200; ++i) writeFile(game + "/text/t" + std::to_string(i), maker.bytes(3000));
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", site));
  const std::string oldIndex = readFile(indexOf(site, "1.0"));
  for (int i : {3, 150}) writeFile(game + "/text/t" + std::to_string(i), maker.bytes(3000) + "changed");
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", site));
  const std::string gz = indexOf(site, "2.0") + ".gz";
  const std::string text = readFile(indexOf(site, "2.0"));
  const auto build = nlohmann::json::parse(readFile(site + "/api/version"))["builds"][platform];
  EXPECT_EQ(build["index"]["gzip"]["url"], "/files/ravelmoor-2.0-" + platform + ".index.json.gz");
  EXPECT_EQ(build["index"]["gzip"]["size"].get<std::uint64_t>(), readFile(gz).size());
  EXPECT_LT(readFile(gz).size(), text.size() / 2);

  const auto setGz = [&](const std::string& copy, const std::string& bytes) {
    writeFile(indexOf(copy, "2.0") + ".gz", bytes);
    nlohmann::json m = nlohmann::json::parse(readFile(copy + "/api/version"));
    m["builds"][platform]["index"]["gzip"]["size"] = bytes.size();
    writeFile(copy + "/api/version", m.dump());
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> spoil;
    bool gzipped;  // the index itself is never fetched
  } cases[] = {
      {"as packed", [](const std::string&) {}, true},
      {"gzip missing", [&](const std::string& copy) { fs::remove(indexOf(copy, "2.0") + ".gz"); }, false},
      {"gzip of another index", [&](const std::string& copy) { setGz(copy, testsupport::gzip(oldIndex)); }, false},
      {"gzip past the index's size",
       [&](const std::string& copy) { setGz(copy, testsupport::gzip(text + std::string(1 << 20, ' '))); }, false},
      {"gzip cut short", [&](const std::string& copy) { setGz(copy, readFile(gz).substr(0, 100)); }, false},
  };
  size_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [copy, home] = spoiled(site, c.spoil, k++);
    Nginx web({.root = copy});
    const update::Release release = latest(web.base());
    ASSERT_FALSE(release.IndexGzipURL.empty());
    auto err = update::NewClient(web.base()).Patch(update::Context(), release, home, nullptr);
    ASSERT_FALSE(err) << err->text();
    ASSERT_FALSE(update::InstallStaged(home, "2.0"));
    for (const char* f : {"/text/t3", "/text/t150", "/text/t4"})
      EXPECT_EQ(readFile(home + "/game/Ravelmoor" + f), readFile(game + f)) << f;
    int plain = 0, packed = 0;
    for (const auto& r : web.records()) {
      plain += r.uri.ends_with(".index.json");
      packed += r.uri.ends_with(".index.json.gz");
    }
    EXPECT_EQ(packed, 1);
    EXPECT_EQ(plain, c.gzipped ? 0 : 1);
  }
}

// The record of the installed files spares the hashing of a file whose CRC-32 differs, whatever the file holds; it
// never keeps one: a damaged file whose record agrees is still hashed and fetched. A record of another version, or
// one that cannot be read, counts for nothing. After the swap the record describes the new game, as the full
// path's would.
TEST_F(Patch, TheRecordOfTheInstalledFilesOnlyEverSendsFilesToBeFetched) {
  const std::string work = tmp_ / "work", game = work + "/game", site = work + "/site";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(5);
  for (int i = 0; i < 6; ++i) writeFile(game + "/data/f" + std::to_string(i), maker.bytes(20000) + "end");
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", site));
  std::string f1 = readFile(game + "/data/f1");
  f1[0] ^= 1;
  writeFile(game + "/data/f1", f1);  // changed, same size
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", site));
  const std::string full = tmp_ / "full";
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), full, "1.0"));
  update::RecordFiles(archiveOf(site, "1.0"), full, "1.0");
  ASSERT_TRUE(fs::exists(full + "/game.crc32"));
  // The full path's swap takes the old game's record away with it.
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "2.0"), full, "2.0"));
  EXPECT_FALSE(fs::exists(full + "/game.crc32"));
  update::RecordFiles(archiveOf(site, "2.0"), full, "2.0");
  const std::string fullRecord = readFile(full + "/game.crc32");

  using Json = nlohmann::json;
  const auto withCrc = [](const std::string& name, std::uint32_t crc) {
    return [=](const std::string& home) {
      Json r = Json::parse(readFile(home + "/game.crc32"));
      r["crc32"]["Ravelmoor/data/" + name] = crc;
      writeFile(home + "/game.crc32", r.dump());
    };
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> edit;
    std::set<std::string> fetched;  // of the unchanged files f0, f2...f5
  };
  const std::vector<Case> cases = {
      {"the record as written", [](const std::string&) {}, {}},
      {"an unchanged file recorded with another CRC-32", withCrc("f2", 12345), {"f2"}},
      {"a damaged file whose record agrees",
       [](const std::string& home) {
         std::string s = readFile(home + "/game/Ravelmoor/data/f3");
         s[5] ^= 1;
         writeFile(home + "/game/Ravelmoor/data/f3", s);
       },
       {"f3"}},
      {"a record of another version",
       [&](const std::string& home) {
         withCrc("f2", 12345)(home);
         Json r = Json::parse(readFile(home + "/game.crc32"));
         r["version"] = "0.9";
         writeFile(home + "/game.crc32", r.dump());
       },
       {}},
      {"a record cut short",
       [](const std::string& home) {
         const std::string r = readFile(home + "/game.crc32");
         writeFile(home + "/game.crc32", r.substr(0, r.size() / 2));
       },
       {}},
  };
  Nginx web({.root = site});
  const update::Release release = latest(web.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = tmp_ / ("home-" + std::to_string(&c - cases.data()));
    ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), home, "1.0"));
    update::RecordFiles(archiveOf(site, "1.0"), home, "1.0");
    c.edit(home);
    auto err = update::NewClient(web.base()).Patch(update::Context(), release, home, nullptr);
    ASSERT_FALSE(err) << err->text();
    for (const char* f : {"f0", "f2", "f3", "f4", "f5"}) {
      const std::string rel = std::string("/Ravelmoor/data/") + f;
      EXPECT_EQ(inodeOf(home + "/game.new" + rel) != inodeOf(home + "/game" + rel), c.fetched.contains(f)) << f;
    }
    ASSERT_FALSE(update::InstallStaged(home, "2.0"));
    EXPECT_EQ(describeTree(home + "/game"), describeTree(full + "/game"));
    EXPECT_EQ(Json::parse(readFile(home + "/game.crc32")), Json::parse(fullRecord));
    EXPECT_FALSE(fs::exists(home + "/game.new.crc32"));
  }
}

// The installed files are read while the index is on its way. One that changes after that reading (here while a slow
// index arrives) is read again when the building comes to it, not taken on what it held before.
TEST_F(Patch, AnInstalledFileThatChangesAfterItWasReadEarlyIsReadAgain) {
  const std::string work = tmp_ / "work", game = work + "/game", site = work + "/site", home = tmp_ / "home";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(9);
  const std::string kept = maker.bytes(256 << 10);
  writeFile(game + "/data/kept.bin", kept);
  writeFile(game + "/data/changed.txt", "one");
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", site));
  writeFile(game + "/data/changed.txt", "two");
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", site));
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), home, "1.0"));
  update::RecordFiles(archiveOf(site, "1.0"), home, "1.0");

  // The index at 256 bytes a second takes seconds; reading this game takes milliseconds.
  Nginx web({.root = site, .indexRate = 256});
  const update::Release release = latest(web.base());
  update::MaybeError err;
  std::thread patch([&] { err = update::NewClient(web.base()).Patch(update::Context(), release, home, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  {
    // Changed in place, its size kept: only its time tells.
    std::FILE* f = std::fopen((home + "/game/Ravelmoor/data/kept.bin").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string other(kept.size(), 'x');
    EXPECT_EQ(std::fwrite(other.data(), 1, other.size(), f), other.size());
    std::fclose(f);
  }
  patch.join();
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(readFile(home + "/game.new/Ravelmoor/data/kept.bin"), kept);
  bool slow = false;
  for (const auto& r : web.records()) slow |= r.uri.find(".index.json") != std::string::npos && r.bytesSent > 256;
  EXPECT_TRUE(slow) << "the index came in less than a second";
}

// A big changed file is inflated on the fetching thread and checked and written on another: the same tree as the
// full path's when all is well, and the same refusals as for a small one when its content is not what the index says.
TEST_F(Patch, ABigEntryIsCheckedAsItIsWrittenOnAThreadOfItsOwn) {
  const std::string work = tmp_ / "work", game = work + "/game";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(9);
  for (int i = 0; i < 20; ++i) writeFile(game + "/data/f" + std::to_string(i), maker.bytes(5000));
  // Noise, then text: stored and deflated stretches of one entry.
  std::string big(6u << 20, '\0');
  std::mt19937 noise(9);
  for (char& ch : big) ch = static_cast<char>(noise());
  for (long long line = 0; big.size() < (10u << 20); ++line)
    big += "row " + std::to_string(line * 7919 % 100003) + "\n";
  writeFile(game + "/data/big.bin", big);
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", work + "/site"));
  big[big.size() / 3] ^= 1;
  writeFile(game + "/data/big.bin", big);
  writeFile(game + "/data/f4", maker.bytes(5000));
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", work + "/site"));
  const std::string full = tmp_ / "full";
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(work + "/site", "1.0"), full, "1.0"));
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(work + "/site", "2.0"), full, "2.0"));

  using Json = nlohmann::json;
  // Sets the big entry's member in the index to value, and when header is given, puts those bytes at that offset of
  // the entry's local header in the archive too.
  const auto spoil = [](const std::string& member, Json value, size_t at = 0, std::string header = "") {
    return [=](const std::string& site) {
      editIndexEntry(site, "Ravelmoor/data/big.bin", [&](Json& e) {
        e.erase("chunks");  // fetched whole, as from an index without chunk lists
        if (member.empty()) return;
        e[member] = value;
        if (header.empty()) return;
        std::string zip = readFile(archiveOf(site, "2.0"));
        zip.replace(e["offset"].get<size_t>() + at, header.size(), header);
        writeFile(archiveOf(site, "2.0"), zip);
      });
    };
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& site)> spoil;
    std::string error;  // empty: the patch succeeds
  };
  const std::vector<Case> cases = {
      {"as published", spoil("", nullptr), ""},
      // The local header's CRC-32 (at 14) agrees with the index; the content does not.
      {"a CRC-32 the content does not have", spoil("crc32", 0x01020304u, 14, std::string("\x04\x03\x02\x01", 4)),
       "\"Ravelmoor/data/big.bin\": CRC-32 mismatch"},
      {"a SHA-256 the content does not have", spoil("sha256", std::string(64, 'b')),
       "\"Ravelmoor/data/big.bin\": SHA-256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site, home;
    ASSERT_NO_FATAL_FAILURE(std::tie(site, home) = spoiled(work + "/site", c.spoil, &c - cases.data()));
    const std::string before = describeTree(home + "/game");
    Nginx web({.root = site});
    const update::Release release = latest(web.base());
    auto err = update::NewClient(web.base()).Patch(update::Context(), release, home, nullptr);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->text();
      ASSERT_FALSE(update::InstallStaged(home, "2.0"));
      EXPECT_EQ(describeTree(home + "/game"), describeTree(full + "/game"));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("update: patch: ")) << err->text();
    EXPECT_TRUE(err->is(update::errPatch)) << err->text();  // what the launcher falls back on
    EXPECT_NE(err->text().find(c.error), std::string::npos) << err->text();
    EXPECT_EQ(describeTree(home + "/game"), before);
    EXPECT_FALSE(fs::exists(home + "/game.new"));
  }
}

// One byte changed in a big pack costs about a chunk, not the pack: every other chunk comes from the installed game.
// A fetched chunk that is not what the index says fails the patch path; an index without chunk lists fetches the
// changed pack whole, as before.
TEST_F(Patch, AChangedPackFetchesOnlyTheChunksTheInstalledGameLacks) {
  const std::string work = tmp_ / "work", game = work + "/game";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(11);
  std::string pak = maker.blocks(8 << 20);
  writeFile(game + "/packs/a.pak", pak);
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", work + "/site"));
  pak[pak.size() / 2] ^= 1;
  writeFile(game + "/packs/a.pak", pak);
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", work + "/site"));
  const std::string full = tmp_ / "full";
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(work + "/site", "1.0"), full, "1.0"));
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(work + "/site", "2.0"), full, "2.0"));
  const nlohmann::json index = nlohmann::json::parse(readFile(indexOf(work + "/site", "2.0")));
  nlohmann::json entry;
  for (const auto& e : index["entries"])
    if (e["name"] == "Ravelmoor/packs/a.pak") entry = e;
  ASSERT_TRUE(entry.contains("chunks"));
  const std::uint64_t whole = entry["compressedSize"];

  using Json = nlohmann::json;
  struct Case {
    std::string name;
    std::function<void(const std::string& site)> spoil;
    std::string error;          // empty: the patch succeeds
    std::uint64_t least, most;  // bytes of the archive fetched
  };
  const std::vector<Case> cases = {
      {"as published", [](const std::string&) {}, "", 1, 3 * common::chunkMax},
      {"a chunk that is not what the index says",
       [](const std::string& site) {
         editIndexEntry(site, "Ravelmoor/packs/a.pak", [](Json& e) {
           for (auto& c : e["chunks"]) c[4] = std::string(32, 'a');
         });
       },
       "\"Ravelmoor/packs/a.pak\": chunk ", 0, 2 * whole},
      {"an index without chunk lists",
       [](const std::string& site) {
         editIndexEntry(site, "Ravelmoor/packs/a.pak", [](Json& e) { e.erase("chunks"); });
       },
       "", whole, 2 * whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site, home;
    ASSERT_NO_FATAL_FAILURE(std::tie(site, home) = spoiled(work + "/site", c.spoil, &c - cases.data()));
    const std::string before = describeTree(home + "/game");
    Nginx web({.root = site});
    const update::Release release = latest(web.base());
    auto err = update::NewClient(web.base()).Patch(update::Context(), release, home, nullptr);
    std::uint64_t fetched = 0;
    for (const auto& r : web.records())
      if (r.uri.ends_with(".zip")) fetched += static_cast<std::uint64_t>(r.bytesSent);
    EXPECT_GE(fetched, c.least);
    EXPECT_LE(fetched, c.most);
    EXPECT_EQ(describeTree(home + "/game"), before);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->text();
      ASSERT_FALSE(update::InstallStaged(home, "2.0"));
      EXPECT_EQ(describeTree(home + "/game"), describeTree(full + "/game"));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("update: patch: ")) << err->text();
    EXPECT_NE(err->text().find(c.error), std::string::npos) << err->text();
    EXPECT_FALSE(fs::exists(home + "/game.new"));
  }
}

// What the patch path refuses: an error of its own, the installed game as it was, no game.new.
TEST_F(Patch, WhatItCannotDoLeavesTheInstalledGameAndNoStagingTree) {
  const std::string work = tmp_ / "work";
  const std::string game = work + "/game";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  GameMaker maker(3);
  for (int i = 0; i < 10; ++i) writeFile(game + "/data/f" + std::to_string(i), maker.bytes(20000));
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", work + "/site"));
  const std::string oldIndex = readFile(indexOf(work + "/site", "1.0"));
  writeFile(game + "/data/f3", "changed");
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", work + "/site"));

  // Edits of the published index, with the manifest naming the edited bytes.
  using Json = nlohmann::json;
  auto editIndex = [](std::function<void(Json&)> edit) {
    return [edit](const std::string& site) { editIndexEntry(site, "Ravelmoor/data/f3", edit); };
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& site)> spoil;
    std::string error;
    bool ranges = true;
  };
  // Spoils of the index's own bytes take its gzipped copy away: the launcher meets them after the copy's 404.
  const auto noGzip = [](const std::string& site) { fs::remove(indexOf(site, "2.0") + ".gz"); };
  const std::vector<Case> cases = {
      {"no index",
       [&](const std::string& site) {
         noGzip(site);
         fs::remove(indexOf(site, "2.0"));
       },
       "update: patch: index: 404 Not Found"},
      {"a longer index",
       [&](const std::string& site) {
         noGzip(site);
         writeFile(indexOf(site, "2.0"), readFile(indexOf(site, "2.0")) + " ");
       },
       "longer than its announced"},
      {"a changed index",
       [&](const std::string& site) {
         noGzip(site);
         std::string s = readFile(indexOf(site, "2.0"));
         s[s.size() / 2] = s[s.size() / 2] == '1' ? '2' : '1';
         writeFile(indexOf(site, "2.0"), s);
       },
       "update: patch: the index is corrupt (checksum"},
      {"an empty index digest",
       [](const std::string& site) {
         Json m = Json::parse(readFile(site + "/api/version"));
         m["builds"][platform]["index"]["sha256"] = "";
         writeFile(site + "/api/version", m.dump());
       },
       "update: patch: the build's index is incomplete"},
      {"the index of another archive", [&](const std::string& site) { publishIndex(site, oldIndex); },
       "update: patch: bad index: it describes another archive"},
      {"a name that climbs out",
       [](const std::string& site) { editEntry(site, "Ravelmoor/data/f3", "Ravelmoor/../../e"); },
       "update: patch: the index has a bad path \"Ravelmoor/../../e\""},
      {"a link inside an app, which only the full path restores",
       [](const std::string& site) { editEntry(site, "Ravelmoor/data/f3", "Ravelmoor/x.app/L", 0120777u << 16); },
       "update: patch: the index has a link inside an app \"Ravelmoor/x.app/L\""},
      // An index that is the one published but not its archive's: its names, modes and count are the directory's.
      {"a name the archive does not have", editIndex([](Json& e) { e["name"] = "Ravelmoor/data/g3"; }),
       "update: patch: the index does not match its archive: entry 7 is \"Ravelmoor/data/g3\" in the index, "
       "\"Ravelmoor/data/f3\" in the archive"},
      {"an execute bit the archive does not give", editIndex([](Json& e) { e["mode"] = "100755"; }),
       "update: patch: the index does not match its archive: \"Ravelmoor/data/f3\" has mode 100755 in the index, "
       "100644 in the archive"},
      {"an entry the archive holds left out",
       [](const std::string& site) {
         Json index = Json::parse(readFile(indexOf(site, "2.0")));
         auto& entries = index["entries"];
         for (size_t i = 0; i < entries.size(); ++i)
           if (entries[i]["name"] == "Ravelmoor/data/f5") entries.erase(i);
         publishIndex(site, index.dump());
       },
       "update: patch: the index does not match its archive: the index lists 13 entries, the archive 14"},
      {"a local header that disagrees", editIndex([](Json& e) { e["crc32"] = e["crc32"].get<std::uint32_t>() ^ 1; }),
       "its local header does not agree with the index"},
      {"a content digest that differs", editIndex([](Json& e) { e["sha256"] = std::string(64, 'a'); }),
       "SHA-256 mismatch"},
      {"chunks that leave a gap", editIndex([](Json& e) {
         const std::uint64_t size = e["size"], compressed = e["compressedSize"];
         e["chunks"] = Json::array({Json::array({0, 3, 0, 2, std::string(32, 'a')}),
                                    Json::array({4, size - 4, 2, compressed - 2, std::string(32, 'a')})});
       }),
       "chunk 1 does not begin where the one before it ends"},
      {"chunks that fall short of the entry", editIndex([](Json& e) {
         e["chunks"] = Json::array({Json::array({0, 1, 0, 1, std::string(32, 'a')})});
       }),
       ": \"chunks\" do not cover the entry"},
      {"a server that ignores ranges", [](const std::string&) {}, "came as 200 OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site, home;
    ASSERT_NO_FATAL_FAILURE(std::tie(site, home) = spoiled(work + "/site", c.spoil, &c - cases.data()));
    const std::string before = describeTree(home + "/game");
    Nginx web({.root = site, .rate = 0, .rateAfter = 0, .port = 0, .ranges = c.ranges});
    auto release = update::NewClient(web.base()).Latest(update::Context(), platform);
    ASSERT_TRUE(release) << release.error().text();
    auto err = update::NewClient(web.base()).Patch(update::Context(), *release, home, nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with("update: patch: ")) << err->text();
    EXPECT_TRUE(err->is(update::errPatch)) << err->text();  // what the launcher falls back on
    EXPECT_NE(err->text().find(c.error), std::string::npos) << err->text();
    EXPECT_EQ(describeTree(home + "/game"), before);
    EXPECT_FALSE(fs::exists(home + "/game.new"));
    EXPECT_FALSE(fs::exists(home + "/e"));
  }
}

// Archives whose names the home's file system cannot make as a tree: the building of game.new fails, and that is a
// failure of the patch path, which leaves the full path to try, never one that ends the update.
TEST_F(Patch, AFailureOfTheBuildingIsAPatchFailure) {
  const std::string work = tmp_ / "work", game = work + "/game";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  writeFile(game + "/data/ab", "a file that stays");
  writeFile(game + "/data/xy/z", "one");
  const std::string deep = "data/" + std::string(253, 'd');  // "_sub" makes it longer than a name can be
  writeFile(game + "/" + deep + "/sub/x", "one");
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", work + "/site"));
  writeFile(game + "/data/xy/z", "two");
  writeFile(game + "/" + deep + "/sub/x", "two");
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", work + "/site"));

  struct Case {
    std::string name;
    std::string from, to;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file and an entry below it", "Ravelmoor/data/xy/z", "Ravelmoor/data/ab/z", "Not a directory"},
      {"a folder name longer than the file system takes", "Ravelmoor/" + deep + "/sub/x",
       "Ravelmoor/" + deep + "_sub/x", "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site, home;
    ASSERT_NO_FATAL_FAILURE(
        std::tie(site, home) = spoiled(
            work + "/site", [&](const std::string& s) { editEntry(s, c.from, c.to); }, &c - cases.data()));
    const std::string before = describeTree(home + "/game");
    Nginx web({.root = site});
    auto err = update::NewClient(web.base()).Patch(update::Context(), latest(web.base()), home, nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(update::errPatch)) << err->text();
    EXPECT_TRUE(err->text().starts_with("update: patch: ")) << err->text();
    EXPECT_NE(err->text().find(c.error), std::string::npos) << err->text();
    EXPECT_EQ(describeTree(home + "/game"), before);
    EXPECT_FALSE(fs::exists(home + "/game.new"));
  }
}

// A small archive of a big file: what the new files need is held against the free space before a byte of the archive
// is fetched, and a disk too small refuses the patch path as it refuses the full path, at once; the disk is as it was.
TEST_F(Patch, WhatTheNewFilesNeedIsHeldAgainstTheFreeSpaceFirst) {
  const std::string work = tmp_ / "work", game = work + "/game", site = work + "/site";
  writeFile(game + "/build/ravelmoor", "#!/bin/sh\n", 0755);
  writeFile(game + "/data/kept", std::string(3 << 20, 'k'));
  ASSERT_NO_FATAL_FAILURE(pack(game, "1.0", site));
  writeFile(game + "/data/zeros", std::string(12 << 20, '\0'));
  ASSERT_NO_FATAL_FAILURE(pack(game, "2.0", site));

  // The installed game takes 3 MiB of 8; linking it costs nothing, the 12 MiB of zeros do not fit.
  testsupport::Tmpfs disk(tmp_ / "disk", "size=8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string home = tmp_ / "disk/home";
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), home, "1.0"));
  struct statvfs before;
  ASSERT_EQ(::statvfs(home.c_str(), &before), 0);

  Nginx web({.root = site});
  auto err = update::NewClient(web.base()).Patch(update::Context(), latest(web.base()), home, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(update::errPatch)) << err->text();
  EXPECT_TRUE(err->text().starts_with("update: patch: not enough disk space: the new files need 12582912 bytes, "))
      << err->text();
  const update::Release release = latest(web.base());
  for (const auto& r : web.records())  // the archive's directory only, none of its entries
    if (r.uri.ends_with(".zip")) {
      EXPECT_TRUE(r.range.ends_with("-" + std::to_string(release.Size - 1))) << r.range;
    }
  EXPECT_FALSE(fs::exists(home + "/game.new"));
  struct statvfs after;
  ASSERT_EQ(::statvfs(home.c_str(), &after), 0);
  EXPECT_EQ(after.f_bavail, before.f_bavail);

  // Where the new file fits, the patch goes through, linking what it keeps.
  const std::string roomy = tmp_ / "roomy";
  ASSERT_NO_FATAL_FAILURE(install(archiveOf(site, "1.0"), roomy, "1.0"));
  err = update::NewClient(web.base()).Patch(update::Context(), latest(web.base()), roomy, nullptr);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(inodeOf(roomy + "/game.new/Ravelmoor/data/kept"), inodeOf(roomy + "/game/Ravelmoor/data/kept"));
}

}  // namespace
