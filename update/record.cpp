// The record of the installed game's files: each one's CRC-32 by its path below game/, as the archive or the index it
// came from gave it, for one version. The patch path fetches a file whose recorded CRC-32 differs from its new entry's
// without hashing it first; nothing is ever kept on the record's word, so a stale or damaged record costs only time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/durable.hpp"
#include "common/files.hpp"
#include "update/staging.hpp"

namespace update {

namespace {

std::string recordPath(const std::string& home) {
  return join({home, "game.crc32"});
}

std::string stagedPath(const std::string& home) {
  return join({home, "game.new.crc32"});
}

// Puts the record of version's files at path through the durable replace; false when it could not be written whole.
bool write(const std::string& path, const std::string& version, const FileSums& sums) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, crc] : sums) files[name] = crc;
  const std::string text = nlohmann::json{{"version", version}, {"crc32", std::move(files)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return !common::replaceFile(path, text, 0644);
}

}  // namespace

void stageRecord(const std::string& home, const std::string& version, const FileSums& sums) {
  if (!write(stagedPath(home), version, sums)) ::unlink(stagedPath(home).c_str());
}

void RecordFiles(const std::string& archive, const std::string& home, const std::string& version) {
  const FileSums sums = archiveSums(archive, join({home, "game"}));
  if (sums.empty()) return;
  write(recordPath(home), version, sums);
}

void dropRecord(const std::string& home) {
  ::unlink(recordPath(home).c_str());
}

void promoteStagedRecord(const std::string& home) {
  ::rename(stagedPath(home).c_str(), recordPath(home).c_str());
}

void clearStagedRecord(const std::string& home) {
  ::unlink(stagedPath(home).c_str());
}

void RecordedSums::add(std::string_view name, std::uint32_t crc) {
  items_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size()), crc});
  names_.append(name);
}

void RecordedSums::seal() {
  const auto nameOf = [&](const Item& i) { return std::string_view(names_.data() + i.at, i.length); };
  std::stable_sort(items_.begin(), items_.end(), [&](const Item& a, const Item& b) { return nameOf(a) < nameOf(b); });
  // Of a name added twice, the last one stays, as a JSON reader keeps a key's last value.
  std::vector<Item> kept;
  kept.reserve(items_.size());
  for (const Item& i : items_) {
    if (!kept.empty() && nameOf(kept.back()) == nameOf(i))
      kept.back() = i;
    else
      kept.push_back(i);
  }
  items_ = std::move(kept);
  items_.shrink_to_fit();
  names_.shrink_to_fit();
}

std::optional<std::uint32_t> RecordedSums::find(std::string_view name) const {
  const auto it = std::lower_bound(items_.begin(), items_.end(), name, [&](const Item& i, std::string_view n) {
    return std::string_view(names_.data() + i.at, i.length) < n;
  });
  if (it == items_.end() || std::string_view(names_.data() + it->at, it->length) != name) return std::nullopt;
  return it->crc;
}

namespace {

// Reads {"version": ..., "crc32": {NAME: CRC, ...}} event by event, without a document in memory: the record of a
// big game is megabytes of JSON. Any other member is passed over; a CRC-32 that is not a number below 2^32 spoils all.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordedSums sums;
  std::string version;
  bool sawVersion = false, sawSums = false, bad = false;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t n) override {
    if (depth_ == 2 && inSums_) {
      if (n > 0xFFFFFFFFu) return spoil();
      sums.add(key_, static_cast<std::uint32_t>(n));
      return true;
    }
    return other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == "version") {
      version = s;
      sawVersion = true;
      return true;
    }
    return other();
  }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && started_) return spoil();
    if (depth_ == 1 && key_ == "crc32") {
      inSums_ = true;
      sawSums = true;
    } else if (depth_ >= 1 && !other()) {
      return false;
    }
    started_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) inSums_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || !other()) return spoil();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return spoil(); }

 private:
  // A value that is not the record's own: passed over at the top, fatal among the CRC-32s (or as the version, or as
  // the document itself).
  bool other() {
    if (depth_ == 0 || (depth_ == 2 && inSums_) || (depth_ == 1 && (key_ == "version" || key_ == "crc32")))
      return spoil();
    return true;
  }
  bool spoil() {
    bad = true;
    return false;
  }

  int depth_ = 0;
  bool started_ = false, inSums_ = false;
  std::string key_;
};

}  // namespace

RecordedSums installedRecord(const std::string& home, const std::string& version) {
  auto text = common::readOwnFile(recordPath(home), recordLimit);
  if (!text || version.empty()) return {};
  RecordReader reader;
  const bool ok = nlohmann::json::sax_parse(*text, &reader);
  if (!ok || reader.bad || !reader.sawVersion || reader.version != version || !reader.sawSums) return {};
  reader.sums.seal();
  return std::move(reader.sums);
}

}  // namespace update
