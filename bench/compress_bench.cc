// compress_bench: the compression of one frame, beside the least program's
// way of doing it (one call of Debian's bitshuffle library,
// bshuf_compress_lz4, into a reused buffer). It
// takes a few frames from the camera library (the simulator in the default
// build), then compresses them over and over with each way and prints, per
// frame, the wall time and the process CPU time, and each way's ratio to the
// single call. Each way's stream of every distinct frame is checked against
// the single call's bytes before its timed run, so no comparison is timed.
//
//   compress_bench                      # the usual ways, 200 frames each
//   compress_bench --ways library,own8  # a subset
//   compress_bench --ways own1,own2,own4,own8,own15  # scaling with threads
//   # instructions per frame:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='bshuf_compress_lz4'
//     --toggle-collect='bitshuffle::ParallelCompressor::Compress*'
//     compress_bench --ways own1 --frames 4 --check=false
//
// Ways: library (one call, one thread), ownN (ParallelCompressor with at
// most N threads; calls back to back use them all), own (its default limit,
// the service's way), portN and port (the same with the portable transposes,
// what a processor without AVX2 runs).
#include <sys/resource.h>

#include <charconv>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common.h"
#include "base/buffer_pool.h"
#include "base/cores.h"
#include "base/frame_thread.h"
#include "bitshuffle/reference/bshuf.h"
#include "bitshuffle/parallel_compressor.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

namespace {

constexpr size_t kFrameBytes = 2048 * 2048 * 2;
constexpr int kDistinctFrames = 4;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::vector<std::vector<std::byte>> CameraFrames() {
  _tagTUCAM_INIT init{};
  if (FLAT_TUCAM_Api_Init(&init) != 1 || init.uiCamCount == 0) bench::Fatal("no camera");
  _tagTUCAM_OPEN open{};
  if (FLAT_TUCAM_Dev_Open(&open) != 1) bench::Fatal("Dev_Open failed");
  HDTUCAM cam = open.hIdxTUCam;
  FLAT_TUCAM_Cap_SetTrigger(cam, {1, 0, 1, 0, 1});
  _tagTUCAM_FRAME frame{};
  frame.ucFormatGet = 0x10;
  frame.uiRsdSize = 1;
  if (FLAT_TUCAM_Buf_Alloc(cam, &frame) != 1 || FLAT_TUCAM_Cap_Start(cam, 1) != 1) {
    bench::Fatal("capture start failed");
  }
  std::vector<std::vector<std::byte>> frames;
  for (int i = 0; i < kDistinctFrames; ++i) {
    if (FLAT_TUCAM_Buf_WaitForFrame(cam, &frame) != 1) bench::Fatal("Buf_WaitForFrame failed");
    if (frame.uiImgSize != kFrameBytes) bench::Fatal("unexpected frame of {} bytes", frame.uiImgSize);
    const auto* p = reinterpret_cast<const std::byte*>(frame.pBuffer + frame.usOffset);
    frames.emplace_back(p, p + frame.uiImgSize);
  }
  FLAT_TUCAM_Cap_Stop(cam);
  FLAT_TUCAM_Buf_Release(cam);
  FLAT_TUCAM_Dev_Close(cam);
  FLAT_TUCAM_Api_Uninit();
  return frames;
}

// The compressor a way names, or none for the library's single call.
std::unique_ptr<bitshuffle::ParallelCompressor> CompressorFor(const std::string& way, unsigned& threads) {
  using bitshuffle::Kernel;
  threads = 1;
  if (way == "library") return nullptr;
  for (auto [prefix, kernel] : {std::pair{"own", Kernel::Auto}, std::pair{"port", Kernel::Portable}}) {
    const std::string_view p(prefix);
    if (!way.starts_with(p)) continue;
    const std::string_view rest = std::string_view(way).substr(p.size());
    threads = bitshuffle::ParallelCompressor::DefaultThreads();
    if (!rest.empty()) {
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), threads);
      if (ec != std::errc() || end != rest.data() + rest.size() || threads == 0) break;
    }
    return std::make_unique<bitshuffle::ParallelCompressor>(threads, kernel);
  }
  bench::Fatal("unknown way {}", way);
}

struct Figure {
  std::string way;
  unsigned threads = 1;
  double wallMs = 0;
  double cpuMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags({{"frames", "200"}, {"ways", "library,own1,own,port1,port"}, {"check", "true"},
                      {"json", "false"}});
  flags.Parse(argc, argv);
  const int64_t frames = flags.Int("frames");
  const bool check = flags.Bool("check");
  std::vector<std::string> ways;
  std::stringstream list(flags.Str("ways"));
  for (std::string w; std::getline(list, w, ',');) ways.push_back(w);

  // The calling thread stands where the service's frame task does, at the
  // compression workers' priority: a caller below them would be preempted by
  // the workers it wakes while it holds a chunk.
  (void)base::BecomeFrameThread("compress_bench");
  const auto inputs = CameraFrames();
  constexpr size_t kElements = kFrameBytes / 2;
  std::vector<std::vector<std::byte>> expected;
  std::vector<std::byte> packed(static_cast<size_t>(bshuf_compress_lz4_bound(kElements, 2, 0)));
  for (const auto& in : inputs) {
    if (!check) break;
    const int64_t n = bshuf_compress_lz4(in.data(), packed.data(), kElements, 2, 0);
    if (n < 0) bench::Fatal("bshuf_compress_lz4: {}", n);
    expected.emplace_back(packed.begin(), packed.begin() + n);
  }

  const unsigned cores = base::UsableCores();
  base::BufferPool pool(kFrameBytes + kFrameBytes / 10 + 4096, 4);
  std::vector<Figure> figures;
  size_t compressed = 0;
  for (const std::string& way : ways) {
    unsigned threads = 1;
    const std::unique_ptr<bitshuffle::ParallelCompressor> pc = CompressorFor(way, threads);
    // One frame's compression; the stream stays valid until the next call.
    base::Buffer out;
    auto compress = [&](const std::vector<std::byte>& in) -> std::span<const std::byte> {
      if (pc) {
        auto r = pc->Compress(in, 2, 0, pool.Allocator());
        if (!r) bench::Fatal("{}: {}", way, r.error().Message());
        out = std::move(*r);
        return out.span();
      }
      const int64_t n = bshuf_compress_lz4(in.data(), packed.data(), kElements, 2, 0);
      if (n < 0) bench::Fatal("bshuf_compress_lz4: {}", n);
      return std::span(packed).first(static_cast<size_t>(n));
    };
    for (size_t i = 0; check && i < inputs.size(); ++i) {
      if (!std::ranges::equal(compress(inputs[i]), expected[i])) {
        bench::Fatal("{}: stream differs from the library's", way);
      }
    }
    const double cpu0 = CpuSeconds();
    const double wall0 = bench::MonotonicSeconds();
    for (int64_t i = 0; i < frames; ++i) {
      compressed = compress(inputs[static_cast<size_t>(i) % inputs.size()]).size();
    }
    figures.push_back({way, threads,
                       1000 * (bench::MonotonicSeconds() - wall0) / static_cast<double>(frames),
                       1000 * (CpuSeconds() - cpu0) / static_cast<double>(frames)});
  }

  fmt::print("compression of one 8 MiB frame ({:.0f}% after compression), {} frames per way, {} cores\n",
             100.0 * static_cast<double>(compressed) / kFrameBytes, frames, cores);
  fmt::print("{:<10}{:>8}{:>10}{:>10}{:>12}{:>12}\n", "way", "threads", "wall ms", "CPU ms", "wall ratio",
             "CPU ratio");
  const Figure* base = nullptr;
  for (const auto& f : figures) {
    if (f.way == "library") base = &f;
  }
  for (const auto& f : figures) {
    auto ratio = [&](double a, double b) { return base ? fmt::format("{:.2f}x", a / b) : std::string("-"); };
    fmt::print("{:<10}{:>8}{:>10.2f}{:>10.2f}{:>12}{:>12}\n", f.way, f.threads, f.wallMs, f.cpuMs,
               ratio(f.wallMs, base ? base->wallMs : 1), ratio(f.cpuMs, base ? base->cpuMs : 1));
  }
  if (flags.Bool("json")) {  // one line for bench/run.py
    std::string listed;
    for (const auto& w : figures) {
      listed += fmt::format("{}{{\"way\": \"{}\", \"threads\": {}, \"wall_ms\": {:.4f}, \"cpu_ms\": {:.4f}}}",
                            listed.empty() ? "" : ", ", w.way, w.threads, w.wallMs, w.cpuMs);
    }
    fmt::print("{{\"cores\": {}, \"frames\": {}, \"ways\": [{}]}}\n", cores, frames, listed);
  }
  return 0;
}
