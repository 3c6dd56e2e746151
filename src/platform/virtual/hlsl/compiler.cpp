// The HLSL compiler off Windows: glslang's HLSL front end through shaderc,
// producing SPIR-V for Vulkan 1.0 instead of DXBC (the settings, bindings and
// conventions are described where they are made, in helper.cpp).
//
// glslang runs in helper processes (the tdr_shaderc program installed next
// to the binary holding this code), never in the caller: shader text is
// outside input, and glslang has no limits of its own on nesting, macro
// expansion or optimiser work. A helper compiles within the limits the
// request gives and says which one it met; one that dies without a word is
// reported by how it ended. Helpers stay alive between compiles, so only the
// first compile of a process (and of each thread that compiles at the same
// time as another) pays for starting one; a helper that met a limit or died
// is replaced at the next compile.

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fork.hpp"
#include "platform/hlsl_compiler.hpp"
#include "platform/virtual/hlsl/protocol.hpp"

namespace tdr::platform {

namespace {

namespace proto = shaderc_protocol;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHelpers = 4;

bool starts_with(const char* s, std::string_view prefix) {
  return s != nullptr && std::string_view(s).substr(0, prefix.size()) == prefix;
}

CompileBlobs failure(HRESULT hr, std::string message) {
  CompileBlobs blobs;
  blobs.hr = hr;
  blobs.has_errors = !message.empty();
  blobs.errors = std::move(message);
  return blobs;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// glslang ends lines at LF only; Direct3D's compiler also at a lone CR, and
// user text may come with either. A lone CR becomes LF, so that line numbers
// (and the lines of preprocessor directives) are the ones the user sees.
// CR LF and LF stay as they are; no offset moves.
std::string_view with_lf_line_ends(std::string_view text, std::string& storage) {
  const auto lone_cr = [&](std::size_t i) { return text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'); };
  std::size_t i = text.find('\r');
  while (i != std::string_view::npos && !lone_cr(i)) i = text.find('\r', i + 1);
  if (i == std::string_view::npos) return text;
  storage.assign(text);
  for (; i < storage.size(); ++i) {
    if (lone_cr(i)) storage[i] = '\n';
  }
  return storage;
}

// The directory of the binary this code is linked into: the extension
// module, or the program itself.
std::string own_directory() {
  struct Search {
    ElfW(Addr) address;
    std::string path;
  } search{reinterpret_cast<ElfW(Addr)>(&own_directory), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[k];
          const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && s->address >= start && s->address < start + segment.p_memsz) {
            s->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            return 1;
          }
        }
        return 0;
      },
      &search);
  if (search.path.empty()) search.path = "/proc/self/exe";  // the program itself has no name here
  char resolved[PATH_MAX];
  if (realpath(search.path.c_str(), resolved) == nullptr) return ".";
  std::string dir(resolved);
  const std::size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
}

// One helper process and the socket to it.
class Helper {
 public:
  Helper(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~Helper() { end(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Starts the program at `path`; on failure says why in `error`.
  static std::unique_ptr<Helper> start(const std::string& path, std::string& error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = std::strerror(errno);
      return nullptr;
    }
    // A caller without standard streams can be handed 0..2 here, which the
    // moves below would clobber.
    for (int& fd : fds) {
      if (fd > 2) continue;
      const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      fd = moved;
    }
    if (fds[0] < 0 || fds[1] < 0) {
      error = "no descriptor for its socket";
      if (fds[0] >= 0) close(fds[0]);
      if (fds[1] >= 0) close(fds[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group, so a Ctrl-C at the terminal reaches the caller
    // (which decides) and not the helper; default handling for the signals
    // the caller may ignore.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXCPU, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      error = path + ": " + std::strerror(rc);
      return nullptr;
    }
    return std::make_unique<Helper>(pid, fds[0]);
  }

  int fd() const { return fd_; }

  // Ends the process if it still runs and returns its wait status, or -1
  // when that cannot be known (someone else reaped it).
  int end() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    kill(pid_, SIGKILL);  // no effect on one that has ended: its own status stays
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = 0;
    return got > 0 ? status : -1;
  }

  // In a forked copy of the caller: the helper belongs to the parent.
  void disown() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pid_ = 0;
  }

 private:
  pid_t pid_;
  int fd_;
};

class HelperPool;
HelperPool& pool_of_this_process();

// Helpers waiting for work, shared by every compiler of the process. In a
// forked child the pool it inherited is the parent's: its helpers serve the
// parent, and its lock may be held by a thread that does not exist in the
// child. Such a pool hands every request on to the child's own.
class HelperPool {
 public:
  ~HelperPool() {
    // In a forked copy the helpers are the parent's.
    if (inherited(generation_)) {
      for (auto& h : idle_) h->disown();
    }
  }

  // An idle helper (`reused`), or a new one; null with `error` when none
  // can be started.
  std::unique_ptr<Helper> take(bool& reused, std::string& error) {
    if (inherited(generation_)) return pool_of_this_process().take(reused, error);
    std::string path;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Helper> h = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
        return h;
      }
      if (path_.empty()) path_ = own_directory() + "/" + proto::kHelperName;
      path = path_;
    }
    reused = false;
    return Helper::start(path, error);
  }

  void give_back(std::unique_ptr<Helper> helper) {
    if (inherited(generation_)) return pool_of_this_process().give_back(std::move(helper));
    std::unique_lock lock(mutex_);
    if (idle_.size() < kMaxIdleHelpers) {
      idle_.push_back(std::move(helper));
      return;
    }
    lock.unlock();
    helper.reset();  // ends it outside the lock
  }

  bool inherited_pool() const { return inherited(generation_); }

 private:
  const std::uint64_t generation_ = fork_generation();
  std::mutex mutex_;
  std::string path_;
  std::vector<std::unique_ptr<Helper>> idle_;
};

std::shared_ptr<HelperPool> shared_pool() {
  static const std::shared_ptr<HelperPool> pool = std::make_shared<HelperPool>();
  return pool;
}

// The pool of the process that asks: the first one, or in a forked child the
// child's own, made on first need and kept for its life.
std::atomic<HelperPool*> g_child_pool{nullptr};

HelperPool& pool_of_this_process() {
  const std::shared_ptr<HelperPool>& first = shared_pool();
  if (!first->inherited_pool()) return *first;
  HelperPool* pool = g_child_pool.load(std::memory_order_acquire);
  while (!pool || pool->inherited_pool()) {
    auto fresh = std::make_unique<HelperPool>();
    if (g_child_pool.compare_exchange_strong(pool, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  }
  return *pool;
}

// Reads exactly `size` bytes before `deadline`.
enum class Read { Done, Closed, TimedOut };
Read read_until(int fd, void* data, std::size_t size, Clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Read::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::Closed;
    if (ready == 0) continue;  // the deadline check above decides
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Read::Closed;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Read::Done;
}

class ShadercCompiler final : public HlslCompiler {
 public:
  explicit ShadercCompiler(const CompileLimits& limits) : limits_(limits), pool_(shared_pool()) {}

  // The flags are Direct3D's; glslang has no strict mode, and the
  // optimisation level 3 asks for is the Vulkan driver's, which optimises
  // every module when it builds a pipeline.
  CompileBlobs D3DCompile(std::string_view source, const char* source_name, const char* entry, const char* target,
                          std::uint32_t /*flags1*/, std::uint32_t /*flags2*/) override {
    proto::RequestHeader request;
    if (starts_with(target, "vs_")) {
      request.stage = proto::Stage::Vertex;
    } else if (starts_with(target, "ps_")) {
      request.stage = proto::Stage::Pixel;
    } else {
      return failure(kE_INVALIDARG, std::string("unsupported target profile: ") + (target ? target : "(null)"));
    }
    std::string storage;
    const std::string_view text = with_lf_line_ends(source, storage);
    const std::string_view entry_name = entry ? entry : "main";
    const std::string_view name = source_name ? source_name : "";
    request.entry_size = static_cast<std::uint32_t>(entry_name.size());
    request.name_size = static_cast<std::uint32_t>(name.size());
    request.source_size = text.size();
    request.cpu_seconds = limits_.cpu_seconds;
    request.memory_bytes = limits_.memory_bytes;
    request.stack_bytes = limits_.stack_bytes;

    // A helper taken from the pool may have died while it waited (killed
    // from outside); the compile then moves on to the next, and in the end
    // to a fresh one, whose failure is the compile's.
    for (;;) {
      bool reused = false;
      std::string error;
      std::unique_ptr<Helper> helper = pool_->take(reused, error);
      if (!helper) return failure(kE_FAIL, "the shader compiler could not be started: " + error);

      // Several times the processor-time limit: a helper that neither works
      // nor answers is stopped as well.
      const auto deadline = Clock::now() + std::chrono::seconds(6 * std::uint64_t{limits_.cpu_seconds} + 30);
      proto::ReplyHeader reply;
      const bool sent = proto::send_all(helper->fd(), &request, sizeof request) &&
                        proto::send_all(helper->fd(), entry_name.data(), entry_name.size()) &&
                        proto::send_all(helper->fd(), name.data(), name.size()) &&
                        proto::send_all(helper->fd(), text.data(), text.size());
      const Read read = sent ? read_until(helper->fd(), &reply, sizeof reply, deadline) : Read::Closed;
      if (read == Read::Done) {
        bool serves_on = false;
        CompileBlobs blobs = answer(*helper, reply, deadline, serves_on);
        if (serves_on) pool_->give_back(std::move(helper));
        return blobs;
      }
      if (read == Read::TimedOut) return failure(kE_FAIL, time_limit_text());
      const int status = helper->end();
      if (reused) continue;
      return failure(kE_FAIL, ended_text(status));
    }
  }

  // The texts Windows gives for the HRESULTs this compiler returns, in the
  // form platform errors use: "<text> (0xXXXXXXXX)", or the bare code.
  std::string describe(HRESULT hr) override {
    const char* text = nullptr;
    switch (static_cast<std::uint32_t>(hr)) {
      case 0x80004005u:
        text = "Unspecified error";
        break;
      case 0x8007000Eu:
        text = "Not enough memory resources are available to complete this operation.";
        break;
      case 0x80070057u:
        text = "The parameter is incorrect.";
        break;
      case 0x80004001u:
        text = "Not implemented";
        break;
      default:
        break;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return text ? std::string(text) + " (" + code + ")" : std::string(code);
  }

 private:
  std::string time_limit_text() const {
    return "shader compilation exceeded the time limit of " + std::to_string(limits_.cpu_seconds) + " s";
  }

  // The compile's result from a reply whose header has arrived; `serves_on`
  // when the helper finished the compile and waits for the next.
  CompileBlobs answer(Helper& helper, const proto::ReplyHeader& reply, Clock::time_point deadline,
                      bool& serves_on) {
    switch (reply.outcome) {
      case proto::Outcome::Compiled:
      case proto::Outcome::Failed:
        break;
      case proto::Outcome::StackLimit:
        return failure(kE_FAIL, "shader compilation exceeded the stack limit of " + size_text(limits_.stack_bytes) +
                                    " (nesting too deep)");
      case proto::Outcome::TimeLimit:
        return failure(kE_FAIL, time_limit_text());
      case proto::Outcome::MemoryLimit:
        return failure(kE_FAIL, "shader compilation exceeded the memory limit of " +
                                    size_text(limits_.memory_bytes));
      case proto::Outcome::Crashed:
        return failure(kE_FAIL, "the shader compiler crashed (signal " + std::to_string(reply.detail) + ")");
      case proto::Outcome::BadRequest:
      default:
        return failure(kE_UNEXPECTED, "the shader compiler did not understand the request");
    }
    CompileBlobs blobs;
    std::string message(reply.message_size, '\0');
    blobs.code.resize(reply.code_size);
    const Read code = read_until(helper.fd(), blobs.code.data(), blobs.code.size(), deadline);
    const Read text = code == Read::Done ? read_until(helper.fd(), message.data(), message.size(), deadline) : code;
    if (text != Read::Done) {
      return failure(kE_FAIL, text == Read::TimedOut ? time_limit_text() : ended_text(helper.end()));
    }
    serves_on = true;
    if (reply.outcome == proto::Outcome::Failed) return failure(kE_FAIL, std::move(message));
    blobs.hr = kS_OK;
    blobs.has_code = !blobs.code.empty();
    blobs.has_errors = !message.empty();
    blobs.errors = std::move(message);
    return blobs;
  }

  static std::string ended_text(int status) {
    if (status >= 0 && WIFSIGNALED(status)) {
      return "the shader compiler ended unexpectedly (signal " + std::to_string(WTERMSIG(status)) + ")";
    }
    if (status >= 0 && WIFEXITED(status)) {
      return "the shader compiler ended unexpectedly (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return "the shader compiler ended unexpectedly";
  }

  CompileLimits limits_;
  std::shared_ptr<HelperPool> pool_;
};

}  // namespace

#ifndef _WIN32
// Windows builds compile with d3dcompiler_47 (platform/native).
std::shared_ptr<HlslCompiler> default_hlsl_compiler(const CompileLimits& limits) {
  return std::make_shared<ShadercCompiler>(limits);
}
#endif

}  // namespace tdr::platform
