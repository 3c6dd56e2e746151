#pragma once
// What the HLSL compiler of this build and its helper process (tdr_shaderc)
// say to each other over their socket. One request, one reply, in order;
// every number in host byte order (both ends are the same build).
//
//   request: RequestHeader, entry, source name, source text
//   reply:   ReplyHeader, code (SPIR-V), message text
//
// A helper that meets one of its limits writes a reply without payload whose
// outcome names the limit, then exits. Anything it cannot say that way ends
// the connection without a reply.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace tdr::platform::shaderc_protocol {

inline constexpr std::uint32_t kMagic = 0x43524454;  // "TDRC"
inline constexpr const char* kHelperName = "tdr_shaderc";

enum class Stage : std::uint32_t { Vertex = 0, Pixel = 1 };

struct RequestHeader {
  std::uint32_t magic = kMagic;
  Stage stage = Stage::Pixel;
  std::uint32_t entry_size = 0;
  std::uint32_t name_size = 0;
  std::uint64_t source_size = 0;
  std::uint64_t cpu_seconds = 0;   // processor time one compile may use
  std::uint64_t memory_bytes = 0;  // address space of the helper while it compiles
  std::uint64_t stack_bytes = 0;   // stack of the thread that compiles
};

enum class Outcome : std::uint32_t {
  Compiled = 0,      // code holds the program, message any warnings
  Failed = 1,        // message holds the compiler's diagnostics
  StackLimit = 2,    // the compiler ran off the end of its stack
  TimeLimit = 3,     // the compile used up its processor time
  MemoryLimit = 4,   // an allocation failed at the memory limit
  Crashed = 5,       // the compiler faulted otherwise; detail holds the signal
  BadRequest = 6,    // the request was not understood
};

struct ReplyHeader {
  Outcome outcome = Outcome::Failed;
  std::uint32_t detail = 0;
  std::uint64_t code_size = 0;
  std::uint64_t message_size = 0;
};

// Whole-buffer transfers that survive signals and short transfers. A peer
// that has gone away is an error (no SIGPIPE: MSG_NOSIGNAL).
inline bool send_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool recv_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tdr::platform::shaderc_protocol
