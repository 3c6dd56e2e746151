#pragma once
// The log dispatcher is process-wide and installs once; every test of a
// binary shares this sink and clears it first.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace tdr::test {

class CaptureSink final : public log::Sink {
 public:
  void write(const log::Event& e) override {
    if (e.level == log::Level::Trace) return;  // one per tick; none of the tests needs them kept
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  std::vector<log::Event> take() {
    std::lock_guard g(mu_);
    return std::exchange(events_, {});
  }
  // Events with this message.
  std::vector<log::Event> named(const std::string& message) {
    std::lock_guard g(mu_);
    std::vector<log::Event> out;
    for (const auto& e : events_)
      if (e.message == message) out.push_back(e);
    return out;
  }

  static CaptureSink& get() {
    static std::shared_ptr<CaptureSink> sink = [] {
      auto s = std::make_shared<CaptureSink>();
      log::install(s, log::Filter::parse("tdr_core=debug,tdr_platform_windows=debug"));
      return s;
    }();
    return *sink;
  }

 private:
  std::mutex mu_;
  std::vector<log::Event> events_;
};

inline std::string field(const log::Event& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  ADD_FAILURE() << "event \"" << e.message << "\" has no field " << name;
  return {};
}

}  // namespace tdr::test
