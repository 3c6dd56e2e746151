#pragma once
// Structured diagnostics: events with a level, a target naming the emitting
// module ("tdr_core::engine"), a message, named fields, the source location
// and the names of the spans they happened in. Any thread may emit.
//
// One process-wide dispatcher (a sink plus a replaceable filter) receives the
// events. Until one is installed every event is dropped cheaply.
//
//   TDR_EVENT(tdr::log::Level::Warn, "tdr_core::engine", "tick overran",
//             {"late_ms", late}, {"icons", n});
//   tdr::log::Span span(tdr::log::Level::Info, "tdr_core::engine", "animation",
//                       {{"icons", n}});

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tdr::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

const char* level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;  // text form of the value

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string_view n, T v) : name(n), value(number_text(v)) {}

 private:
  static std::string number_text(double v);
  static std::string number_text(float v);
  template <class T>
  static std::string number_text(T v) {
    if constexpr (std::is_floating_point_v<T>) return number_text(static_cast<double>(v));
    else return std::to_string(v);
  }
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  const char* file = nullptr;  // may be null when unknown
  std::uint32_t line = 0;      // 0 when unknown
  std::vector<std::string> spans;  // enclosing span names, outermost first
};

// Where events go once they pass the filter. write() runs on the emitting
// thread and must be safe to call from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& e) = 0;
};

// Ordered directives: "warn", "tdr_core=trace,tdr_platform_windows::com=off".
// A bare level applies to every target; target=level applies to targets that
// start with that text. The most specific (longest) matching target wins; an
// event that no directive matches does not pass. Directives that do not parse
// are skipped.
class Filter {
 public:
  static Filter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The lowest level any directive lets through, or nullopt-like sentinel
  // kOff when nothing can pass.
  int min_level() const { return min_level_; }
  static constexpr int kOff = 5;

  struct Directive {
    std::string target;  // empty: every target
    int level;           // 0..4, or kOff
  };
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted, most specific first
  int min_level_ = kOff;
};

// Installs sink + filter as the process-wide dispatcher. False, with nothing
// changed, when a dispatcher is already installed.
bool install(std::shared_ptr<Sink> sink, Filter filter);
bool installed();
// Replaces the installed dispatcher's filter (no-op when none is installed)
// and invalidates every call site's cached decision.
void set_filter(Filter filter);

// Whether an event at this level and target would reach the sink.
bool enabled(Level level, std::string_view target);

// Sends an event to the sink if it passes the filter. The span stack of the
// calling thread is attached here.
void dispatch(Event e);

// The span names of the calling thread, outermost first.
std::vector<std::string> current_spans();

// A named span: events emitted on this thread while it lives carry its name.
// Entering a span whose level passes the filter also emits nothing by itself;
// the name is always pushed so that nesting stays right if the filter changes.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool pushed_ = false;
};

// A per-call-site cache of the filter decision, refreshed whenever the filter
// changes. Lets disabled events cost one atomic load and a compare.
class CallSite {
 public:
  constexpr CallSite(Level level, const char* target) : level_(level), target_(target) {}
  bool enabled() const;

 private:
  Level level_;
  const char* target_;
  mutable std::atomic<std::uint64_t> cache_{0};  // generation << 1 | decision
};

// One text line per event on the process's standard error: time stamp,
// level, spans, target, message and fields; ANSI colours when `color`.
std::shared_ptr<Sink> make_stderr_sink(bool color);

void emit_at(Level level, const char* target, const char* file, std::uint32_t line,
             std::string_view message, std::vector<Field> fields);

}  // namespace tdr::log

#define TDR_EVENT(level, target, message, ...)                                      \
  do {                                                                              \
    static ::tdr::log::CallSite tdr_callsite_{(level), (target)};                   \
    if (tdr_callsite_.enabled())                                                    \
      ::tdr::log::emit_at((level), (target), __FILE__, __LINE__, (message),         \
                          std::vector<::tdr::log::Field>{__VA_ARGS__});             \
  } while (0)
