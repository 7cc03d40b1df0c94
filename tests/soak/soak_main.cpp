// scp_soak: drives a driver DLL the way a busy host does, for a bounded time, against the chaos
// simulator, and checks invariants rather than timings (see soak_host.h). After the first 100
// cycles, at every sample and at the end it lets the host go quiet (every handle closed) and reads
// the process's handles, private bytes and threads; their growth per 1000 cycles must be zero
// within noise. Exit status 0 when every invariant held and nothing grew.
//
// usage: scp_soak.exe [--seconds S] [--threads N] [--timeout MS] [--seed N] [--samples N] [--heap-diff]
// [--heap-checked]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/build_traits.h"
#include "tests/soak/chaos_feed.h"
#include "tests/soak/heap_diff.h"
#include "tests/soak/process_meters.h"
#include "tests/soak/soak_host.h"
#include "tests/wine/harness.h"

namespace {

// Growth per 1000 cycles that counts as a leak, judged from the second quiet sample on: the first
// interval holds Wine's one-time creations (an event per host thread on its first waiting socket
// call). Handles and threads come back exactly once the host is quiet, so half a handle per 1000
// cycles is already a leak. Heap blocks in use come back to within a few hundred bytes; 4 KB per
// 1000 cycles is one leaked request block every 150 cycles. Private bytes (PagefileUsage: the
// process's resident anonymous pages under Wine) move by megabytes as Wine and the C library keep
// or return freed pages, so they only catch a gross leak: 1 KB per cycle.
constexpr double kHandlesPer1000 = 0.5;
constexpr double kThreadsPer1000 = 0.5;
constexpr double kHeapPer1000 = 4 * 1024;
constexpr double kBytesPer1000 = 1024 * 1024;
constexpr double kHandlesNoise = 2;  // handles in all between the judged quiet points
// Heap bytes in all between the judged quiet points: the heap grows in steps of a few KB as
// containers reach a new size (one step of 5.7 KB seen, flat after), which over the few thousand
// cycles of a one-minute run alone would pass the limit per 1000 cycles.
constexpr double kHeapNoise = 8 * 1024;
constexpr std::uint64_t kBaselineCycles = 100;
constexpr std::size_t kHeapSnapshotBlocks = 400000;  // busy heap blocks a --heap-diff snapshot holds

struct Sample {
  std::uint64_t cycles;
  double seconds;
  soak::ProcessFigures figures;
};

struct Options {
  double seconds = 60;
  soak::SoakSettings settings;
  int samples = 4;  // samples between the baseline and the end
  bool heap_diff = false;
  // Wine's heap checking keeps freed blocks a while as if in use: the heap in use is then neither
  // metered nor judged (handles, threads and the invariants still are).
  bool heap_checked = false;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--heap-diff") {
      o->heap_diff = true;
      continue;
    }
    if (a == "--heap-checked") {
      o->heap_checked = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const double v = std::atof(argv[++i]);
    if (a == "--seconds" && v > 0) {
      o->seconds = v;
    } else if (a == "--threads" && v >= 1 && v <= 16) {
      o->settings.threads = static_cast<int>(v);
    } else if (a == "--timeout" && v >= 100) {
      o->settings.timeout_ms = static_cast<int>(v);
    } else if (a == "--seed" && v >= 0) {
      o->settings.seed = static_cast<std::uint32_t>(v);
    } else if (a == "--samples" && v >= 0) {
      o->samples = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return true;
}

double Now() {
  static const double t0 = soak::WallClock();
  return soak::WallClock() - t0;
}

// Every handle closed, every driver thread gone: the figures settle, then they are read.
soak::ProcessFigures Settled() {
  soak::ProcessFigures last = soak::ReadProcessFigures();
  int steady = 0;
  for (int i = 0; i < 100 && steady < 5; ++i) {
    Sleep(100);
    const soak::ProcessFigures now = soak::ReadProcessFigures();
    steady = now.threads == last.threads && now.handles == last.handles ? steady + 1 : 0;
    last = now;
  }
  return soak::ReadProcessFigures(true);
}

// With the host quiet: every handle of the table opens, one more is refused with 225, all close.
void CheckFullTable(harness::Driver& driver, soak::HandleRegistry& registry, soak::Violations& violations) {
  std::vector<int> handles;
  std::string why;
  for (int i = 0; i < traits::kHandleCount; ++i) {
    const int h = driver.open("TalvoPD(MPI)");
    if (!registry.Opened(h, &why)) {
      violations.Add("full table: " + why);
      break;
    }
    handles.push_back(h);
  }
  if (static_cast<int>(handles.size()) == traits::kHandleCount) {
    const int extra = driver.open("TalvoPD(MPI)");
    const int error = driver.get_errno();
    if (extra != -1 || error != 225) {
      violations.Add("full table: one open more returned " + std::to_string(extra) + " with errno " +
                     std::to_string(error) + ", not -1 with 225");
      if (extra >= 0) driver.close(extra);
    }
  }
  for (int h : handles) {
    registry.Closing(h);
    driver.close(h);
    registry.Closed(h);
  }
}

// A growth counts when it is past the limit per 1000 cycles; where a `noise` is given, only when it
// is also more than that in all: Wine opens a handle or two lazily, so a short run must not fail on
// one.
void Judge(const char* what, double growth, double limit, bool* ok, double total = 0, double noise = -1) {
  if (growth < limit || total <= noise) return;
  std::printf("  %s GROW: %+.2f per 1000 cycles, limit %.1f\n", what, growth, limit);
  *ok = false;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Options options;
  if (!ParseArgs(argc, argv, &options)) {
    std::printf(
        "usage: scp_soak.exe [--seconds S] [--threads N] [--timeout MS] [--seed N] [--samples N] "
        "[--heap-diff] [--heap-checked]\n");
    return 2;
  }
  const soak::SoakSettings& settings = options.settings;
  bool ok = true;

  // Window classes are registered once here: Wine fails parallel registrations now and then.
  harness::NoticeWindow::RegisterClassOnce();
  harness::MessageBoxCatcher boxes;

  std::string report;
  const bool meters = soak::CheckMeters(&report, !options.heap_checked);
  std::printf("meters:\n%s", report.c_str());
  if (!meters) return 1;

  soak::ChaosFeed feed(soak::TagOfFrame);
  std::string error;
  const std::vector<std::string> chaos = {"--port", "0", "--chaos", std::to_string(settings.seed),
                                          "--chaos-late", std::to_string(3 * settings.timeout_ms),
                                          "--chaos-after", std::to_string(settings.after_ms),
                                          // Every connect in a refusal fails: fewer and shorter ones
                                          // than the table's, or they outnumber every other fault.
                                          "--chaos-rates", "refuse=0.0005", "--chaos-refuse", "100"};
  if (!feed.Start(TALVO_GWSIM_PROGRAM, chaos, &error)) {
    std::printf("chaos simulator: %s\n", error.c_str());
    return 1;
  }
  harness::DeleteSinecTree();
  for (const char* device : {"TalvoPD(MPI)", "TalvoPD(PPI)"}) {
    harness::WriteSettings(device, {{"TCP_ADDR", "127.0.0.1"},
                                    {"TCP_TIMEOUT", std::to_string(settings.timeout_ms)},
                                    {"TCP_PORT", std::to_string(feed.port())},
                                    {"FastAck", device[8] == 'M' ? "1" : "0"}});
  }
  auto driver = std::make_unique<harness::Driver>();
  if (driver->module == nullptr) {
    std::printf("cannot load %s\n", TALVO_DLL_FILE);
    return 1;
  }
  std::printf(
      "soak of %s: %.0f s, %d host threads sharing %d handles, time-out %d ms, chaos seed %u, "
      "simulator on port %u\n",
      TALVO_DLL_FILE, options.seconds, settings.threads, traits::kHandleCount, settings.timeout_ms,
      settings.seed, feed.port());

  soak::Violations violations;
  soak::HandleRegistry registry;
  std::atomic<std::uint64_t> cycles{0};
  soak::Shared shared;
  shared.driver = driver.get();
  shared.feed = &feed;
  shared.settings = &settings;
  shared.violations = &violations;
  shared.registry = &registry;
  shared.cycles = &cycles;
  std::vector<std::unique_ptr<soak::HostThread>> hosts;
  for (int i = 0; i < settings.threads; ++i) {
    const int quota = traits::kHandleCount / settings.threads + (i < traits::kHandleCount % settings.threads);
    hosts.push_back(std::make_unique<soak::HostThread>(shared, i, quota));
  }
  std::vector<std::thread> threads;
  for (auto& h : hosts) threads.emplace_back([&h] { h->Run(); });

  soak::Figures total;
  std::vector<Sample> samples;
  samples.reserve(options.samples + 4);
  // Handle counts by type, of the first and the latest quiet point only: a map kept for every
  // point would be heap of the soak's own that grows with the run.
  std::map<std::string, long> first_types;
  std::map<std::string, long> latest_types;
  // --heap-diff: the heap blocks that came since the second quiet point, at every later one. The
  // room of both snapshots is taken before the first point, so it weighs on every point alike.
  std::vector<soak::HeapBlock> heap_at_second;
  std::vector<soak::HeapBlock> heap_now;
  if (options.heap_diff) {
    heap_at_second.reserve(kHeapSnapshotBlocks);
    heap_now.reserve(kHeapSnapshotBlocks);
  }
  auto quiesce = [&](bool resume) {
    for (auto& h : hosts) h->Pause();
    const double t0 = Now();
    for (auto& h : hosts) {
      while (!h->Paused() && Now() - t0 < 60) Sleep(20);
      if (!h->Paused()) {
        violations.Add("a host thread did not wind down within 60 s");
        return false;
      }
    }
    for (auto& h : hosts) total.Add(h->TakeFigures());
    feed.Forget(soak::WallClock());  // faults of requests an early close cut off
    // The full table first: opening every handle empties what closes during an exchange left behind.
    CheckFullTable(*driver, registry, violations);
    soak::ProcessFigures figures = Settled();
    (samples.empty() ? first_types : latest_types) = std::move(figures.handle_types);
    figures.handle_types.clear();
    samples.push_back({cycles.load(), Now(), std::move(figures)});
    const Sample& s = samples.back();
    std::printf(
        "quiet at %.0f s, cycle %llu: handles %ld, private bytes %lld, threads %ld, heap in use %lld, "
        "violations %llu\n",
        s.seconds, static_cast<unsigned long long>(s.cycles), s.figures.handles, s.figures.bytes,
        s.figures.threads, s.figures.heap_in_use, static_cast<unsigned long long>(violations.count()));
    if (options.heap_diff && samples.size() == 2) soak::SnapshotHeaps(&heap_at_second);
    if (options.heap_diff && samples.size() > 2) {
      soak::SnapshotHeaps(&heap_now);
      std::printf("%s", soak::DescribeNewBlocks(heap_at_second, heap_now, 6, 3).c_str());
    }
    if (resume) {
      for (auto& h : hosts) h->Resume();
    }
    return true;
  };

  const double sample_every = options.seconds / (options.samples + 1);
  bool wound_down = false;
  while (Now() < options.seconds) {
    Sleep(200);
    if (!feed.Alive()) {
      violations.Add("the chaos simulator ended");
      break;
    }
    const bool baseline_due = samples.empty() && cycles >= kBaselineCycles;
    const bool sample_due = !samples.empty() && Now() - samples.back().seconds >= sample_every &&
                            Now() + sample_every / 2 < options.seconds;
    if ((baseline_due || sample_due) && !quiesce(true)) {
      wound_down = true;
      break;
    }
  }
  if (!wound_down) quiesce(false);
  for (auto& h : hosts) h->Stop();
  for (std::thread& t : threads) t.join();
  for (auto& h : hosts) total.Add(h->TakeFigures());
  for (const harness::CaughtBox& box : boxes.Boxes())
    violations.Add("message box: " + box.caption + ": " + box.text);
  const std::map<std::string, std::uint64_t> injected = feed.Counts();
  feed.Stop();

  std::printf(
      "\ncycles %llu, requests %llu, blocks received %llu, closes %llu (%llu during an exchange, cutting "
      "off %llu requests)\n",
      static_cast<unsigned long long>(total.cycles), static_cast<unsigned long long>(total.requests),
      static_cast<unsigned long long>(total.answers), static_cast<unsigned long long>(total.closes),
      static_cast<unsigned long long>(total.early_closes),
      static_cast<unsigned long long>(total.in_flight_at_close));
  std::printf("faults injected (matched to a request's answers):\n");
  for (const auto& [name, n] : injected) {
    const auto matched = total.faults_matched.find(name);
    std::printf("  %-14s %8llu", name.c_str(), static_cast<unsigned long long>(n));
    if (matched != total.faults_matched.end())
      std::printf("  (%llu)", static_cast<unsigned long long>(matched->second));
    std::printf("\n");
  }
  std::printf(
      "aborts %llu: %llu for a fault logged on the request, %llu while the listener refused, %llu of "
      "requests a close cut off\n",
      static_cast<unsigned long long>(total.aborts), static_cast<unsigned long long>(total.aborts_for_faults),
      static_cast<unsigned long long>(total.aborts_for_refusals),
      static_cast<unsigned long long>(total.aborts - total.aborts_for_faults - total.aborts_for_refusals));
  std::printf("unasked frames delivered %llu, cut off by a close %llu\n",
              static_cast<unsigned long long>(total.unasked_delivered),
              static_cast<unsigned long long>(total.unasked_cut_off));
  std::printf("longest SCP_close %.0f ms (bound %d ms), hangs %llu, crashes 0\n", total.longest_close_ms,
              settings.timeout_ms + 1000, static_cast<unsigned long long>(total.hangs));

  std::printf("process figures with the host quiet:\n  %10s %8s %10s %14s %8s %14s\n", "cycles", "seconds",
              "handles", "private bytes", "threads", "heap in use");
  for (const Sample& s : samples) {
    std::printf("  %10llu %8.0f %10ld %14lld %8ld %14lld\n", static_cast<unsigned long long>(s.cycles),
                s.seconds, s.figures.handles, s.figures.bytes, s.figures.threads, s.figures.heap_in_use);
  }
  if (!samples.empty()) {
    for (const auto& [type, n] : latest_types) {
      const auto before = first_types.find(type);
      const long was = before == first_types.end() ? 0 : before->second;
      if (n != was) std::printf("  handles of type %s: %ld -> %ld\n", type.c_str(), was, n);
    }
  }
  auto growth = [](const Sample& a, const Sample& b, std::uint64_t cycles, const char* label) {
    const double per = 1000.0 / static_cast<double>(cycles);
    std::printf("growth per 1000 cycles %s:\n", label);
    std::printf("  handles %+.2f, private bytes %+.0f, threads %+.2f, heap in use %+.0f\n",
                (b.figures.handles - a.figures.handles) * per,
                static_cast<double>(b.figures.bytes - a.figures.bytes) * per,
                (b.figures.threads - a.figures.threads) * per,
                static_cast<double>(b.figures.heap_in_use - a.figures.heap_in_use) * per);
  };
  if (samples.size() >= 3 && samples.back().cycles > samples[1].cycles) {
    const Sample& first = samples.front();
    const Sample& second = samples[1];
    const Sample& last = samples.back();
    growth(first, last, last.cycles - first.cycles,
           ("from cycle " + std::to_string(first.cycles) + " to the end").c_str());
    growth(second, last, last.cycles - second.cycles,
           ("from cycle " + std::to_string(second.cycles) + " to the end (judged)").c_str());
    const double per = 1000.0 / static_cast<double>(last.cycles - second.cycles);
    Judge("handles", (last.figures.handles - second.figures.handles) * per, kHandlesPer1000, &ok,
          static_cast<double>(last.figures.handles - second.figures.handles), kHandlesNoise);
    Judge("threads", (last.figures.threads - second.figures.threads) * per, kThreadsPer1000, &ok);
    if (!options.heap_checked) {
      Judge("heap in use", static_cast<double>(last.figures.heap_in_use - second.figures.heap_in_use) * per,
            kHeapPer1000, &ok, static_cast<double>(last.figures.heap_in_use - second.figures.heap_in_use),
            kHeapNoise);
    }
    // Private bytes take in Wine's own allocations, which move by megabytes between two quiet points;
    // over a short run that noise swamps any figure per 1000 cycles, so only a long run (six quiet
    // points or more) is judged on them. The heap in use, judged always, is the driver's own memory.
    if (samples.size() >= 6) {
      Judge("private bytes", static_cast<double>(last.figures.bytes - second.figures.bytes) * per,
            kBytesPer1000, &ok);
    } else {
      std::printf("  private bytes not judged: %zu quiet points, a judgement takes 6 (a long run)\n",
                  samples.size());
    }
  } else {
    std::printf("too few cycles or samples for a growth figure\n");
    ok = false;
  }
  std::printf("violations %llu\n", static_cast<unsigned long long>(violations.count()));
  for (const std::string& v : violations.First()) std::printf("  %s\n", v.c_str());
  ok = ok && violations.count() == 0;
  driver.reset();
  harness::DeleteSinecTree();
  std::printf("%s\n", ok ? "SOAK PASSED" : "SOAK FAILED");
  return ok ? 0 : 1;
}
