// Writes the seed corpora of the fuzz targets: make_corpus DIR writes DIR/manifest/, DIR/unzip/ and DIR/index/
// (fuzz/run
// --corpus runs it on fuzz/corpus). The seeds are the classic hostile inputs, so that fuzzing starts from them and
// not from nothing: for the unpacking, names that climb out, absolute and backslashed names, NUL bytes, symbolic
// links, duplicate names, entries that share their bytes, declared sizes far from the truth, damaged and cut
// archives; for the manifest, a valid document, names in other letter cases, nulls, numbers at and past the 64-bit
// limits, wrong types, truncations and text after the document; for the index, a valid one, names that climb out or
// hold NUL bytes, entries that overlap or lie past the archive's end, numbers out of range and wrong types.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/zipbuild.hpp"

namespace fs = std::filesystem;
using testsupport::Method;
using testsupport::ZipBuilder;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::uint32_t get(const std::string& b, size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

void put(std::string& b, size_t at, int width, std::uint32_t v) {
  for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The offset of the central-directory record of entry index (no archive comment, no ZIP64).
size_t centralRecord(const std::string& b, size_t index) {
  const size_t end = b.size() - 22;
  if (get(b, end, 4) != 0x06054b50) throw std::runtime_error("no end record");
  size_t at = get(b, end + 16, 4);
  for (size_t i = 0; i < index; ++i) at += 46 + get(b, at + 28, 2) + get(b, at + 30, 2) + get(b, at + 32, 2);
  return at;
}

class Corpus {
 public:
  explicit Corpus(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  void add(const std::string& name, const std::string& bytes) { writeAll(dir_ + "/" + name, bytes); }

  // The archive zip builds, after patch has changed its bytes.
  void zip(const std::string& name, const ZipBuilder& z, void (*patch)(std::string&) = nullptr) {
    const std::string tmp = dir_ + "/.tmp.zip";
    z.write(tmp);
    std::string bytes = readAll(tmp);
    fs::remove(tmp);
    if (patch) patch(bytes);
    add(name, bytes);
  }

  // As zip, with the byte patches of the test fixture applied to the file.
  template <class F>
  void patched(const std::string& name, const ZipBuilder& z, F patch) {
    const std::string path = dir_ + "/" + name;
    z.write(path);
    patch(path);
  }

 private:
  std::string dir_;
};

ZipBuilder game() {
  return ZipBuilder()
      .dir("Ravelmoor/")
      .dir("Ravelmoor/build/")
      .file("Ravelmoor/build/ravelmoor", "#!/bin/sh\necho 2.0\n", 0755)
      .file("Ravelmoor/readme.txt", "Ravelmoor 2.0\n", 0644, Method::Store)
      .file("Ravelmoor/settings.txt", "volume=5\n");
}

void unzipSeeds(const std::string& dir) {
  Corpus c(dir);
  c.zip("game", game());
  c.zip("empty", ZipBuilder());
  c.zip("dos-attributes", ZipBuilder()
                              .dosFile("Ravelmoor/readme.txt", "ro", 0x01)
                              .dosFile("Ravelmoor/sub", "", 0x10, testsupport::creatorNtfs));
  c.zip("unknown-creator", ZipBuilder().entry("Ravelmoor/x", "x", 7, 0xFFFFFFFF));
  c.zip("fifo-and-device", ZipBuilder()
                               .entry("Ravelmoor/fifo", "", testsupport::creatorUnix, (S_IFIFO | 0644u) << 16)
                               .entry("Ravelmoor/dev", "", testsupport::creatorUnix, (S_IFCHR | 0644u) << 16));

  // Names that climb out or name the destination itself.
  c.zip("dotdot", ZipBuilder().file("../escape.txt", "out"));
  c.zip("dotdot-inner", ZipBuilder().dir("Ravelmoor/").file("Ravelmoor/../../escape.txt", "out"));
  c.zip("dotdot-deep", ZipBuilder().file("a/b/c/../../../../escape.txt", "out"));
  c.zip("dotdot-dir", ZipBuilder().dir("../outside/"));
  c.zip("dot-root", ZipBuilder().dir("./").file("./x", "x"));
  c.zip("dot", ZipBuilder().file(".", "x"));
  c.zip("empty-name", ZipBuilder().file("", "x"));
  c.zip("climb-to-itself", ZipBuilder().dir("a/../"));
  c.zip("absolute", ZipBuilder().file("/Ravelmoor/readme.txt", "abs").file("/etc/ravelmoor-escape", "abs"));
  c.zip("double-slash", ZipBuilder().file("//server/share/x", "x").file("Ravelmoor//x", "x"));
  c.zip("prefix-sibling", ZipBuilder().file("../dest-sibling/x", "x").file("../dest/x", "x"));
  c.zip("backslashes", ZipBuilder()
                           .file("..\\..\\escape.txt", "out")
                           .file("Ravelmoor\\..\\..\\escape.txt", "out")
                           .file("C:\\Windows\\escape.txt", "out")
                           .file("C:/escape.txt", "out"));
  c.zip("nul-bytes", ZipBuilder()
                         .file(std::string("Ravelmoor/a\0/../../escape.txt", 30), "nul")
                         .file(std::string("Ravelmoor/b.txt\0.exe", 20), "nul")
                         .dir(std::string("\0/", 2)));
  c.zip("control-and-utf8", ZipBuilder()
                                .file("Ravelmoor/\x01\x7f\n\t.txt", "ctl")
                                .file("Ravelmoor/\xc3\xa9t\xc3\xa9.txt", "utf8")
                                .file("Ravelmoor/\xff\xfe.txt", "bad utf8")
                                .file("Ravelmoor/\xe2\x80\xae.txt", "bidi"));
  c.zip("long-names", ZipBuilder()
                          .file("Ravelmoor/" + std::string(300, 'n'), "x")
                          .file(
                              [] {
                                std::string deep = "Ravelmoor/";
                                for (int i = 0; i < 500; ++i) deep += "d/";
                                return deep + "x";
                              }(),
                              "x"));

  // Symbolic links outside an app: unpacked as plain files, never followed.
  c.zip("symlink-out", ZipBuilder().symlink("Ravelmoor/link", "/etc").file("Ravelmoor/link/passwd", "through"));
  c.zip("symlink-dotdot", ZipBuilder().symlink("Ravelmoor/up", "../..").file("Ravelmoor/up/escape.txt", "through"));
  c.zip("symlink-then-dir", ZipBuilder().symlink("Ravelmoor/l", "/tmp").dir("Ravelmoor/l/"));

  // Links inside an app folder: kept when they stay inside it, refused when they could lead out; nothing is ever
  // written through one.
  const std::string app = "Ravelmoor/Ravelmoor.app/Contents/";
  const std::string fw = app + "Frameworks/Engine.framework/";
  c.zip("app-framework-links", ZipBuilder()
                                   .file(app + "MacOS/Ravelmoor", "game", 0755)
                                   .file(fw + "Versions/A/Engine", "engine", 0755)
                                   .file(fw + "Versions/A/Resources/Info.plist", "<plist/>")
                                   .symlink(fw + "Versions/Current", "A")
                                   .symlink(fw + "Resources", "Versions/Current/Resources")
                                   .symlink(fw + "Engine", "Versions/Current/Engine")
                                   .symlink(app + "Resources/up", "..")
                                   .symlink(app + "Helpers/Helper.app/Contents/Frameworks", "../../../Frameworks"));
  c.zip("app-link-out", ZipBuilder().symlink(app + "out", "../../..").file(app + "out/escape.txt", "through"));
  c.zip("app-link-absolute", ZipBuilder().symlink(app + "etc", "/etc").file(app + "etc/passwd", "through"));
  c.zip("app-link-climb-after-name",
        ZipBuilder().symlink(app + "top", "..").symlink(app + "out", "top/../..").file(app + "out/x", "through"));
  c.zip("app-link-through", ZipBuilder()
                                .dir(app + "Resources/")
                                .symlink(app + "Link", "Resources")
                                .file(app + "Link/evil.txt", "through")
                                .dir(app + "Link/sub/"));
  c.zip("app-link-as-dir", ZipBuilder().symlink(app + "Link", "Resources").dir(app + "Link/"));
  c.zip("app-link-then-file", ZipBuilder().symlink(app + "Link", "MacOS/Ravelmoor").file(app + "Link", "over"));
  c.zip("app-link-then-link", ZipBuilder().symlink(app + "Link", "MacOS").symlink(app + "Link", "../../.."));
  c.zip("app-link-to-app-then-through",
        ZipBuilder().symlink(app + "top", "..").file(app + "top/Contents/evil.txt", "through"));
  c.zip("app-link-long-target", ZipBuilder().symlink(app + "long", std::string(2000, 'x')));
  c.zip("app-link-nul-target", ZipBuilder().symlink(app + "nul", std::string("MacOS\0/../../..", 15)));
  c.zip("app-link-dir-mode",
        ZipBuilder().entry(app + "dirlink/", "", testsupport::creatorUnix, (S_IFLNK | 0777u) << 16));

  // Names that differ only in letter case.
  c.zip("case-collision", ZipBuilder()
                              .file("Ravelmoor/readme.txt", "a")
                              .file("Ravelmoor/README.txt", "b")
                              .file("Ravelmoor/Data/a", "a")
                              .file("Ravelmoor/data/b", "b")
                              .file("Ravelmoor/\xc3\x89.txt", "E")
                              .file("Ravelmoor/\xc3\xa9.txt", "e"));

  // Duplicate names.
  c.zip("duplicate-files", ZipBuilder().file("Ravelmoor/run", "first", 0644).file("Ravelmoor/run", "second", 0755));
  c.zip("file-then-dir", ZipBuilder().file("Ravelmoor/x", "file").dir("Ravelmoor/x/"));
  c.zip("dir-then-file", ZipBuilder().dir("Ravelmoor/x/").file("Ravelmoor/x", "file"));
  c.zip("file-below-file", ZipBuilder().file("Ravelmoor/x", "file").file("Ravelmoor/x/y", "below"));

  // Two entries sharing one local header and its bytes; the second claims to be elsewhere.
  c.zip("overlapping",
        ZipBuilder().file("Ravelmoor/a.bin", std::string(4096, 'a')).file("Ravelmoor/b.bin", std::string(4096, 'b')),
        [](std::string& b) { put(b, centralRecord(b, 1) + 42, 4, get(b, centralRecord(b, 0) + 42, 4)); });
  c.zip(
      "overlapping-many",
      [] {
        ZipBuilder z;
        for (int i = 0; i < 20; ++i) z.file("Ravelmoor/copy" + std::to_string(i), std::string(100000, 'z'));
        return z;
      }(),
      [](std::string& b) {
        for (size_t i = 1; i < 20; ++i) put(b, centralRecord(b, i) + 42, 4, get(b, centralRecord(b, 0) + 42, 4));
      });

  // A local header and its data quoted whole as the stored content of an entry before it, the later entry pointing
  // into that content.
  c.zip(
      "overlapping-quoted",
      [] {
        const std::string inner =
            ZipBuilder().file("Ravelmoor/inner.bin", std::string(300, 'q'), 0644, Method::Store).bytes();
        return game()
            .file("Ravelmoor/outer.bin", inner.substr(0, get(inner, inner.size() - 22 + 16, 4)), 0644, Method::Store)
            .file("Ravelmoor/inner.bin", std::string(300, 'q'), 0644, Method::Store);
      }(),
      [](std::string& b) {
        const size_t outer = get(b, centralRecord(b, 5) + 42, 4);
        put(b, centralRecord(b, 6) + 42, 4,
            static_cast<std::uint32_t>(outer + 30 + get(b, outer + 26, 2) + get(b, outer + 28, 2)));
      });

  // Declared sizes far from the content; damaged and cut archives.
  c.patched("huge-declared-size", game(), [](const std::string& p) { testsupport::patchSize(p, 2, 0xFFFFFFFFu); });
  c.patched("size-too-small", game(), [](const std::string& p) { testsupport::patchSize(p, 3, 1); });
  c.patched("size-too-large", game(), [](const std::string& p) { testsupport::patchSize(p, 3, 1000); });
  c.patched("crc", game(), [](const std::string& p) { testsupport::corruptCrc(p, 2); });
  c.zip("bomb", ZipBuilder().file("Ravelmoor/zeros.bin", std::string(8 << 20, '\0')));
  c.zip("unsupported-method", game(), [](std::string& b) { put(b, centralRecord(b, 2) + 10, 2, 99); });
  c.zip("bzip2", game().file("Ravelmoor/data.bin", std::string(5000, 'b'), 0644, Method::Bzip2));
  c.zip("cut-in-half", game(), [](std::string& b) { b.resize(b.size() / 2); });
  c.zip("no-end-record", game(), [](std::string& b) { b.resize(b.size() - 22); });
  c.zip("end-record-lies", game(), [](std::string& b) {
    put(b, b.size() - 22 + 10, 2, 0xFFFF);
    put(b, b.size() - 22 + 12, 4, 0xFFFFFFFF);
  });
  c.zip("comment-with-end-record", game(), [](std::string& b) {
    const std::string end = b.substr(b.size() - 22);
    put(b, b.size() - 22 + 20, 2, 22);
    b += end;
  });
  // A comment full of records that look like end records, each naming everything before it as the directory.
  c.zip("comment-full-of-end-records", game(), [](std::string& b) {
    const size_t end = b.size() - 22, records = 2900;
    const std::uint32_t count = get(b, end + 10, 2);
    put(b, end + 20, 2, records * 22);
    for (size_t i = 0; i < records; ++i) {
      std::string record(22, '\0');
      put(record, 0, 4, 0x06054b50);
      put(record, 8, 2, count);
      put(record, 10, 2, count);
      put(record, 12, 4, static_cast<std::uint32_t>(b.size()));
      b += record;
    }
  });
  // Records the installer refuses in the words it always used (see zipdiff_fuzz.cpp).
  c.zip("multi-disk", game(), [](std::string& b) { put(b, b.size() - 22 + 4, 2, 1); });
  c.zip("more-records-than-counted", game(), [](std::string& b) {
    const size_t end = b.size() - 22;
    put(b, end + 8, 2, get(b, end + 8, 2) - 1);
    put(b, end + 10, 2, get(b, end + 10, 2) - 1);
  });
  c.zip("zip64-size-without-field", game(), [](std::string& b) { put(b, centralRecord(b, 3) + 24, 4, 0xFFFFFFFF); });
  c.zip("utf8-flag-not-utf8", game(), [](std::string& b) {
    const size_t at = centralRecord(b, 3);
    put(b, at + 8, 2, get(b, at + 8, 2) | 0x0800);
    put(b, at + 46 + 19, 1, 0xFF);
  });
  c.zip("encrypted", game(), [](std::string& b) {
    const size_t at = centralRecord(b, 2);
    put(b, at + 8, 2, get(b, at + 8, 2) | 0x0001);
  });
  // The end record turned into a ZIP64 one: the ZIP64 end record and its locator before an end record of all ones.
  c.zip("zip64-end-records", game(), [](std::string& b) {
    const size_t end = b.size() - 22;
    const std::uint32_t count = get(b, end + 10, 2), size = get(b, end + 12, 4), at = get(b, end + 16, 4);
    std::string records(56 + 20 + 22, '\0');
    put(records, 0, 4, 0x06064b50);
    put(records, 4, 4, 44);
    put(records, 12, 2, 45);
    put(records, 14, 2, 45);
    put(records, 24, 4, count);
    put(records, 32, 4, count);
    put(records, 40, 4, size);
    put(records, 48, 4, at);
    put(records, 56, 4, 0x07064b50);
    put(records, 56 + 8, 4, static_cast<std::uint32_t>(end));
    put(records, 56 + 16, 4, 1);
    put(records, 76, 4, 0x06054b50);
    put(records, 76 + 8, 2, 0xFFFF);
    put(records, 76 + 10, 2, 0xFFFF);
    put(records, 76 + 12, 4, 0xFFFFFFFF);
    put(records, 76 + 16, 4, 0xFFFFFFFF);
    b.replace(end, 22, records);
  });
  c.add("not-a-zip", "This is not a ZIP archive.\n");
  c.add("nothing", "");
}

void manifestSeeds(const std::string& dir) {
  Corpus c(dir);
  // The first byte steers the fuzz target: piece sizes, and bit 7 repeats the body past the 1 MiB limit.
  const auto add = [&](const std::string& name, const std::string& body, unsigned char control = 0x05) {
    c.add(name, std::string(1, static_cast<char>(control)) + body);
  };
  const std::string entry = R"({"url":"/files/game-2.0.zip","sha256":")" + std::string(64, 'a') + R"(","size":1234})";
  const std::string valid = R"({"version":"2.0","builds":{"macos-arm64":)" + entry + "}}";
  add("valid", valid);
  add("valid-big-pieces", valid, 0x45);
  add("valid-repeated-past-limit", valid, 0x85);
  add("other-platforms", R"({"version":"2.0","builds":{"windows-x64":)" + entry + R"(,"macos-arm64":)" + entry +
                             R"(,"linux":{"size":"big"}}})");
  add("letter-case", R"({"Version":"2.0","BUILDS":{"macos-arm64":{"URL":"/u","Sha256":"s","SIZE":1}}})");
  add("folded-letters",
      "{\"version\":\"2.0\",\"builds\":{\"macos-arm64\":{\"\xc5\xbfha256\":\"s\",\"\xe2\x84\xaa\":1}}}");
  add("platform-key-case", R"({"version":"2.0","builds":{"MACOS-ARM64":{"url":"/u"}}})");
  add("duplicates",
      R"({"version":"1.0","version":"2.0","builds":{"macos-arm64":{"url":"/a"},"macos-arm64":{"url":"/b"}}})");
  add("null-body", "null");
  add("null-builds", R"({"version":"2.0","builds":null})");
  add("null-entry", R"({"version":"2.0","builds":{"macos-arm64":null}})");
  add("null-members", R"({"version":null,"builds":{"macos-arm64":{"url":null,"sha256":null,"size":null}}})");
  add("empty-builds", R"({"version":"2.0","builds":{}})");
  add("no-builds", R"({"version":"2.0"})");
  add("size-max", R"({"version":"2","builds":{"macos-arm64":{"size":9223372036854775807}}})");
  add("size-past-max", R"({"version":"2","builds":{"macos-arm64":{"size":9223372036854775808}}})");
  add("size-min", R"({"version":"2","builds":{"macos-arm64":{"size":-9223372036854775808}}})");
  add("size-past-min", R"({"version":"2","builds":{"macos-arm64":{"size":-9223372036854775809}}})");
  add("size-huge", R"({"version":"2","builds":{"macos-arm64":{"size":1e400}}})");
  add("size-fraction", R"({"version":"2","builds":{"macos-arm64":{"size":12.5}}})");
  add("size-string", R"({"version":"2","builds":{"macos-arm64":{"size":"1234"}}})");
  add("wrong-types", R"({"version":2.0,"builds":[]})");
  add("array-top", R"([{"version":"2.0"}])");
  add("ignored-members", R"({"notes":[1,{"a":[null,true,{"b":"}"}]}],"version":"2.0","extra":{"x":[[[]]]},)"
                         R"("builds":{"macos-arm64":{"mirrors":["/m"],"url":"/u"}}})");
  add("escapes",
      R"({"version":"2.0 \"beta\" \\ \u00e9 \ud83d\ude00 \u0000","builds":{"macos-arm64":{"url":"/a\"}"}}})");
  add("version-spaces", R"({"version":" 2.0\u00a0\n","builds":{"macos-arm64":{"url":"/u"}}})");
  add("version-only-spaces", R"({"version":" \t\u3000","builds":{"macos-arm64":{"url":"/u"}}})");
  add("url-not-a-path", R"({"version":"2.0","builds":{"macos-arm64":{"url":"@other-host/x.zip"}}})");
  add("url-to-encode",
      "{\"version\":\"2.0\",\"builds\":{\"macos-arm64\":{\"url\":\"/files/Ravelmoor 1.1 \xc3\xa9"
      "\\t\\u007f<{`}>.zip?q=%25#f\"}}}");
  add("lone-surrogate", R"({"version":"\ud800","builds":{}})");
  add("bad-utf8", "{\"version\":\"2.0\xff\",\"builds\":{}}");
  add("bom", "\xef\xbb\xbf" + valid);
  add("text-after", valid + " and then some text {");
  add("two-documents", valid + valid);
  add("truncated", valid.substr(0, valid.size() / 2));
  add("truncated-in-string", R"({"version":"2.)");
  add("unclosed-at-limit", R"({"version":"2.0","notes":")", 0x85);
  add("deep-nesting", R"({"notes":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
  add("deep-nesting-unclosed", std::string(20000, '{'));
  add("empty", "");
  add("spaces", " \n\t\r ");
  add("not-json", "<html>Service Unavailable</html>");
}

// bytes in the gzip format.
std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void indexSeeds(const std::string& dir) {
  Corpus c(dir);
  // The fuzz target reads every seed for an archive of this digest and size.
  const std::string archive = R"("archive": {"sha256": ")" + std::string(64, 'a') + R"(", "size": 1000000})";
  const std::string digest = std::string(64, 'c');
  const auto entry = [&](const std::string& name, const std::string& mode, std::uint64_t offset, std::uint64_t size,
                         int method = 8, std::uint64_t compressed = 0, const std::string& more = "") {
    const std::uint64_t header = 30 + name.size();  // long enough also where the name is written with escapes
    return "{\"name\": \"" + name + "\", \"mode\": \"" + mode + "\", \"size\": " + std::to_string(size) +
           ", \"sha256\": \"" + digest + "\", \"crc32\": 305419896, \"method\": " + std::to_string(method) +
           ", \"offset\": " + std::to_string(offset) + ", \"header\": " + std::to_string(header) +
           ", \"compressedSize\": " + std::to_string(method == 0 ? size : compressed) + more + "}";
  };
  const auto index = [&](const std::vector<std::string>& entries, const std::string& head = "") {
    std::string out = head.empty() ? R"({"format": "ravelmoor-index-1", )" + archive + R"(, "entries": [)" : head;
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? ",\n" : "\n") + entries[i];
    return out + "\n]}\n";
  };
  const std::vector<std::string> game = {
      entry("Ravelmoor/", "40755", 0, 0, 0), entry("Ravelmoor/build/ravelmoor", "100755", 40, 18, 8, 20),
      entry("Ravelmoor/data/", "40755", 200, 0, 0), entry("Ravelmoor/data/readme.txt", "100644", 300, 5000, 8, 900)};
  c.add("valid", index(game));
  c.add("empty-entries", index({}));
  c.add("other-archive", index(game, R"({"format": "ravelmoor-index-1", "archive": {"sha256": ")" +
                                         std::string(64, 'b') + R"(", "size": 1000000}, "entries": [)"));
  c.add("other-format", index(game, R"({"format": "ravelmoor-index-2", )" + archive + R"(, "entries": [)"));
  c.add("members-reordered", R"({"entries": [], )" + archive + R"(, "format": "ravelmoor-index-1"})");
  c.add("climbing-names", index({entry("../escape", "100644", 0, 1, 0), entry("Ravelmoor/../../x", "100644", 100, 1, 0),
                                 entry("/abs/olute", "100644", 200, 1, 0),
                                 entry("Ravelmoor/./a/../..", "40755", 300, 0, 0), entry("./", "40755", 400, 0, 0)}));
  c.add("nul-in-name", index({entry("Ravelmoor/a\\u0000b", "100644", 0, 1, 0)}));
  c.add("overlapping", index({entry("Ravelmoor/a", "100644", 0, 100, 0), entry("Ravelmoor/b", "100644", 50, 10, 0)}));
  c.add("same-offset", index({entry("Ravelmoor/a", "100644", 10, 0, 0), entry("Ravelmoor/b", "100644", 10, 0, 0)}));
  c.add("past-the-end", index({entry("Ravelmoor/a", "100644", 999990, 100, 0)}));
  c.add("huge-numbers", index({entry("Ravelmoor/a", "100644", 18446744073709551615ull, 18446744073709551615ull, 8,
                                     18446744073709551615ull)}));
  c.add("stored-sizes-differ",
        index({entry("Ravelmoor/a", "100644", 0, 10, 8, 5)
                   .replace(entry("Ravelmoor/a", "100644", 0, 10, 8, 5).find("\"method\": 8"), 11, "\"method\": 0")}));
  c.add("bzip2", index({entry("Ravelmoor/a", "100644", 0, 10, 12, 5)}));
  c.add("mode-not-octal", index({entry("Ravelmoor/a", "100689", 0, 1, 0), entry("Ravelmoor/b", "-1", 100, 1, 0),
                                 entry("Ravelmoor/c", "77777777", 200, 1, 0)}));
  c.add("negative-and-fraction",
        index({entry("Ravelmoor/a", "100644", 0, 1, 0)
                   .replace(entry("Ravelmoor/a", "100644", 0, 1, 0).find("\"offset\": 0"), 11, "\"offset\": -1"),
               entry("Ravelmoor/b", "100644", 0, 1, 0)
                   .replace(entry("Ravelmoor/b", "100644", 0, 1, 0).find("\"size\": 1"), 10, "\"size\": 1.5")}));
  c.add("wrong-types", R"({"format": "ravelmoor-index-1", )" + archive +
                           R"(, "entries": [{"name": 1, "mode": 420, "size": "1", "sha256": null}, [], "x"]})");
  c.add("upper-case-digest",
        index({entry("Ravelmoor/a", "100644", 0, 1, 0)
                   .replace(entry("Ravelmoor/a", "100644", 0, 1, 0).find(digest), 64, std::string(64, 'C'))}));
  c.add("short-header",
        index({entry("Ravelmoor/a", "100644", 0, 1, 0)
                   .replace(entry("Ravelmoor/a", "100644", 0, 1, 0).find("\"header\": 41"), 12, "\"header\": 29")}));
  c.add("extra-members", index({entry("Ravelmoor/a", "100644", 0, 1, 0, 0, R"(, "note": [1, {"x": null}])")}));
  {
    // A chunked entry: 300,000 bytes in two chunks; then lists with a gap, a chunk too long, a bad hash.
    const std::string hash = "\"0123456789abcdef0123456789abcdef\"";
    const auto chunked = [&](const std::string& list) {
      return index({entry("Ravelmoor/pack", "100644", 0, 300000, 8, 90000, ", \"chunks\": " + list)});
    };
    c.add("chunks", chunked("[[0, 100000, 0, 30000, " + hash + "], [100000, 200000, 30000, 60000, " + hash + "]]"));
    c.add("chunks-gap", chunked("[[0, 100000, 0, 30000, " + hash + "], [100001, 199999, 30000, 60000, " + hash + "]]"));
    c.add("chunks-too-long", chunked("[[0, 300000, 0, 90000, " + hash + "]]"));
    c.add("chunks-bad-hash", chunked("[[0, 300000, 0, 90000, \"0123\"]]"));
    c.add("chunks-short", chunked("[[0, 100000, 0, 30000, " + hash + "]]"));
    // Gzipped, as a launcher that knows the compact form fetches the index: whole, with chunks, cut short, with
    // bytes after its end, and one that inflates past the target's limit.
    const std::string valid = gzip(index(game));
    c.add("gzip", valid);
    c.add("gzip-chunks",
          gzip(chunked("[[0, 100000, 0, 30000, " + hash + "], [100000, 200000, 30000, 60000, " + hash + "]]")));
    c.add("gzip-cut", valid.substr(0, valid.size() - 5));
    c.add("gzip-trailing", valid + "x");
    c.add("gzip-bomb", gzip(index(game) + std::string(2 << 20, ' ')));
  }
  c.add("duplicate-names", index({entry("Ravelmoor/a", "100644", 0, 1, 0), entry("Ravelmoor/a", "100644", 100, 1, 0)}));
  c.add("escapes-and-utf8", index({entry("Ravelmoor/\\u00e9t\\u00e9 \\\"q\\\"", "100644", 0, 1, 0)}));
  c.add("bad-utf8", index({entry("Ravelmoor/\xff", "100644", 0, 1, 0)}));
  c.add("truncated", index(game).substr(0, index(game).size() / 2));
  c.add("deep-nesting",
        R"({"format": "ravelmoor-index-1", "x": )" + std::string(5000, '[') + std::string(5000, ']') + "}");
  c.add("not-json", "<html>Not Found</html>");
  c.add("empty", "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    const std::string dir = argv[1];
    fs::remove_all(dir + "/unzip");
    fs::remove_all(dir + "/manifest");
    fs::remove_all(dir + "/index");
    unzipSeeds(dir + "/unzip");
    manifestSeeds(dir + "/manifest");
    indexSeeds(dir + "/index");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
