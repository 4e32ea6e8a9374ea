// The verified download, against a real loopback website and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/site.hpp"
#include "update/update.hpp"

using namespace std::chrono_literals;
using testsupport::RawServer;
using testsupport::Site;

namespace {

std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct call {
  std::int64_t done, total;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A site serving body at /files/game.zip and the release that describes it.
struct fixture {
  Site site;
  update::Client client = update::NewClient(site.base());
  testsupport::TempDir dir;
  std::string dest = dir / "download.zip";

  update::Release release(const std::string& body, std::int64_t size = -1) {
    return {"2.0", site.base() + "/files/game.zip", testsupport::sha256Hex(body),
            size < 0 ? static_cast<std::int64_t>(body.size()) : size};
  }
};

}  // namespace

TEST(Download, WritesHashesAndCountsEveryPieceInOnePass) {
  // A few megabytes, so the body goes round the reading side's buffers several times; the callback dawdles now
  // and then, so the reading side also has to wait for the writing side.
  const std::string body = randomBytes((3 << 20) + 5 * 32768 + 123);
  fixture f;
  f.site.file("/files/game.zip", body);
  std::vector<call> calls;
  std::vector<std::int64_t> onDisk;
  ::umask(022);
  auto err = f.client.Download({}, f.release(body), f.dest, [&](std::int64_t done, std::int64_t total) {
    calls.push_back({done, total});
    struct stat st;
    onDisk.push_back(::stat(f.dest.c_str(), &st) == 0 ? st.st_size : -1);
    if (calls.size() % 16 == 0) std::this_thread::sleep_for(2ms);
  });
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(testsupport::readFile(f.dest), body);
  EXPECT_EQ(testsupport::modeOf(f.dest), 0644);  // 0666 less the umask

  ASSERT_FALSE(calls.empty());
  std::int64_t prev = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_GT(calls[i].done, prev) << "call " << i;
    EXPECT_LE(calls[i].done - prev, 32768) << "call " << i;
    EXPECT_EQ(calls[i].total, static_cast<std::int64_t>(body.size())) << "call " << i;
    EXPECT_EQ(onDisk[i], calls[i].done) << "a piece is counted only after the file has it";
    prev = calls[i].done;
  }
  EXPECT_EQ(calls.back().done, static_cast<std::int64_t>(body.size()));
}

TEST(Download, TheCountFollowsTheBodyWhateverSizeTheManifestGave) {
  const std::string body = randomBytes(100000);
  fixture f;
  f.site.file("/files/game.zip", body);
  struct Case {
    std::int64_t size;
  } cases[] = {{0}, {50000}, {-1}, {1 << 30}};
  for (const Case& c : cases) {
    update::Release rel = f.release(body);
    rel.Size = c.size;
    std::vector<call> calls;
    auto err = f.client.Download({}, rel, f.dest, [&](std::int64_t d, std::int64_t t) { calls.push_back({d, t}); });
    ASSERT_FALSE(err.has_value()) << c.size << ": " << err->text();
    ASSERT_FALSE(calls.empty());
    for (const call& k : calls) EXPECT_EQ(k.total, c.size);
    EXPECT_EQ(calls.back().done, static_cast<std::int64_t>(body.size()));  // past total when Size is short
  }
  // Without a callback nothing else changes.
  ASSERT_FALSE(f.client.Download({}, f.release(body), f.dest, nullptr).has_value());
  EXPECT_EQ(testsupport::readFile(f.dest), body);
}

TEST(Download, AGzipCodedBodyIsHashedAndWrittenDecoded) {
  const std::string body = std::string(200000, 'z') + randomBytes(70000);
  fixture f;
  f.site.file("/files/game.zip", body, Site::Coding::gzip);
  std::int64_t last = 0;
  auto err = f.client.Download({}, f.release(body), f.dest, [&](std::int64_t done, std::int64_t) { last = done; });
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(testsupport::readFile(f.dest), body);
  EXPECT_EQ(last, static_cast<std::int64_t>(body.size()));
}

TEST(Download, ADigestThatDiffersInAnyByteIsCorrupt) {
  const std::string body = randomBytes(40000);
  const std::string sum = testsupport::sha256Hex(body);
  fixture f;
  f.site.file("/files/game.zip", body);
  struct Case {
    std::string want, shown;
  } cases[] = {
      {upper(sum), upper(sum).substr(0, 12)},  // letter case is not folded
      {"", ""},
      {"abc", "abc"},                  // shorter than 12: shown whole
      {sum + " ", sum.substr(0, 12)},  // not trimmed
      {std::string(64, '0'), "000000000000"},
  };
  for (const Case& c : cases) {
    update::Release rel = f.release(body);
    rel.SHA256 = c.want;
    auto err = f.client.Download({}, rel, f.dest, nullptr);
    ASSERT_TRUE(err.has_value()) << c.want;
    EXPECT_EQ(err->text(), "update: download is corrupt (checksum " + sum.substr(0, 12) + ", want " + c.shown + ")");
    EXPECT_EQ(testsupport::readFile(f.dest), body) << "the file stays as written";
  }
}

TEST(Download, AnEmptyBodyMakesNoCallbackAndMatchesOnlyTheEmptyDigest) {
  fixture f;
  f.site.file("/files/game.zip", "");
  int calls = 0;
  auto count = [&](std::int64_t, std::int64_t) { ++calls; };
  testsupport::writeFile(f.dest, "stale bytes of an abandoned run");
  ASSERT_FALSE(f.client.Download({}, f.release(""), f.dest, count).has_value());
  EXPECT_TRUE(testsupport::exists(f.dest));
  EXPECT_EQ(testsupport::readFile(f.dest), "");

  update::Release wrong = f.release("");
  wrong.SHA256 = std::string(64, 'f');
  auto err = f.client.Download({}, wrong, f.dest, count);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: download is corrupt (checksum e3b0c44298fc, want ffffffffffff)");
  EXPECT_EQ(calls, 0);
}

TEST(Download, AStatusOtherThan200LeavesTheDestinationUntouched) {
  fixture f;
  f.site.get("/files/gone.zip", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  struct Case {
    std::string path, want;
  } cases[] = {{"/files/missing.zip", "update: download: 404 Not Found"},
               {"/files/gone.zip", "update: download: 410 Gone"}};
  for (const Case& c : cases) {
    update::Release rel{"2.0", f.site.base() + c.path, std::string(64, 'a'), 10};
    testsupport::writeFile(f.dest, "the previous archive");
    auto err = f.client.Download({}, rel, f.dest, nullptr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), c.want);
    EXPECT_EQ(testsupport::readFile(f.dest), "the previous archive");

    std::string absent = f.dir / "never.zip";
    ASSERT_TRUE(f.client.Download({}, rel, absent, nullptr).has_value());
    EXPECT_FALSE(testsupport::exists(absent)) << "created only after a 200";
  }
}

TEST(Download, ADestinationThatCannotBeCreatedIsReported) {
  const std::string body = randomBytes(1000);
  fixture f;
  f.site.file("/files/game.zip", body);
  std::string dest = f.dir / "missing/download.zip";
  auto err = f.client.Download({}, f.release(body), dest, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: create " + dest + ": open " + dest + ": No such file or directory");
  EXPECT_FALSE(testsupport::exists(f.dir / "missing"));
}

TEST(Download, AFailedWriteEndsTheDownload) {
  if (!testsupport::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string body = randomBytes(100000);
  fixture f;
  f.site.file("/files/game.zip", body);
  int calls = 0;
  auto err = f.client.Download({}, f.release(body), "/dev/full", [&](std::int64_t, std::int64_t) { ++calls; });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: download: write /dev/full: No space left on device");
  EXPECT_EQ(calls, 0) << "a piece the file did not take is neither hashed nor counted";
}

TEST(Download, ABodyCutShortOfItsLengthFails) {
  const std::string part = randomBytes(1000);
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + part);
  fixture f;
  update::Release rel{"2.0", cut.base() + "/files/game.zip", testsupport::sha256Hex(part), 100000};
  std::int64_t last = 0;
  auto err = f.client.Download({}, rel, f.dest, [&](std::int64_t done, std::int64_t) { last = done; });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("update: download: ")) << err->text();
  EXPECT_EQ(testsupport::readFile(f.dest), part) << "partial, as far as it came";
  EXPECT_EQ(last, 1000);
}

TEST(Download, NoResponseIsReported) {
  auto silent = RawServer::silent();
  fixture f;
  update::Release rel{"2.0", silent->base() + "/files/game.zip", "", 0};
  auto err = f.client.Download(update::Context().withTimeout(300ms), rel, f.dest, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: download: context deadline exceeded");
  EXPECT_TRUE(err->is(update::DeadlineExceeded()));
  EXPECT_FALSE(testsupport::exists(f.dest));
}

TEST(Download, AMalformedUrlGivesTheRequestErrorUnwrapped) {
  fixture f;
  update::Release rel{"2.0", "no scheme/files/game.zip", "", 0};
  auto err = f.client.Download({}, rel, f.dest, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("parse \"no scheme/files/game.zip\": ")) << err->text();
  EXPECT_FALSE(testsupport::exists(f.dest));
}

TEST(Download, StoppingTheContextEndsTheCopy) {
  const std::string body = randomBytes(8 << 20);
  fixture f;
  f.site.file("/files/game.zip", body);
  std::stop_source stop;
  int calls = 0;
  auto err =
      f.client.Download(update::Context(stop.get_token()), f.release(body), f.dest, [&](std::int64_t, std::int64_t) {
        ++calls;
        stop.request_stop();
      });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: download: context canceled");
  EXPECT_TRUE(err->is(update::Canceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_LE(testsupport::readFile(f.dest).size(), 32768u);
}

TEST(Download, TheContextDeadlineBoundsASlowBody) {
  fixture f;
  f.site.get("/files/game.zip", [&f](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream", [&f](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      f.site.pause(100ms);
      return true;
    });
  });
  update::Release rel{"2.0", f.site.base() + "/files/game.zip", "", 1 << 20};
  std::int64_t last = 0;
  auto err = f.client.Download(update::Context().withTimeout(600ms), rel, f.dest,
                               [&](std::int64_t done, std::int64_t) { last = done; });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: download: context deadline exceeded");
  EXPECT_GT(last, 0);
  EXPECT_EQ(static_cast<std::int64_t>(testsupport::readFile(f.dest).size()), last);
}

// A site whose archive sends its headers and then the pieces of its body, each after the pause before it; after the
// last piece it falls silent, the connection open, until the site goes.
struct Trickle {
  std::chrono::milliseconds pause;
  std::string piece;
};
void trickle(fixture& f, size_t length, std::vector<Trickle> pieces) {
  f.site.get("/files/game.zip", [&f, length, pieces](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(length, "application/octet-stream", [&f, pieces](size_t, size_t, httplib::DataSink& sink) {
      for (const Trickle& t : pieces) {
        f.site.pause(t.pause);
        if (!t.piece.empty()) sink.write(t.piece.data(), t.piece.size());
      }
      f.site.pause(60s);
      return false;
    });
  });
}

TEST(Download, ABodyFromWhichNoByteComesWithinTheStallTimeFails) {
  update::ClientOptions opts;
  opts.stallTimeout = 500ms;
  struct Case {
    const char* name;
    std::vector<Trickle> pieces;
    std::string written;
  } cases[] = {
      {"silent after the headers", {}, ""},
      {"silent after a trickle", {{0ms, "ab"}, {200ms, "cd"}, {200ms, "ef"}}, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    trickle(f, 1000, c.pieces);
    update::Release rel{"2.0", f.site.base() + "/files/game.zip", "", 1000};
    // The deadline only keeps a failing run from hanging.
    auto err =
        update::NewClient(f.site.base(), opts).Download(update::Context().withTimeout(20s), rel, f.dest, nullptr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "update: download: no data from the website for 500 ms");
    EXPECT_EQ(testsupport::readFile(f.dest), c.written);
  }
}

TEST(Download, ASlowBodyGoesOnWhileEachByteComesWithinTheStallTime) {
  update::ClientOptions opts;
  opts.stallTimeout = 1s;
  fixture f;
  std::vector<Trickle> pieces;
  std::string body;
  for (int i = 0; i < 8; ++i) {
    pieces.push_back({300ms, std::string(1, static_cast<char>('a' + i))});
    body += pieces.back().piece;
  }
  trickle(f, body.size(), pieces);
  auto err = update::NewClient(f.site.base(), opts)
                 .Download(update::Context().withTimeout(20s), f.release(body), f.dest, nullptr);
  EXPECT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(testsupport::readFile(f.dest), body);
}

TEST(Download, AnArchiveWhosePathHoldsASpaceIsFetchedAsABrowserWould) {
  const std::string body = randomBytes(5000);
  fixture f;
  f.site.manifest(testsupport::manifestFor("1.1", body, "/files/Ravelmoor 1.1.zip"));
  f.site.file("/files/Ravelmoor 1.1.zip", body);
  auto rel = f.client.Latest({}, update::Platform());
  ASSERT_TRUE(rel.has_value()) << rel.error().text();
  auto err = f.client.Download({}, *rel, f.dest, nullptr);
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(testsupport::readFile(f.dest), body);
}

TEST(Download, FollowsRedirectsToTheArchive) {
  const std::string body = randomBytes(50000);
  fixture f;
  f.site.file("/cdn/game.zip", body);
  f.site.redirect("/files/game.zip", "/cdn/game.zip", 302);
  ASSERT_FALSE(f.client.Download({}, f.release(body), f.dest, nullptr).has_value());
  EXPECT_EQ(testsupport::readFile(f.dest), body);
}

TEST(Download, AnExceptionFromTheProgressCallbackReachesTheCallerPastTheTransport) {
  const std::string body = randomBytes(100000);
  fixture f;
  f.site.file("/files/game.zip", body);
  int calls = 0;
  EXPECT_THROW(f.client.Download({}, f.release(body), f.dest,
                                 [&](std::int64_t, std::int64_t) {
                                   ++calls;
                                   throw std::runtime_error("from the caller");
                                 }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The client is still whole afterwards.
  ASSERT_FALSE(f.client.Download({}, f.release(body), f.dest, nullptr).has_value());
  EXPECT_EQ(testsupport::readFile(f.dest), body);
}

// The link below delivers 1000 bytes of a 100000-byte body and then falls silent, the connection held open.
std::unique_ptr<RawServer> stalledAfterAPiece(const std::string& piece) {
  return std::make_unique<RawServer>("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + piece,
                                     RawServer::After::hold);
}

TEST(Download, ASlowLinkShowsItsBytesBeforeTheNextArrive) {
  const std::string piece = randomBytes(1000);
  auto stalled = stalledAfterAPiece(piece);
  fixture f;
  update::Release rel{"2.0", stalled->base() + "/files/game.zip", "", 100000};
  // The callback ends the download; the deadline only keeps a failing run from hanging.
  std::stop_source stop;
  std::vector<std::int64_t> seen;
  auto err = f.client.Download(update::Context(stop.get_token()).withTimeout(10s), rel, f.dest,
                               [&](std::int64_t done, std::int64_t) {
                                 seen.push_back(done);
                                 stop.request_stop();
                               });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "update: download: context canceled");
  EXPECT_EQ(seen, std::vector<std::int64_t>{1000});
  EXPECT_EQ(testsupport::readFile(f.dest), piece);
}

TEST(Download, AFailureOnTheWritingSideEndsTheDownloadWhileTheLinkIsSilent) {
  struct Case {
    const char* name;
    bool deviceFull;  // else the progress callback throws
  } cases[] = {{"the file refuses the piece", true}, {"the progress callback throws", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.deviceFull && !testsupport::exists("/dev/full")) continue;
    auto stalled = stalledAfterAPiece(randomBytes(1000));
    fixture f;
    update::Release rel{"2.0", stalled->base() + "/files/game.zip", "", 100000};
    // Nothing but the writing side's failure may end it: the watchdog's stop shows if it did not.
    std::stop_source watchdog;
    std::jthread timer([&](std::stop_token quit) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, quit, 20s, [&] { return quit.stop_requested(); });
      if (!quit.stop_requested()) watchdog.request_stop();
    });
    update::Context ctx(watchdog.get_token());
    if (c.deviceFull) {
      auto err = f.client.Download(ctx, rel, "/dev/full", nullptr);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), "update: download: write /dev/full: No space left on device");
    } else {
      EXPECT_THROW(f.client.Download(ctx, rel, f.dest,
                                     [](std::int64_t, std::int64_t) { throw std::runtime_error("from the caller"); }),
                   std::runtime_error);
    }
    EXPECT_FALSE(watchdog.stop_requested()) << "the download waited for the silent link";
  }
}
