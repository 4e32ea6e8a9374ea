// Differential fuzzing of the installer's archive reader against libzip 1.7.3, the library the installer read
// archives with before it had a reader of its own. Each input is written to a file and read by both:
//   - update::openArchive, and libzip opened read-only on a function source over our descriptor, as the installer
//     opened it;
//   - when both open it: the count of entries, the archive's comment, and for each entry its name, sizes, CRC-32
//     (and whether it is kept), compression method, encryption, creator and external attributes;
//   - for each stored or deflated entry (the only ones the installer opens): update::openEntry against
//     zip_fopen_index, and for one small enough to be a link's target, its content as the installer reads a link's
//     target (update::readEntry against zip_fread in pieces of 1,024 bytes).
// Any difference in what is accepted, in a value or in the words of a refusal aborts. Everything the installer decides
// about an archive before it writes a byte follows from these values, so equal values mean equal verdicts.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/archive.hpp"
#include "update/paths.hpp"

namespace {

std::string path;  // the input as a file

[[noreturn]] void differ(const std::string& what, const std::string& ours, const std::string& theirs) {
  std::fprintf(stderr, "\nzipdiff_fuzz: %s differs: ours \"%s\", libzip's \"%s\"\n", what.c_str(), ours.c_str(),
               theirs.c_str());
  std::fflush(stderr);
  std::abort();
}

void same(const std::string& what, const std::string& ours, const std::string& theirs) {
  if (ours != theirs) differ(what, ours, theirs);
}

// The archive file as the installer handed it to libzip: positioned reads on our descriptor through one read-ahead
// buffer.
class ArchiveFile {
 public:
  ArchiveFile(int fd, std::uint64_t size) : fd_(fd), size_(size), cache_(1 << 20) { zip_error_init(&error_); }
  ~ArchiveFile() { zip_error_fini(&error_); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveFile*>(self)->handle(data, len, cmd);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (at < 0) return -1;
        pos_ = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(char* out, std::uint64_t len) {
    len = std::min(len, size_ - std::min(pos_, size_));
    if (len == 0) return 0;
    if (pos_ < cacheAt_ || pos_ >= cacheAt_ + cacheLen_) {
      const ssize_t n = update::readAt(fd_, cache_.data(), cache_.size(), static_cast<off_t>(pos_));
      if (n < 0) {
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return -1;
      }
      cacheAt_ = pos_;
      cacheLen_ = static_cast<std::uint64_t>(n);
      if (n == 0) return 0;
    }
    const std::uint64_t n = std::min(len, cacheAt_ + cacheLen_ - pos_);
    std::memcpy(out, cache_.data() + (pos_ - cacheAt_), n);
    pos_ += n;
    return static_cast<zip_int64_t>(n);
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::vector<char> cache_;
  std::uint64_t cacheAt_ = 0, cacheLen_ = 0;
  zip_error_t error_;
};

struct Discard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct Close {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// A link's target as the installer read it through libzip: pieces of maxLinkTarget + 1 bytes until the end, or past
// the recorded size. "ok:" and the content, or "error:" and the words.
std::string theirTarget(zip_t* za, zip_uint64_t i, std::uint64_t size) {
  std::unique_ptr<zip_file_t, Close> file(zip_fopen_index(za, i, 0));
  if (!file) return std::string("error:") + zip_strerror(za);
  std::vector<char> buffer(update::maxLinkTarget + 1);
  std::string target;
  std::uint64_t done = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::string("error:") + zip_file_strerror(file.get());
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (done > size) return "error:longer";
    target.append(buffer.data(), static_cast<size_t>(n));
  }
  if (done != size) return "error:shorter";
  return "ok:" + target;
}

// The same as the installer now reads it.
std::string ourTarget(const update::OpenArchive& archive, size_t i, std::uint64_t size) {
  const update::EntryContent content = update::readEntry(archive, i, update::maxLinkTarget);
  if (content.bytes.size() > size) return "error:longer";
  if (content.error) return "error:" + *content.error;
  if (content.bytes.size() != size) return "error:shorter";
  return "ok:" + content.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ravelmoor-zipdiff-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  ::close(fd);
  path = tmpl;
  std::atexit([] { ::unlink(path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
  }
  auto ours = update::openArchive(path);

  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  ArchiveFile file(fd, size);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(&ArchiveFile::callback, &file, &zerr);
  std::unique_ptr<zip_t, Discard> za(src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr);
  if (!za && src != nullptr) zip_source_free(src);
  const std::string theirOpen = za ? "" : path + ": " + zip_error_strerror(&zerr);
  zip_error_fini(&zerr);

  same("the open", ours ? "" : ours.error().text(), theirOpen);
  if (!za) {
    ::close(fd);
    return 0;
  }

  const auto count = static_cast<size_t>(zip_get_num_entries(za.get(), 0));
  same("the count of entries", std::to_string(ours->entries.size()), std::to_string(count));
  int commentLength = 0;
  const char* comment = zip_get_archive_comment(za.get(), &commentLength, ZIP_FL_ENC_RAW);
  same("the comment", ours->comment, comment != nullptr ? std::string(comment, commentLength) : "");

  for (size_t i = 0; i < count; ++i) {
    const update::ArchiveEntry& e = ours->entries[i];
    const std::string at = "entry " + std::to_string(i) + "'s ";
    const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    same(at + "name", e.name, name != nullptr ? name : "(none)");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0) differ(at + "stat", "", zip_strerror(za.get()));
    const auto describe = [](std::uint64_t size, std::uint64_t compressed, bool crcKept, std::uint32_t crc,
                             unsigned method, bool encrypted) {
      return std::to_string(size) + " " + std::to_string(compressed) + " " +
             (crcKept ? std::to_string(crc) : std::string("-")) + " " + std::to_string(method) +
             (encrypted ? " encrypted" : "");
    };
    same(at + "record", describe(e.size, e.compressedSize, e.crcValid, e.crc, e.method, e.encrypted),
         describe(st.size, st.comp_size, (st.valid & ZIP_STAT_CRC) != 0, st.crc, st.comp_method,
                  st.encryption_method != ZIP_EM_NONE));
    zip_uint8_t creator = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &creator, &attributes) != 0)
      differ(at + "attributes", "", zip_strerror(za.get()));
    same(at + "creator and attributes", std::to_string(e.creator) + " " + std::to_string(e.attributes),
         std::to_string(creator) + " " + std::to_string(attributes));

    if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE) continue;
    const auto opened = update::openEntry(*ours, i);
    std::unique_ptr<zip_file_t, Close> entry(zip_fopen_index(za.get(), i, 0));
    same(at + "opening", opened ? opened->text() : "", entry ? "" : zip_strerror(za.get()));
    if (!entry || e.size > update::maxLinkTarget) continue;
    same(at + "content", ourTarget(*ours, i, e.size), theirTarget(za.get(), i, e.size));
  }
  ::close(fd);
  return 0;
}
