// ravelmoor-release serve, run as a real process: the launcher's own client reads, downloads and installs what
// pack published; requests are answered as a static site that keeps to its folder; signals stop it cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "process.hpp"
#include "tests/support/files.hpp"
#include "update/byteranges.hpp"
#include "update/update.hpp"

namespace {

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using toolstest::Background;
using toolstest::makeGame;
using toolstest::manifestOf;
using toolstest::runTool;

// "http://127.0.0.1:PORT" from the line serve prints first.
std::string baseOf(const std::string& line, const std::string& site) {
  std::string prefix = "Serving " + site + " at ";
  if (!line.starts_with(prefix)) return "";
  return line.substr(prefix.size());
}

int portOf(const std::string& base) {
  return std::stoi(base.substr(base.rfind(':') + 1));
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on fd until it closes, or until nothing arrives for a while.
std::string readAll(int fd, std::chrono::milliseconds quiet) {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return all;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// One request written byte for byte, so paths reach the server exactly as given (no client cleans them up). A server
// that sends nothing for the timeout gives what came so far (status 0 when nothing did).
Reply raw(int port, const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  send(fd, request.data(), request.size(), 0);
  std::string all = readAll(fd, timeout);
  close(fd);
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return r;
  r.status = std::stoi(all.substr(9, 3));
  std::size_t at = all.find("\r\n") + 2;
  while (at < end) {
    auto eol = all.find("\r\n", at);
    std::string line = all.substr(at, eol - at);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = eol + 2;
  }
  r.body = all.substr(end + 4);
  return r;
}

std::string get(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Bytes that do not compress and differ at every offset, so a wrong slice cannot pass for the right one.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A request whose answer is read for a while and then left open: for bodies that take long to arrive.
class Slow {
 public:
  Slow(int port, const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      send(fd_, request.data(), request.size(), 0);
  }
  ~Slow() { close(fd_); }
  Slow(const Slow&) = delete;
  Slow& operator=(const Slow&) = delete;

  // Everything received within d (head and body).
  std::string readFor(std::chrono::milliseconds d) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + d;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a server that hangs up early must fail a check, not end the test program
    umask(022);
    makeGame(game);
    auto packed = runTool({"pack", game, "1.0", site});
    ASSERT_EQ(packed.status, 0) << packed.err;
  }
  // Starts serve on a free port and returns its base URL.
  std::string start(Background& server) {
    std::string line = server.readLine();
    std::string base = baseOf(line, site);
    EXPECT_FALSE(base.empty()) << "first line: " << line << "\nstandard error: " << server.err();
    return base;
  }
  TempDir tmp;
  std::string game = tmp / "game";
  std::string site = tmp / "site";
  std::string home = tmp / "home";
};

TEST_F(Serve, TheLauncherReadsDownloadsAndInstallsWhatPackPublished) {
  Background server({"serve", site, "--port", "0"});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());

  auto client = update::NewClient(base);
  update::Context ctx = update::Context().withTimeout(std::chrono::seconds(60));
  auto release = client.Latest(ctx, update::Platform());
  ASSERT_TRUE(release) << release.error().text();
  auto m = manifestOf(site);
  EXPECT_EQ(release->Version, "1.0");
  EXPECT_EQ(release->URL, base + "/files/ravelmoor-1.0-macos-arm64.zip");
  EXPECT_EQ(release->SHA256, m["builds"]["macos-arm64"]["sha256"]);
  EXPECT_EQ(release->Size, m["builds"]["macos-arm64"]["size"].get<std::int64_t>());

  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  std::string download = home + "/download.zip";
  auto err = client.Download(ctx, *release, download, {});
  ASSERT_FALSE(err) << err->text();
  err = update::Install(download, home, release->Version);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(modeOf(update::GamePath(home)), 0755);
  EXPECT_EQ(update::Installed(home), "1.0");

  // A new release is seen at once: the manifest is read afresh for every request.
  ASSERT_EQ(runTool({"pack", game, "1.1", site}).status, 0);
  release = client.Latest(ctx, update::Platform());
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->Version, "1.1");
}

TEST_F(Serve, AnswersAsAStaticSiteThatKeepsToItsFolder) {
  writeFile(tmp / "secret.txt", "not for players");
  writeFile(site + "/files/.ravelmoor-2.0-macos-arm64.zip.AbC123", "half an archive");
  // Links in the site: to a file outside it, to a folder outside it, and to an archive inside it.
  ASSERT_EQ(symlink((tmp / "secret.txt").c_str(), (site + "/files/out.zip").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), (site + "/outside").c_str()), 0);
  ASSERT_EQ(symlink("ravelmoor-1.0-macos-arm64.zip", (site + "/files/alias.zip").c_str()), 0);
  Background server({"serve", site});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  int port = portOf(base);
  std::string manifest = readFile(site + "/api/version");
  std::string archive = readFile(site + "/files/ravelmoor-1.0-macos-arm64.zip");

  {
    SCOPED_TRACE("manifest, gzip accepted");
    auto r = raw(port, get("/api/version", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-encoding"], "gzip");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(gunzip(r.body), manifest);
  }
  {
    SCOPED_TRACE("manifest, plain");
    auto r = raw(port, get("/api/version"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
    EXPECT_EQ(r.body, manifest);
  }
  {
    SCOPED_TRACE("archive");
    auto r = raw(port, get("/files/ravelmoor-1.0-macos-arm64.zip", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/zip");
    EXPECT_EQ(r.headers.count("content-encoding"), 0u);
    EXPECT_EQ(r.body, archive);
  }
  {
    SCOPED_TRACE("archive, HEAD");
    auto r = raw(port, get("/files/ravelmoor-1.0-macos-arm64.zip", "", "HEAD"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(archive.size()));
    EXPECT_EQ(r.body, "");
  }
  {
    SCOPED_TRACE("a link that stays in the site");
    auto r = raw(port, get("/files/alias.zip"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, archive);
  }
  // What must not be served: names that climb out of the site, however spelt, links that lead out of it, a
  // temporary file that pack is still writing, and what does not exist.
  for (std::string path :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/files/..%2f..%2fsecret.txt", "/files/out.zip", "/outside/secret.txt",
        "/files/.ravelmoor-2.0-macos-arm64.zip.AbC123", "/files/missing.zip", "/api"}) {
    SCOPED_TRACE(path);
    auto r = raw(port, get(path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("not for players"), std::string::npos);
    EXPECT_EQ(r.body.find("half an archive"), std::string::npos);
  }
}

TEST_F(Serve, AnswersOneRangeUnlessTheFileChangedSinceItsValidator) {
  const std::string body = noise(100 * 1024, 1);
  writeFile(site + "/files/big.zip", body);
  Background server({"serve", site});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  int port = portOf(base);

  auto whole = raw(port, get("/files/big.zip"));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, body);
  const std::string etag = whole.headers["etag"];
  const std::string lastModified = whole.headers["last-modified"];
  ASSERT_TRUE(etag.starts_with('"')) << etag;
  ASSERT_TRUE(lastModified.ends_with(" GMT")) << lastModified;

  const std::string size = std::to_string(body.size());
  struct Case {
    std::string headers;
    int status;
    std::string contentRange = "";
    std::string body = "";
  };
  std::vector<Case> cases = {
      {.headers = "Range: bytes=1000-\r\n",
       .status = 206,
       .contentRange = "bytes 1000-102399/" + size,
       .body = body.substr(1000)},
      {.headers = "Range: bytes=0-99\r\n",
       .status = 206,
       .contentRange = "bytes 0-99/" + size,
       .body = body.substr(0, 100)},
      {.headers = "Range: bytes=102000-999999\r\n",
       .status = 206,
       .contentRange = "bytes 102000-102399/" + size,
       .body = body.substr(102000)},
      {.headers = "Range: bytes=-100\r\n",
       .status = 206,
       .contentRange = "bytes 102300-102399/" + size,
       .body = body.substr(102300)},
      {.headers = "Range: bytes=" + size + "-\r\n", .status = 416, .contentRange = "bytes */" + size},
      {.headers = "Range: bytes=99999999999999999999-\r\n", .status = 416, .contentRange = "bytes */" + size},
      {.headers = "Range: bytes=0-18446744073709551615\r\n",
       .status = 206,
       .contentRange = "bytes 0-102399/" + size,
       .body = body},
      {.headers = "Range: bytes=100-99999999999999999999\r\n",
       .status = 206,
       .contentRange = "bytes 100-102399/" + size,
       .body = body.substr(100)},
      {.headers = "Range: bytes=5000-\r\nIf-Range: " + etag + "\r\n",
       .status = 206,
       .contentRange = "bytes 5000-102399/" + size,
       .body = body.substr(5000)},
      {.headers = "Range: bytes=5000-\r\nIf-Range: " + lastModified + "\r\n",
       .status = 206,
       .contentRange = "bytes 5000-102399/" + size,
       .body = body.substr(5000)},
      {.headers = "Range: bytes=5000-\r\nIf-Range: \"another\"\r\n", .status = 200, .body = body},
      {.headers = "Range: bytes=5000-\r\nIf-Range: W/" + etag + "\r\n", .status = 200, .body = body},
      {.headers = "Range: bytes=5000-\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", .status = 200, .body = body},
  };
  // A Range that does not parse is ignored, as HTTP asks: the whole file. So is a header under the name the server
  // uses inside for the client's Range.
  for (std::string ignored : {"Range: bytes=5-3", "Range: bytes=abc", "Range: items=0-1", "Range: bytes= 0-1",
                              "Range: bytes=--1", "Range: bytes=", "Range: bytes=-", "Ravelmoor-Range: bytes=0-9"})
    cases.push_back({.headers = ignored + "\r\n", .status = 200, .body = body});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto r = raw(port, get("/files/big.zip", c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-range"], c.contentRange);
    EXPECT_EQ(r.headers["etag"], etag);
    if (c.status != 416) {
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size()));
      EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    }
  }
  // The manifest and error pages are never cut.
  EXPECT_EQ(raw(port, get("/api/version", "Range: bytes=3-\r\n")).body, readFile(site + "/api/version"));
  EXPECT_EQ(raw(port, get("/files/missing.zip", "Range: bytes=3-\r\n")).body, "404 Not Found\n");

  // Replaced under the same name, as pack does: the old validator no longer holds, and the new file comes whole.
  const std::string next = noise(100 * 1024, 2);
  writeFile(site + "/files/big.zip.next", next);
  ASSERT_EQ(std::rename((site + "/files/big.zip.next").c_str(), (site + "/files/big.zip").c_str()), 0);
  auto replaced = raw(port, get("/files/big.zip", "Range: bytes=5000-\r\nIf-Range: " + etag + "\r\n"));
  EXPECT_EQ(replaced.status, 200);
  EXPECT_NE(replaced.headers["etag"], etag);
  EXPECT_TRUE(replaced.body == next);
}

// The parts of a multipart/byteranges answer as the launcher's own strict reader hands them over.
struct Parts final : update::ByterangesReader::Sink {
  std::vector<std::size_t> order;
  std::map<std::size_t, std::string> got;
  update::MaybeError begin(std::size_t i) override {
    order.push_back(i);
    return std::nullopt;
  }
  update::MaybeError content(std::size_t i, const char* data, std::size_t size) override {
    got[i].append(data, size);
    return std::nullopt;
  }
  update::MaybeError end(std::size_t) override { return std::nullopt; }
};

std::size_t occurrences(const std::string& in, const std::string& what) {
  std::size_t n = 0;
  for (auto at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
  return n;
}

// Checks r as the answer to a request for wanted of file, in that order; gives its boundary.
std::string expectParts(const Reply& r, const std::vector<update::ByteRange>& wanted, const std::string& file) {
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers.count("content-range"), 0u);
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  auto boundary = update::byterangesBoundary(r.headers.at("content-type"));
  if (!boundary) {
    ADD_FAILURE() << r.headers.at("content-type") << ": " << boundary.error().text();
    return "";
  }
  update::ByterangesReader reader(*boundary, wanted, file.size());
  Parts parts;
  auto err = reader.feed(r.body.data(), r.body.size(), parts);
  if (!err) err = reader.finish();
  EXPECT_FALSE(err) << err->text();
  std::vector<std::size_t> inOrder(wanted.size());
  for (std::size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = i;
  EXPECT_EQ(parts.order, inOrder);
  for (std::size_t i = 0; i < wanted.size(); ++i)
    EXPECT_TRUE(parts.got[i] == file.substr(wanted[i].from, wanted[i].to - wanted[i].from)) << "part " << i;
  // The boundary only where it delimits, and each part typed as the file is.
  EXPECT_EQ(occurrences(r.body, "--" + *boundary), wanted.size() + 1);
  EXPECT_EQ(occurrences(r.body, "\r\nContent-Type: application/zip\r\n"), wanted.size());
  return *boundary;
}

TEST_F(Serve, AnswersSeveralRangesAsMultipartByteranges) {
  const std::string body = noise(100 * 1024, 5);
  writeFile(site + "/files/big.zip", body);
  Background server({"serve", site});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  int port = portOf(base);
  const std::string etag = raw(port, get("/files/big.zip", "", "HEAD")).headers["etag"];
  const std::string size = std::to_string(body.size());

  std::string many = "bytes=", tooMany;
  std::vector<update::ByteRange> manyWanted;
  for (std::uint64_t i = 0; i < 200; ++i) {
    many += (i == 0 ? "" : ",") + std::to_string(i * 500) + "-" + std::to_string(i * 500 + 9);
    manyWanted.push_back({.from = i * 500, .to = i * 500 + 10});
  }
  tooMany = many + ",199000-199009";

  struct Case {
    std::string range;
    int status;
    std::vector<update::ByteRange> parts = {};  // the parts of a 206, in order
    std::string extra = "";
  };
  const std::vector<Case> cases = {
      {"bytes=0-99,5000-5999,102300-", 206, {{0, 100}, {5000, 6000}, {102300, 102400}}},
      // Out of order: served as asked, with blanks around the comma.
      {"bytes=5000-5999 , 0-99", 206, {{5000, 6000}, {0, 100}}},
      {"bytes=0-99,100-199", 206, {{0, 100}, {100, 200}}},
      // Clipped at the end as a single range is, a suffix among them, and an empty list element.
      {"bytes=0-9,102390-999999", 206, {{0, 10}, {102390, 102400}}},
      {"bytes=0-9,,-10", 206, {{0, 10}, {102390, 102400}}},
      // A range past the end is left out; the rest still come as parts.
      {"bytes=0-9,200000-", 206, {{0, 10}}},
      {many, 206, manyWanted},
      {"bytes=0-99,5000-5999", 206, {{0, 100}, {5000, 6000}}, "If-Range: " + etag + "\r\n"},
      // The whole file: overlapping ranges, too many, one that does not parse, a validator that no longer holds.
      {"bytes=0-99,50-149", 200},
      {"bytes=0-99,0-99", 200},
      {"bytes=0-99,-102400", 200},
      {tooMany, 200},
      {"bytes=0-9,5-3", 200},
      {"bytes=0-9,abc", 200},
      {"bytes=0-99,5000-5999", 200, {}, "If-Range: \"another\"\r\n"},
      // Nothing left to send.
      {"bytes=200000-,300000-", 416},
      {"bytes=-0,102400-", 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 80) + " " + c.extra);
    auto r = raw(port, get("/files/big.zip", "Range: " + c.range + "\r\n" + c.extra));
    EXPECT_EQ(r.headers["etag"], etag);
    if (c.status == 206) {
      expectParts(r, c.parts, body);
    } else if (c.status == 200) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "application/zip");
      EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
    } else {
      EXPECT_EQ(r.status, 416);
      EXPECT_EQ(r.headers["content-range"], "bytes */" + size);
    }
  }

  // A file that holds the boundary of an answer it was sent in gets another one.
  std::string boundary =
      expectParts(raw(port, get("/files/big.zip", "Range: bytes=0-9,20-29\r\n")), {{0, 10}, {20, 30}}, body);
  ASSERT_FALSE(boundary.empty());
  std::string trap;
  while (trap.size() < 8192) trap += "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\n";
  writeFile(site + "/files/trap.zip", trap);
  auto r = raw(port, get("/files/trap.zip", "Range: bytes=0-4095,4096-8191\r\n"));
  EXPECT_EQ(r.headers["content-type"].find(boundary), std::string::npos);
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  auto second = update::byterangesBoundary(r.headers["content-type"]);
  ASSERT_TRUE(second) << r.headers["content-type"];
  EXPECT_EQ(occurrences(r.body, "--" + *second), 3u);

  // Each request is logged with its status and the ranges asked.
  EXPECT_NE(server.err().find("GET /files/big.zip 206 bytes=0-99,5000-5999,102300-\n"), std::string::npos)
      << server.err();
}

// A patch update from what pack published: the changed files' ranges go several to a request, each answered with
// its parts, and nothing is fetched whole.
TEST_F(Serve, APatchUpdateAsksForSeveralRangesARequest) {
  for (int i = 0; i < 40; ++i) writeFile(game + "/data/f" + std::to_string(i) + ".bin", noise(4096, 100 + i));
  ASSERT_EQ(runTool({"pack", game, "1.0", site}).status, 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_FALSE(update::Install(site + "/files/ravelmoor-1.0-macos-arm64.zip", home, "1.0"));
  for (int i = 0; i < 40; i += 2) writeFile(game + "/data/f" + std::to_string(i) + ".bin", noise(4096, 200 + i));
  ASSERT_EQ(runTool({"pack", game, "1.1", site}).status, 0);

  Background server({"serve", site});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  auto client = update::NewClient(base);
  update::Context ctx = update::Context().withTimeout(std::chrono::seconds(60));
  auto release = client.Latest(ctx, update::Platform());
  ASSERT_TRUE(release) << release.error().text();
  auto err = client.Patch(ctx, *release, home, {});
  ASSERT_FALSE(err) << err->text();
  err = update::InstallStaged(home, release->Version);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(update::Installed(home), "1.1");
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(readFile(home + "/game/Ravelmoor/data/f" + std::to_string(i) + ".bin") ==
                readFile(game + "/data/f" + std::to_string(i) + ".bin"))
        << i;

  int several = 0;
  std::string log = server.err();
  for (std::size_t at = 0; at < log.size();) {
    std::size_t eol = log.find('\n', at);
    std::string line = log.substr(at, eol - at);
    at = eol == std::string::npos ? log.size() : eol + 1;
    if (line.find(".zip ") == std::string::npos) continue;
    EXPECT_NE(line.find(".zip 206 bytes="), std::string::npos) << line;
    if (line.find(',') != std::string::npos) ++several;
  }
  EXPECT_GT(several, 0) << log;
}

// The rate holds a large body back (a second at 64 KiB/s is far below the bound however slow the machine), and a
// download that is still going does not hold up the stop.
TEST_F(Serve, RateThrottlesBodiesAndAStopEndsAThrottledDownload) {
  const std::string body = noise(4 * 1024 * 1024, 3);
  writeFile(site + "/files/big.zip", body);
  Background server({"serve", site, "--rate", "65536"});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());

  Slow download(portOf(base), get("/files/big.zip"));
  std::string got = download.readFor(std::chrono::seconds(1));
  auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  std::string part = got.substr(head + 4);
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), body.size() / 4);
  EXPECT_TRUE(part == body.substr(0, part.size()));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(10)), 0) << server.err();
}

// More slow clients of each kind than a fixed pool has workers (8 on a small machine): requests sent a header line at
// a time, and downloads at --rate that take a minute. Each holds a worker of its own, never the site.
TEST_F(Serve, SlowClientsDoNotStopTheSite) {
  const std::string body = noise(4 * 1024 * 1024, 4);
  writeFile(site + "/files/big.zip", body);
  Background server({"serve", site, "--rate", "65536"});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  int port = portOf(base);

  std::vector<int> trickled;
  std::vector<std::unique_ptr<Slow>> downloads;
  for (int i = 0; i < 12; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string begun = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(fd, begun.data(), begun.size(), 0);
    trickled.push_back(fd);
    downloads.push_back(std::make_unique<Slow>(port, get("/files/big.zip")));
  }
  for (auto& d : downloads) EXPECT_TRUE(d->readFor(std::chrono::milliseconds(300)).starts_with("HTTP/1.1 200 "));
  for (int fd : trickled) send(fd, "X-Slow: 1\r\n", 11, 0);

  auto r = raw(port, get("/api/version"), std::chrono::seconds(3));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, readFile(site + "/api/version"));
  for (int fd : trickled) close(fd);
}

// A request whose headers never end, a line every half second (each far inside any read timeout), is answered 408
// and closed once its deadline of 10 s has passed, instead of holding a worker for as long as the client likes.
TEST_F(Serve, HeadersHaveADeadline) {
  Background server({"serve", site});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  int fd = connectTo(portOf(base));
  ASSERT_GE(fd, 0);
  const std::string begun = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  send(fd, begun.data(), begun.size(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (send(fd, "X-Slow: 1\r\n", 11, 0) < 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      answer = readAll(fd, std::chrono::seconds(3));
      break;
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// Past a limit the answer comes as soon as the limit is crossed: the client's connection stays open and nothing
// more arrives, so an answer only after a read timeout (5 s) would miss the 3 s this waits.
TEST_F(Serve, AnOversizedRequestIsAnsweredAtOnce) {
  Background server({"serve", site});
  std::string base = start(server);
  ASSERT_FALSE(base.empty());
  int port = portOf(base);

  std::string manyLines;
  for (int i = 0; i < 40; ++i) manyLines += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  struct Case {
    std::string what;
    std::string sent;
    std::string status;
  };
  const std::vector<Case> cases = {
      {.what = "a header line over 8 KiB, unfinished",
       .sent = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a'),
       .status = "431"},
      {.what = "header lines over 32 KiB in all",
       .sent = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyLines,
       .status = "431"},
      {.what = "a request line over 8 KiB, unfinished", .sent = "GET /" + std::string(9000, 'a'), .status = "414"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    send(fd, c.sent.data(), c.sent.size(), 0);
    std::string answer = readAll(fd, std::chrono::seconds(3));
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
  }
  // And the site still answers.
  EXPECT_EQ(raw(port, get("/api/version")).status, 200);
}

TEST_F(Serve, StopsCleanlyOnInterruptAndTerminate) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Background server({"serve", site});
    std::string base = start(server);
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(raw(portOf(base), get("/api/version")).status, 200);
    server.signal(sig);
    EXPECT_EQ(server.wait(), 0) << server.err();
    // The port is free again.
    EXPECT_EQ(raw(portOf(base), get("/api/version")).status, 0);
  }
}

TEST_F(Serve, RefusesAMissingSiteABadPortAndAPortInUse) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busyPort = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"serve", tmp / "nowhere"}, 2, "site folder " + (tmp / "nowhere") + " does not exist"},
      {{"serve", site, "--port", "70000"}, 2, "--port wants a number from 0 to 65535, not \"70000\""},
      {{"serve", site, "--port", "http"}, 2, "--port wants a number"},
      {{"serve", site, "--port", "-1"}, 2, "--port wants a number"},
      {{"serve", site, "--listen", "0.0.0.0"}, 2, "unknown option \"--listen\""},
      {{"serve", site, "--rate", "0"}, 2, "--rate wants bytes per second, a number from 1 to 1000000000000, not \"0\""},
      {{"serve", site, "--rate", "1M"}, 2, "--rate wants bytes per second"},
      {{"serve", site, "--rate", "-5"}, 2, "--rate wants bytes per second"},
      {{"serve", site, "--port", busyPort}, 1, "cannot listen on 127.0.0.1:" + busyPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto ran = runTool(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  close(busy);
}

}  // namespace
