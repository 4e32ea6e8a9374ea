// Latest on a release manifest of nearly 1 MiB in which almost everything is a member the client skips: release
// notes, a changelog, mirrors and the build entries of other platforms, the wanted entry last. The manifest comes
// from a loopback server that answers every request with one canned response, so the figures are the client's own
// (request, transfer, decoding, parsing), sent as it is and gzip-coded as a website would send it.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "loopback.hpp"
#include "update/update.hpp"

namespace {

constexpr size_t target = (1 << 20) - 4096;  // the client reads at most 1 MiB

std::string makeManifest() {
  std::mt19937 rng(7);
  auto word = [&] {
    static const char* words[] = {"ember",       "sky",        "ravel",          "moor",     "ridge",
                                  "lantern",     "tide",       "forge",          "quill",    "spire",
                                  "\\u00e9clat", "r\\u00fcck", "\\\"quoted\\\"", "path\\/to"};
    return std::string(words[rng() % (sizeof words / sizeof *words)]);
  };
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  };
  std::string m = "{\n  \"notes\": \"" + sentence(400) + "\",\n  \"changelog\": [";
  int release = 0;
  // Changelog entries until most of the budget is used; the builds follow.
  while (m.size() < target - 120000) {
    if (release) m += ",";
    m += "\n    {\"version\": \"1." + std::to_string(release) + "\", \"date\": \"2025-01-" +
         std::to_string(1 + release % 28) + "\", \"downloads\": " + std::to_string(rng() % 1000000) +
         ", \"score\": " + std::to_string(rng() % 1000) + ".25, \"hotfix\": " + (rng() % 2 ? "true" : "false") +
         ", \"items\": [";
    for (int i = 0; i < 6; ++i) {
      if (i) m += ", ";
      m += '"';
      m += sentence(6 + rng() % 10);
      m += '"';
    }
    m += "], \"meta\": {\"tags\": [1, 2, 3, null], \"nested\": {\"a\": {\"b\": [[], {}]}}}}";
    ++release;
  }
  m += "\n  ],\n  \"mirrors\": {\"eu\": \"https://eu.example\", \"us\": \"https://us.example\"},\n  \"builds\": {";
  int platform = 0;
  const std::string sha(64, 'a');
  while (m.size() < target - 400) {
    m += "\n    \"other-" + std::to_string(platform++) +
         "\": {\"url\": \"/files/ravelmoor-1.42-other.zip\", \"sha256\": \"" + sha +
         "\", \"size\": " + std::to_string(rng()) + ", \"notes\": \"" + sentence(8) + "\"},";
  }
  m += "\n    \"macos-arm64\": {\"url\": \"/files/ravelmoor-1.42-macos-arm64.zip\", \"sha256\": \"" + sha +
       "\", \"size\": 123456789}\n  },\n  \"version\": \"1.42\"\n}\n";
  if (m.size() > (1 << 20)) throw std::runtime_error("manifest over 1 MiB");
  return m;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Answers every request on every connection with the same response, keeping connections open.
class CannedServer {
 public:
  explicit CannedServer(std::string response) {
    int listener = bench::listenLoopback(port_);
    if (listener < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    std::thread([listener, r = std::move(response)] {
      bench::acceptForever(listener, [&r](int fd, const std::string&) { return bench::sendAll(fd, r); });
    }).detach();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
};

std::string response(const std::string& body, bool gzipped) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
         (gzipped ? "Content-Encoding: gzip\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

const std::string& manifest() {
  static const std::string m = makeManifest();
  return m;
}

void BM_Latest(benchmark::State& state) {
  const bool gzipped = state.range(0) != 0;
  static CannedServer plain(response(manifest(), false));
  static CannedServer coded(response(gzip(manifest()), true));
  const int port = gzipped ? coded.port() : plain.port();
  update::Client client = update::NewClient("http://127.0.0.1:" + std::to_string(port));
  for (auto _ : state) {
    auto latest = client.Latest(update::Context(), update::Platform());
    if (!latest || latest->Version != "1.42" || latest->Size != 123456789) {
      state.SkipWithError(latest ? "wrong release" : latest.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(latest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * manifest().size()));
  state.counters["manifest_bytes"] = static_cast<double>(manifest().size());
  if (gzipped) state.counters["wire_bytes"] = static_cast<double>(gzip(manifest()).size());
}
BENCHMARK(BM_Latest)->ArgName("gzip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
