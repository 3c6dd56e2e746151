/*
 * Exercises the process-wide logger from filter parsing to the text written on standard error.
 * Because the dispatcher accepts one install per process, a global test environment installs a
 * shared capturing sink before the first test and records what it saw around that moment; later
 * tests read that record. Tests that go through the dispatcher set a filter, emit, then drain the
 * shared sink, so they depend on each starting from a cleared sink and a known filter. The
 * standard-error tests bypass the dispatcher: they write events straight to a sink of their own
 * while descriptor 2 points at a temporary file, then parse the captured text back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
// The Windows runtime spells these descriptor calls with a leading underscore; the macros let
// StderrCapture use one set of names on both platforms.
#define tdr_dup _dup
#define tdr_dup2 _dup2
#define tdr_close _close
#define tdr_fileno _fileno
#else
#include <unistd.h>
#define tdr_dup dup
#define tdr_dup2 dup2
#define tdr_close close
#define tdr_fileno fileno
#endif

#include "common/log.hpp"

namespace {

using tdr::log::Event;
using tdr::log::Field;
using tdr::log::Filter;
using tdr::log::Level;
using tdr::log::Sink;
using tdr::log::Span;

// The dispatcher is process-wide and installs once, so the whole binary shares
// one capturing sink; each test clears it and sets its own filter.
class CaptureSink : public Sink {
 public:
  // Stores a copy of the event, so it stays readable after the emitting call has returned.
  // Emitting threads may call this concurrently, hence the lock.
  void write(const Event& e) override {
    // A sink that logs from inside write() must not recurse.
    if (e.target == "tdr_core::reenter")
      tdr::log::emit_at(Level::Error, "tdr_core::reenter", nullptr, 0, "nested", {});
    // Taken after the nested emit on purpose. The mutex is not recursive, so if the lock were
    // already held and the nested event did reach this sink, the thread would block on itself.
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  // Hands over everything captured so far and leaves the sink empty, so successive calls see
  // disjoint batches. Tests use this to count the events of one step.
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  void clear() { take(); }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Creates the sink on first use, so it does not depend on the order in which globals are
// initialised. The logger and the tests share ownership of the same object.
std::shared_ptr<CaptureSink>& capture() {
  static auto sink = std::make_shared<CaptureSink>();
  return sink;
}

// A call site that is evaluated once before anything is installed.
void early_probe() { TDR_EVENT(Level::Error, "tdr_core::early", "early"); }

// Line of the TDR_EVENT inside debug_probe, compared later with the line carried by the event.
std::uint32_t g_probe_line = 0;
// One fixed call site at Debug level that several tests fire repeatedly. The macro must stay on
// the line directly below the assignment, since the expected line number is computed as __LINE__ +
// 1.
void debug_probe(int i) {
  g_probe_line = __LINE__ + 1;
  TDR_EVENT(Level::Debug, "tdr_core::probe", "probe", {"i", i}, {"ok", true});
}

// What the environment observed around installation. Each default is the opposite of what the
// tests expect, so they fail if SetUp did not run.
struct BeforeInstall {
  bool installed = true;
  bool enabled = true;
  bool first_install = false;
  size_t early_events_after_install = 0;
} g_before;

// Does the one successful install of the process. The order matters: state is read first, then the
// early call site fires while nothing is installed, then the sink goes in, then the same call site
// fires again.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_before.installed = tdr::log::installed();
    g_before.enabled = tdr::log::enabled(Level::Error, "tdr_core");
    early_probe();  // caches "disabled" in its call site
    // The result is kept because only the first install reports success;
    // SecondInstallChangesNothing checks that a later one returns false.
    g_before.first_install = tdr::log::install(capture(), Filter::parse("trace"));
    // Installing alone, with no filter change since, must refresh the cache.
    early_probe();
    // Expected to be 1: the call before the install is lost and the one after it arrives. Draining
    // here also leaves the sink empty for the first test.
    g_before.early_events_after_install = capture()->take().size();
  }
};
// Registration happens while globals are initialised, before the test runner starts, and the
// framework then owns the environment object. The pointer exists just to give the call a place to
// run.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Base for tests that use the dispatcher. Filter and sink outlive a test, so each one starts again
// from "trace", which lets every level through, and from no captured events.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdr::log::set_filter(Filter::parse("trace"));
    capture()->clear();
  }
};

// ---------------------------------------------------------------------------

TEST(LogLevel, Names) {
  EXPECT_STREQ(tdr::log::level_name(Level::Trace), "TRACE");
  EXPECT_STREQ(tdr::log::level_name(Level::Debug), "DEBUG");
  EXPECT_STREQ(tdr::log::level_name(Level::Info), "INFO");
  EXPECT_STREQ(tdr::log::level_name(Level::Warn), "WARN");
  EXPECT_STREQ(tdr::log::level_name(Level::Error), "ERROR");
}

// One row of the filter table: whether an event of this level and target passes the parsed
// directives.
struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool pass;
};

TEST(FilterTest, Decisions) {
  // Each row parses its own filter without touching the installed one. For
  // "tdr_core=debug,tdr_core::engine=error" and a Warn event from tdr_core::engine, both targets
  // match by prefix, the longer one decides, and Warn is below error, so the event is rejected
  // even though debug would have let it pass.
  const FilterCase cases[] = {
      // A bare level covers every target, including an empty one.
      {"warn", Level::Warn, "tdr_core::engine", true},
      {"warn", Level::Error, "tdr_platform_windows::com", true},
      {"warn", Level::Info, "tdr_core::engine", false},
      {"warn", Level::Warn, "", true},
      // target=level applies by plain prefix.
      {"tdr_core=trace", Level::Trace, "tdr_core::engine", true},
      {"tdr_core=trace", Level::Trace, "tdr_core", true},
      {"tdr_core::engine=trace", Level::Trace, "tdr_core", false},
      // No matching directive: nothing passes, whatever the level.
      {"tdr_core=trace", Level::Error, "tdr_platform_windows::com", false},
      {"tdr_core=trace", Level::Error, "", false},
      // The longest matching target decides, regardless of order.
      {"warn,tdr_core=trace", Level::Trace, "tdr_core::engine", true},
      {"tdr_core=trace,warn", Level::Trace, "tdr_core::engine", true},
      {"warn,tdr_core=trace", Level::Info, "tdr_platform_windows::imaging", false},
      {"tdr_core=debug,tdr_core::engine=error", Level::Warn, "tdr_core::engine", false},
      {"tdr_core::engine=error,tdr_core=debug", Level::Warn, "tdr_core::engine", false},
      {"tdr_core::engine=error,tdr_core=debug", Level::Debug, "tdr_core::renderer", true},
      {"error,tdr_core=trace,tdr_core::engine=warn", Level::Info, "tdr_core::engine::tick", false},
      {"error,tdr_core=trace,tdr_core::engine=warn", Level::Info, "tdr_core::geometry", true},
      // off silences a subtree, or everything.
      {"trace,tdr_platform_windows::com=off", Level::Error, "tdr_platform_windows::com", false},
      {"trace,tdr_platform_windows::com=off", Level::Trace, "tdr_platform_windows::imaging", true},
      {"off", Level::Error, "tdr_core", false},
      {"off,tdr_core=error", Level::Error, "tdr_core::engine", true},
      // Level names are case-insensitive.
      {"WARN", Level::Warn, "a", true},
      {"Debug", Level::Debug, "a", true},
      {"tdr_core=TrAcE", Level::Trace, "tdr_core", true},
      {"trace,tdr_core=OFF", Level::Error, "tdr_core", false},
      // Whitespace around directives is ignored.
      {"  tdr_core = debug ,  error ", Level::Debug, "tdr_core::x", true},
      {"  tdr_core = debug ,  error ", Level::Warn, "other", false},
      // Directives that do not parse are skipped; the rest still apply.
      {"verbose", Level::Error, "a", false},
      {"verbose,error", Level::Error, "a", true},
      {"=trace,error", Level::Trace, "a", false},
      {"tdr_core=loud,warn", Level::Info, "tdr_core", false},
      {"tdr_core", Level::Error, "tdr_core", false},
      {"tdr_core=,warn", Level::Info, "tdr_core", false},
      {"a=b=trace,warn", Level::Trace, "a", false},
      {",,warn,,", Level::Warn, "a", true},
      {"", Level::Error, "a", false},
      {"   ", Level::Error, "a", false},
      // A later directive for the same target replaces the earlier one.
      {"error,trace", Level::Trace, "a", true},
      {"trace,error", Level::Warn, "a", false},
      {"tdr_core=trace,tdr_core=error", Level::Warn, "tdr_core", false},
      {"tdr_core=error,tdr_core=bogus", Level::Warn, "tdr_core", false},
  };
  for (const auto& c : cases) {
    Filter f = Filter::parse(c.directives);
    EXPECT_EQ(f.enabled(c.level, c.target), c.pass)
        << "directives \"" << c.directives << "\", " << tdr::log::level_name(c.level) << " \""
        << c.target << "\"";
  }
}

// The minimum is the most verbose level that some directive could let through, numbered from 0 for
// trace to 4 for error. With "tdr_core=debug,tdr_core::engine=info" it is 1, because debug is
// still reachable for part of the tree. When nothing can pass, it is kOff.
TEST(FilterTest, MinLevel) {
  const struct {
    const char* directives;
    int min;
  } cases[] = {
      {"", Filter::kOff},
      {"off", Filter::kOff},
      {"garbage,x=", Filter::kOff},
      {"tdr_core=off", Filter::kOff},
      {"warn", 3},
      {"warn,tdr_core=trace", 0},
      {"tdr_core=off,error", 4},
      {"error,trace", 0},
      {"trace,error", 4},  // the replaced directive no longer counts
      {"tdr_core=debug,tdr_core::engine=info", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Filter::parse(c.directives).min_level(), c.min) << "\"" << c.directives << "\"";
}

// ---------------------------------------------------------------------------

TEST(LogInstall, NothingPassesBeforeInstall) {
  EXPECT_FALSE(g_before.installed);
  EXPECT_FALSE(g_before.enabled);
  EXPECT_TRUE(g_before.first_install);
  EXPECT_TRUE(tdr::log::installed());
}

// The rejected install brings both a different sink and an "off" filter, so a partial takeover
// would show either as a missing message here or as an event in the other sink.
TEST(LogInstall, SecondInstallChangesNothing) {
  // This test does not use the LogTest fixture, so it sets the filter and clears the sink itself.
  // "info" is chosen so that one of the two events below passes and the other does not.
  tdr::log::set_filter(Filter::parse("info"));
  capture()->clear();
  auto other = std::make_shared<CaptureSink>();
  EXPECT_FALSE(tdr::log::install(other, Filter::parse("off")));

  // The original sink and filter stay in place.
  tdr::log::emit_at(Level::Info, "tdr_core::engine", nullptr, 0, "still here", {});
  tdr::log::emit_at(Level::Debug, "tdr_core::engine", nullptr, 0, "filtered", {});
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "still here");
  EXPECT_TRUE(other->take().empty());
}

// A call site remembers whether it is enabled. early_probe remembered "disabled" before the
// install, and the single event counted here shows that installing invalidated that answer.
TEST(LogInstall, CallSiteSeenBeforeInstallIsRefreshed) {
  EXPECT_EQ(g_before.early_events_after_install, 1u);
}

// Follows one event from the macro to the sink. Field values arrive as text, so the integer 7 is
// compared with "7" and the boolean with "true".
TEST_F(LogTest, EventCarriesWhatWasEmitted) {
  debug_probe(7);
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 1u);
  const Event& e = got[0];
  EXPECT_EQ(e.level, Level::Debug);
  EXPECT_EQ(e.target, "tdr_core::probe");
  EXPECT_EQ(e.message, "probe");
  ASSERT_EQ(e.fields.size(), 2u);
  EXPECT_EQ(e.fields[0].name, "i");
  EXPECT_EQ(e.fields[0].value, "7");
  EXPECT_EQ(e.fields[1].name, "ok");
  EXPECT_EQ(e.fields[1].value, "true");
  EXPECT_EQ(e.line, g_probe_line);
  ASSERT_NE(e.file, nullptr);
#ifndef _MSC_VER
  EXPECT_STREQ(e.file, "tests/cpp/test_log.cpp");  // relative to the source tree
#endif
  // No Span is open on this thread, so none may be attached.
  EXPECT_TRUE(e.spans.empty());
}

// Three views of the same decision are compared after every filter change: the uncached query, a
// hand-made CallSite, and the call site hidden in debug_probe's macro.
TEST_F(LogTest, SetFilterRefreshesCachedCallSites) {
  // The same call site flips back and forth; a stale cache shows up as a
  // wrong count at the step after a change.
  const struct {
    const char* filter;
    bool pass;
  } steps[] = {
      {"info", false},
      {"debug", true},
      {"tdr_core::probe=info,trace", false},
      {"tdr_core=debug", true},
      {"off", false},
      {"tdr_core::probe=trace,off", true},
      {"tdr_platform_windows=trace", false},
  };
  // Built once, outside the loop, so that it carries its cached answer from one filter into the
  // next.
  tdr::log::CallSite site(Level::Debug, "tdr_core::probe");
  for (const auto& s : steps) {
    tdr::log::set_filter(Filter::parse(s.filter));
    EXPECT_EQ(tdr::log::enabled(Level::Debug, "tdr_core::probe"), s.pass) << s.filter;
    for (int i = 0; i < 2; ++i) {  // the second call uses the cache
      EXPECT_EQ(site.enabled(), s.pass) << s.filter;
      debug_probe(i);
    }
    // debug_probe ran twice in this step, so a passing filter gives two events and a blocking one
    // gives none. Under "tdr_core::probe=info,trace" the longer target wins and Debug is blocked,
    // despite the bare trace.
    EXPECT_EQ(capture()->take().size(), s.pass ? 2u : 0u) << s.filter;
  }
}

// Covers the two ways in that do not use a macro's call site, emit_at and dispatch. Both must
// apply the filter themselves: Info from the renderer falls below warn, and Trace from the engine
// falls below debug.
TEST_F(LogTest, DispatchAppliesFilter) {
  tdr::log::set_filter(Filter::parse("warn,tdr_core::engine=debug"));
  tdr::log::emit_at(Level::Info, "tdr_core::renderer", nullptr, 0, "dropped", {});
  tdr::log::emit_at(Level::Warn, "tdr_core::renderer", nullptr, 0, "kept", {});
  Event e;
  e.level = Level::Debug;
  e.target = "tdr_core::engine";
  e.message = "direct";
  tdr::log::dispatch(e);
  e.level = Level::Trace;
  e.message = "direct dropped";
  tdr::log::dispatch(e);
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "kept");
  EXPECT_EQ(got[1].message, "direct");
}

// The sink emits a nested event to the same target while handling "outer". That nested event must
// be dropped, and "after" shows that the guard is released once the outer write has finished.
TEST_F(LogTest, SinkThatLogsDoesNotRecurse) {
  tdr::log::emit_at(Level::Error, "tdr_core::reenter", nullptr, 0, "outer", {});
  tdr::log::emit_at(Level::Error, "tdr_core::after", nullptr, 0, "after", {});
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "outer");
  EXPECT_EQ(got[1].message, "after");
}

// ---------------------------------------------------------------------------

std::vector<std::string> names(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// Emits one event at each point of the nesting, so the five captured events show the span list
// growing when a Span is constructed and shrinking when it is destroyed. Events at target "t" pass
// because the fixture's filter is "trace".
TEST_F(LogTest, SpansNestPerScope) {
  tdr::log::emit_at(Level::Info, "t", nullptr, 0, "outside", {});
  {
    Span a(Level::Info, "tdr_core::engine", "animation", {{"icons", 3}});
    tdr::log::emit_at(Level::Info, "t", nullptr, 0, "in A", {});
    {
      Span b(Level::Debug, "tdr_core::engine", "tick");
      EXPECT_EQ(tdr::log::current_spans(), names({"animation", "tick"}));
      tdr::log::emit_at(Level::Info, "t", nullptr, 0, "in B", {});
    }
    EXPECT_EQ(tdr::log::current_spans(), names({"animation"}));
    tdr::log::emit_at(Level::Info, "t", nullptr, 0, "back in A", {});
  }
  EXPECT_TRUE(tdr::log::current_spans().empty());
  tdr::log::emit_at(Level::Info, "t", nullptr, 0, "outside again", {});

  auto got = capture()->take();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].spans.empty());
  EXPECT_EQ(got[1].spans, names({"animation"}));
  EXPECT_EQ(got[2].spans, names({"animation", "tick"}));
  EXPECT_EQ(got[3].spans, names({"animation"}));
  EXPECT_TRUE(got[4].spans.empty());
}

// A span filtered out by its level still names the context of events inside it. The outer span
// opens under "error", which rejects Trace, yet its name must appear once the filter is relaxed.
TEST_F(LogTest, SpanNamesPushedEvenWhenFilteredOut) {
  tdr::log::set_filter(Filter::parse("error"));
  Span outer(Level::Trace, "tdr_core::engine", "animation");
  tdr::log::set_filter(Filter::parse("trace"));
  // Opened after the filter change, so one span was created under each filter and the result must
  // hold both names in order.
  Span inner(Level::Trace, "tdr_core::engine", "tick");
  tdr::log::emit_at(Level::Info, "t", nullptr, 0, "m", {});
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].spans, names({"animation", "tick"}));
}

// An event that arrives with spans already set keeps them. The span open on this thread must
// neither replace "forwarded" nor be added to it.
TEST_F(LogTest, EventWithOwnSpansKeepsThem) {
  Span s(Level::Info, "t", "thread_span");
  Event e;
  e.level = Level::Info;
  e.target = "t";
  e.spans = names({"forwarded"});
  tdr::log::dispatch(e);
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].spans, names({"forwarded"}));
}

// Each thread has its own span stack. The new thread must start empty although "main" is open
// here, and its own span must not leak back.
TEST_F(LogTest, SpansAreThreadLocal) {
  Span here(Level::Info, "t", "main");
  std::vector<std::string> seen_by_other;
  // Joining at once makes it valid to read seen_by_other below without a lock, and ends the
  // "other" span before this thread checks its own stack.
  std::thread([&] {
    seen_by_other = tdr::log::current_spans();
    Span there(Level::Info, "t", "other");
    tdr::log::emit_at(Level::Info, "t", nullptr, 0, "m", {});
  }).join();
  EXPECT_TRUE(seen_by_other.empty());
  EXPECT_EQ(tdr::log::current_spans(), names({"main"}));
  auto got = capture()->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].spans, names({"other"}));
}

// ---------------------------------------------------------------------------

TEST(LogField, TextForms) {
  // A Field turns its value into text when it is built. Floating-point values use the fewest
  // digits that identify them in their own type, without an exponent: 2.0 gives "2", and 0.1 + 0.2
  // needs all seventeen digits. The integer limits check that neither sign nor range is lost, and
  // a null C string becomes empty text.
  const std::pair<Field, const char*> cases[] = {
      {Field("n", 42), "42"},
      {Field("n", -7L), "-7"},
      {Field("n", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Field("n", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Field("n", std::uint8_t{7}), "7"},  // a number, not a character
      {Field("b", true), "true"},
      {Field("b", false), "false"},
      {Field("d", 0.1), "0.1"},
      {Field("d", 2.0), "2"},
      {Field("d", -0.0), "-0"},
      {Field("d", 1e21), "1000000000000000000000"},
      {Field("d", 0.1 + 0.2), "0.30000000000000004"},
      {Field("f", 0.1f), "0.1"},  // not the widened double's digits
      {Field("f", 1.2f), "1.2"},
      {Field("ld", 2.5L), "2.5"},
      {Field("d", std::nan("")), "NaN"},
      {Field("d", -std::numeric_limits<double>::infinity()), "-inf"},
      {Field("s", "text"), "text"},
      {Field("s", static_cast<const char*>(nullptr)), ""},
      {Field("s", std::string("owned")), "owned"},
      {Field("s", std::string_view("view")), "view"},
  };
  for (const auto& [field, text] : cases) EXPECT_EQ(field.value, text) << field.name;
}

// ---------------------------------------------------------------------------

// Emitters log to a target every filter below lets through, while another
// thread keeps swapping filters: each event must arrive exactly once, in
// order per thread, with its own thread's span.
TEST_F(LogTest, ConcurrentEmitWhileFilterChanges) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // All four accept Info at tdr_core::stress, so no stress event may be lost whichever is active.
  // The noise events at Debug pass under the last filter alone, which keeps their call site's
  // cached answer changing.
  const char* filters[] = {
      "tdr_core::stress=info",
      "off,tdr_core::stress=trace",
      "tdr_core=debug,tdr_core::noise=off",
      "info,tdr_core::noise=trace",
  };

  // Holds the emitters back until at least one swap has happened, so they do not run to completion
  // before the filter thread gets going.
  std::atomic<bool> started{false};
  std::atomic<int> finished{0};
  std::thread changer([&] {
    // Swaps filters until every emitter has reported in, so changes overlap the whole emitting
    // phase.
    for (size_t i = 0; finished.load() < kThreads; ++i) {
      tdr::log::set_filter(Filter::parse(filters[i % 4]));
      started.store(true);
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      while (!started.load()) std::this_thread::yield();
      // The name is unique per thread, which lets the check below detect an event carrying another
      // thread's span.
      Span span(Level::Info, "tdr_core::stress", "worker" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) {
        TDR_EVENT(Level::Info, "tdr_core::stress", "tick", {"thread", t}, {"seq", i});
        TDR_EVENT(Level::Debug, "tdr_core::noise", "noise");
      }
      finished.fetch_add(1);
    });
  }
  for (auto& th : emitters) th.join();
  changer.join();

  std::vector<std::vector<int>> seqs(kThreads);
  for (const Event& e : capture()->take()) {
    // How many noise events got through depends on timing, so they are skipped rather than
    // counted.
    if (e.target != "tdr_core::stress") continue;
    ASSERT_EQ(e.fields.size(), 2u);
    int t = std::stoi(e.fields[0].value);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(e.spans, std::vector<std::string>{"worker" + std::to_string(t)});
    seqs[t].push_back(std::stoi(e.fields[1].value));
  }
  // Events from different threads may interleave freely in the sink, but within a thread the
  // sequence must be 0 to 1999. The size check catches losses and duplicates, the element check
  // catches reordering.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seqs[t].size(), static_cast<size_t>(kPerThread)) << "thread " << t;
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seqs[t][i], i) << "thread " << t;
  }
}

// ---------------------------------------------------------------------------
// Standard-error sink, written to directly (the installed sink is the capture).

// Points file descriptor 2 at a temporary file for the object's lifetime.
class StderrCapture {
 public:
  // Flushes first so that text already buffered for the real standard error does not land in the
  // file. The duplicate of descriptor 2 is what restore later puts back.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = tdr_dup(2);
    tdr_dup2(tdr_fileno(file_), 2);
  }
  // Restores before closing, so descriptor 2 is back in place even when a failed assertion leaves
  // the test before finish was called.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }

  // Ends the redirection and returns everything written during it. Restoring comes first because
  // it flushes stderr into the file; reading earlier could miss buffered text.
  std::string finish() {
    restore();
    std::string out;
    // Descriptor 2 and the file's own descriptor share one offset, which the writes have moved to
    // the end, so reading must go back to the start.
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Runs from both finish and the destructor. A negative saved_ marks the work as done, so the
  // second call does nothing and the descriptor is not closed twice.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    tdr_dup2(saved_, 2);
    tdr_close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// An event with every optional part filled in. kSampleRest spells out how the sink prints it, so
// the two must be changed together.
Event sample_event(Level level) {
  Event e;
  e.level = level;
  e.target = "tdr_core::engine";
  e.message = "tick overran";
  e.fields = {Field("late_ms", 3.5), Field("icons", 12)};
  e.spans = names({"animation", "tick"});
  e.file = "src/core/engine.cpp";
  e.line = 10;
  return e;
}

// Removes colour sequences, which start with ESC and "[" and end at the next "m". A sequence with
// no closing "m" is kept as it is.
std::string strip_ansi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t m = s.find('m', i);
      if (m != std::string::npos) {
        // Lands on the "m"; the loop's own increment then moves past it.
        i = m;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The lines of `out`, which must end with a newline.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << out.substr(pos);
      break;
    }
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

struct Stamped {
  std::chrono::system_clock::time_point time;
  std::string rest;  // what follows the stamp and its separating space
};

// Checks the leading "2024-05-01T12:34:56.123456Z " and reads it as UTC.
std::optional<Stamped> split_stamp(const std::string& line) {
  // A "d" stands for any digit; every other character must match exactly. The length, 28 with the
  // trailing space, is also where the rest of the line begins.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  using namespace std::chrono;
  // Cannot meet a non-digit, because the loop above has already checked every position read here.
  // The offsets follow kShape: the month is at 5, the hour at 11 and the microseconds at 20.
  auto num = [&](size_t at, size_t len) { return std::stoi(line.substr(at, len)); };
  sys_days date = year{num(0, 4)} / month{static_cast<unsigned>(num(5, 2))} / day{static_cast<unsigned>(num(8, 2))};
  auto t = date + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} + microseconds{num(20, 6)};
  return Stamped{t, line.substr(kShape.size())};
}

constexpr const char* kSampleRest = "animation:tick: tdr_core::engine: tick overran late_ms=3.5 icons=12";

TEST(StderrSinkTest, PlainLine) {
#ifndef _WIN32
  // A local-time stamp would be five hours off and fail the check below.
  const char* old_tz = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  std::string saved_tz = old_tz ? old_tz : "";
  // In this notation the sign is reversed: "-5" means five hours ahead of UTC.
  setenv("TZ", "<+05>-5", 1);
  tzset();
#endif
  auto sink = tdr::log::make_stderr_sink(false);
  StderrCapture cap;
  auto before = std::chrono::system_clock::now();
  sink->write(sample_event(Level::Warn));
  auto after = std::chrono::system_clock::now();
  std::string out = cap.finish();
#ifndef _WIN32
  // The zone is put back before the first assertion, since a failing ASSERT returns at once and
  // would leave later tests in the wrong zone.
  if (old_tz) setenv("TZ", saved_tz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
#endif

  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  auto stamped = split_stamp(lines[0]);
  ASSERT_TRUE(stamped) << lines[0];
  EXPECT_EQ(stamped->rest, std::string(" WARN ") + kSampleRest);
  // The stamp has microsecond precision while the clock may be finer. If the write started at
  // .1234567, a correct stamp of .123456 would look too early without rounding the lower bound
  // down.
  EXPECT_GE(stamped->time, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(stamped->time, after);
}

// Level names are right-aligned to five characters. With no spans and no fields, the line is just
// level, target and message, with no leftover separators.
TEST(StderrSinkTest, LevelsAndOptionalParts) {
  auto sink = tdr::log::make_stderr_sink(false);
  const struct {
    Level level;
    const char* padded;
  } levels[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
                {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  StderrCapture cap;
  for (const auto& l : levels) {
    Event e;  // no spans, no fields
    e.level = l.level;
    e.target = "tdr_core";
    e.message = "m";
    sink->write(e);
  }
  std::string out = cap.finish();
  // A sink made without colour must not write a single escape character.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), std::size(levels));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto stamped = split_stamp(lines[i]);
    ASSERT_TRUE(stamped) << lines[i];
    EXPECT_EQ(stamped->rest, std::string(levels[i].padded) + " tdr_core: m");
  }
}

// Control characters in both the message and a field value are written as visible escapes. A raw
// newline would split the event into two lines, and a raw ESC would reach the terminal as a colour
// command.
TEST(StderrSinkTest, ControlCharactersStayOnOneLine) {
  auto sink = tdr::log::make_stderr_sink(false);
  Event e;
  e.level = Level::Info;
  e.target = "t";
  e.message = "two\nlines\r";
  e.fields = {Field("v", "\x1b[31mred")};
  StderrCapture cap;
  sink->write(e);
  auto lines = lines_of(cap.finish());
  ASSERT_EQ(lines.size(), 1u);
  auto stamped = split_stamp(lines[0]);
  ASSERT_TRUE(stamped) << lines[0];
  EXPECT_EQ(stamped->rest, " INFO t: two\\nlines\\r v=\\u{1b}[31mred");
}

TEST(StderrSinkTest, ColouredLine) {
  auto sink = tdr::log::make_stderr_sink(true);
  const struct {
    Level level;
    const char* colour;
  } levels[] = {{Level::Trace, "\x1b[35m"}, {Level::Debug, "\x1b[34m"}, {Level::Info, "\x1b[32m"},
                {Level::Warn, "\x1b[33m"}, {Level::Error, "\x1b[31m"}};
  for (const auto& l : levels) {
    // A fresh capture per level, so each output holds exactly one line.
    StderrCapture cap;
    sink->write(sample_event(l.level));
    std::string out = cap.finish();
    std::string name = tdr::log::level_name(l.level);
    size_t colour_at = out.find(l.colour);
    ASSERT_NE(colour_at, std::string::npos) << name;
    // After the colour sequence the first character that is not a space must begin the level name,
    // so the padding may sit inside the coloured part.
    EXPECT_EQ(out.find_first_not_of(' ', colour_at + std::strlen(l.colour)), out.find(name)) << name;
    EXPECT_NE(out.find("\x1b[2mtdr_core::engine"), std::string::npos) << name;
    // Without the escapes it is the plain line.
    auto lines = lines_of(strip_ansi(out));
    ASSERT_EQ(lines.size(), 1u);
    auto stamped = split_stamp(lines[0]);
    ASSERT_TRUE(stamped) << lines[0];
    // Level names have at most five letters, so the subtraction cannot wrap; INFO gets one space
    // and ERROR none.
    std::string padded = std::string(5 - name.size(), ' ') + name;
    EXPECT_EQ(stamped->rest, padded + " " + kSampleRest);
  }
}

// Several threads share one sink, and every captured line must belong to a single event from start
// to end. Colour is on, so a line has several pieces that could be torn apart.
TEST(StderrSinkTest, LinesFromThreadsStayWhole) {
  auto sink = tdr::log::make_stderr_sink(true);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Event e = sample_event(Level::Info);
      // Each thread repeats its own letter 200 times, so text mixed in from another thread breaks
      // the run.
      e.message = std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        e.fields = {Field("thread", t), Field("i", i)};
        sink->write(e);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::vector<int>> seen(kThreads);
  for (const std::string& line : lines_of(strip_ansi(cap.finish()))) {
    auto stamped = split_stamp(line);
    ASSERT_TRUE(stamped) << line;
    const std::string& rest = stamped->rest;
    const std::string head = " INFO animation:tick: tdr_core::engine: ";
    ASSERT_EQ(rest.substr(0, head.size()), head) << line;
    ASSERT_GT(rest.size(), head.size() + 200) << line;
    char c = rest[head.size()];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << line;
    // The letter identifies the writer: "c" is thread 2, so the line must end in " thread=2 i="
    // and a number.
    int t = c - 'a';
    ASSERT_EQ(rest.substr(head.size(), 200), std::string(200, c)) << line;
    const std::string tail_head = " thread=" + std::to_string(t) + " i=";
    std::string tail = rest.substr(head.size() + 200);
    ASSERT_EQ(tail.substr(0, tail_head.size()), tail_head) << line;
    seen[t].push_back(std::stoi(tail.substr(tail_head.size())));
  }
  // Lines of one thread must also keep their order: 300 of them, numbered from 0 without gaps.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLines)) << "thread " << t;
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t][i], i) << "thread " << t;
  }
}

}  // namespace
