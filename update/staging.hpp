// What every way of making game.new shares with the installer: the path guard its entries pass, the clearing
// before it, and the checks and the settings after it. Internal to the update package; the swap that follows is
// InstallStaged (install.hpp).
// guardedTarget and archiveSums are in archive.cpp, clearStaging and settleStaging in install.cpp, the record in
// record.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "update/update.hpp"

namespace update {

// The target of an entry named name below dest: dest joined with name, cleaned. nullopt when that leaves dest, is
// dest itself, or name holds a NUL byte (which would cut the path short in every system call).
std::optional<std::string> guardedTarget(const std::string& dest, std::string_view name);

// Puts back a game that an interrupted swap left aside, then removes home/game.new and home/game.old (or sets the
// latter aside, told through note, when it cannot be removed).
void clearStaging(const std::string& home, const Notes& note = {});

// Makes home/game.new ready for the swap: it must hold a game the launcher can start, and gets the player's settings
// from home/game. On failure game.new is removed. Errors: "update: the archive holds no game: ...",
// "update: carry settings: %w".
MaybeError settleStaging(const std::string& home);

// The installed game's files by their paths below game/, each with its CRC-32 (record.cpp).
using FileSums = std::unordered_map<std::string, std::uint32_t>;

// The CRC-32 of each file entry of archive by its path below game, from the central directory; empty when it cannot
// be read.
FileSums archiveSums(const std::string& archive, const std::string& game);

// Writes the record of the game in home/game.new, of version, for InstallStaged to put in place. A record that
// cannot be written is left out: it only ever saves time.
void stageRecord(const std::string& home, const std::string& version, const FileSums& sums);
// Around the swap: dropRecord removes the installed game's record before the old tree goes aside;
// promoteStagedRecord puts the staged record, when there is one, in its place once the new tree is in.
void dropRecord(const std::string& home);
void promoteStagedRecord(const std::string& home);
void clearStagedRecord(const std::string& home);
// The record of an installed game as read back, held through a whole patch: the names in one block and a table
// sorted by name, some 12 bytes a file besides its name (a hash map of strings takes about 100).
class RecordedSums {
 public:
  // Adds one file; a name added twice keeps its last CRC-32. Before seal.
  void add(std::string_view name, std::uint32_t crc);
  // Sorts what was added; then find and name work.
  void seal();
  // The recorded CRC-32 of the file at name, if recorded.
  std::optional<std::uint32_t> find(std::string_view name) const;
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The i-th name in sorted order; it lives as long as this record.
  std::string_view name(std::size_t i) const { return {names_.data() + items_[i].at, items_[i].length}; }

 private:
  struct Item {
    std::uint32_t at, length, crc;
  };
  std::string names_;
  std::vector<Item> items_;
};

// The record of the game installed in home, when it is one of version; empty when there is none, it is of another
// version or it cannot be read.
RecordedSums installedRecord(const std::string& home, const std::string& version);

}  // namespace update
