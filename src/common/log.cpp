#include "common/log.hpp"

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "common/format.hpp"
#include "common/per_thread.hpp"
#include "common/unwind.hpp"

namespace tdr::log {

// ---------------------------------------------------------------------------
// Levels and fields

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::string Field::number_text(double v) { return fmt_shortest(v); }
std::string Field::number_text(float v) { return fmt_shortest(v); }

// ---------------------------------------------------------------------------
// Filter

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A level name or "off"; -1 when the text is neither.
int parse_level(std::string_view s) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i)
    if (iequals(s, kNames[i])) return i;
  return -1;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      std::string_view target;
      std::string_view level_text = item;
      size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        target = trim(item.substr(0, eq));
        level_text = trim(item.substr(eq + 1));
      }
      int level = parse_level(level_text);
      bool ok = level >= 0 && !(eq != std::string_view::npos && target.empty());
      if (ok) {
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.directives_.end()) same->level = level;
        else f.directives_.push_back(Directive{std::string(target), level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Two different targets of equal length cannot both be prefixes of one
  // target, so ordering by length alone makes the first match the most
  // specific one.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const Directive& d : f.directives_) f.min_level_ = std::min(f.min_level_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return static_cast<int>(level) >= d.level;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Dispatcher

namespace {

struct Dispatcher {
  std::shared_ptr<Sink> sink;  // fixed once installed
  mutable std::shared_mutex mu;
  Filter filter;  // guarded by mu
};

// Installed at most once and never freed: events may still arrive from other
// threads or static destructors while the process exits.
std::atomic<Dispatcher*> g_dispatcher{nullptr};
// The installed filter's min_level(), kOff until something can pass. Lets a
// disabled event stop after one load. Only written under the write lock.
std::atomic<int> g_min_level{Filter::kOff};
// Bumped whenever decisions may have changed; call sites compare against it.
// Zero before installation, which matches a call site's initial cache
// (generation 0, disabled).
std::atomic<std::uint64_t> g_generation{0};

// Guards against a sink that logs from inside write(): that event is dropped
// instead of recursing without bound.
thread_local bool t_in_sink = false;

struct SpanStackTag {};
std::vector<std::string>& span_stack() { return PerThread<std::vector<std::string>, SpanStackTag>::get(); }

void publish(Dispatcher& d) {
  // Caller holds d.mu for writing.
  g_min_level.store(d.filter.min_level(), std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

bool install(std::shared_ptr<Sink> sink, Filter filter) {
  if (!sink || g_dispatcher.load(std::memory_order_acquire) != nullptr) return false;
  auto* d = new Dispatcher;
  d->sink = std::move(sink);
  d->filter = std::move(filter);
  Dispatcher* expected = nullptr;
  if (!g_dispatcher.compare_exchange_strong(expected, d, std::memory_order_acq_rel)) {
    delete d;
    return false;
  }
  // A set_filter racing with us may already have replaced the filter; publish
  // whatever is current so the last writer's min_level wins.
  std::unique_lock lock(d->mu);
  publish(*d);
  return true;
}

bool installed() { return g_dispatcher.load(std::memory_order_acquire) != nullptr; }

void set_filter(Filter filter) {
  Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (!d) return;
  std::unique_lock lock(d->mu);
  d->filter = std::move(filter);
  publish(*d);
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_acquire)) return false;
  Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (!d) return false;
  std::shared_lock lock(d->mu);
  return d->filter.enabled(level, target);
}

TDR_CATCHES_FORCED_UNWIND void dispatch(Event e) {
  if (t_in_sink || !enabled(e.level, e.target)) return;
  Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (e.spans.empty()) e.spans = span_stack();
  // The filter lock is not held here: a sink may block (the Python bridge
  // waits for the interpreter lock) while another thread replaces the filter.
  t_in_sink = true;
  try {
    d->sink->write(e);
#if defined(__GLIBC__)
  } catch (abi::__forced_unwind&) {
    // The thread is being ended under us (pthread_exit, as the Python
    // runtime does to threads that try to attach while it shuts down): the
    // unwinding must go on, or the process aborts.
    t_in_sink = false;
    throw;
#endif
  } catch (...) {
    // A failing sink loses the event; the code that logged carries on.
  }
  t_in_sink = false;
}

bool CallSite::enabled() const {
  std::uint64_t gen = g_generation.load(std::memory_order_acquire);
  std::uint64_t cached = cache_.load(std::memory_order_relaxed);
  if ((cached >> 1) == gen) return (cached & 1) != 0;
  bool decision = log::enabled(level_, target_ ? target_ : "");
  // If the filter changed meanwhile the generation has moved on too, so this
  // entry is already stale and gets recomputed on the next call.
  cache_.store((gen << 1) | (decision ? 1u : 0u), std::memory_order_relaxed);
  return decision;
}

void emit_at(Level level, const char* target, const char* file, std::uint32_t line,
             std::string_view message, std::vector<Field> fields) {
  Event e;
  e.level = level;
  e.target = target ? target : "";
  e.message = std::string(message);
  e.fields = std::move(fields);
  e.file = file;
  e.line = line;
  dispatch(std::move(e));
}

// ---------------------------------------------------------------------------
// Spans

std::vector<std::string> current_spans() { return span_stack(); }

Span::Span(Level, std::string_view, std::string_view name, std::vector<Field>) {
  span_stack().emplace_back(name);
  pushed_ = true;
}

Span::~Span() {
  auto& stack = span_stack();
  if (pushed_ && !stack.empty()) stack.pop_back();
}

// ---------------------------------------------------------------------------
// Standard-error sink

namespace {

// RFC 3339 in UTC with microseconds: 2024-05-01T12:34:56.123456Z
void append_timestamp(std::string& out) {
  using namespace std::chrono;
  auto now = time_point_cast<microseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  out += buf;
}

// Keeps one event on one line and keeps terminal control sequences in
// logged values from reaching the terminal.
void append_text(std::string& out, std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";  // purple
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Info: return "\x1b[32m";   // green
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Error: return "\x1b[31m";  // red
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

class StderrSink final : public Sink {
 public:
  explicit StderrSink(bool color) : color_(color) {}

  void write(const Event& e) override {
    std::string line;
    line.reserve(128);
    append_timestamp(line);
    line += ' ';
    std::string_view name = level_name(e.level);
    if (color_) line += level_color(e.level);
    line.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
    line += name;
    if (color_) line += kReset;
    line += ' ';
    if (!e.spans.empty()) {
      for (const std::string& s : e.spans) {
        append_text(line, s);
        line += ':';
      }
      line += ' ';
    }
    if (color_) line += kDim;
    append_text(line, e.target);
    line += ':';
    if (color_) line += kReset;
    line += ' ';
    append_text(line, e.message);
    for (const Field& f : e.fields) {
      line += ' ';
      append_text(line, f.name);
      line += '=';
      append_text(line, f.value);
    }
    line += '\n';
    // One call per line: the stream's own lock keeps lines from different
    // threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  bool color_;
};

}  // namespace

std::shared_ptr<Sink> make_stderr_sink(bool color) { return std::make_shared<StderrSink>(color); }

}  // namespace tdr::log
