// tdr_shaderc: the process in which the HLSL compiler of this build runs
// glslang (through shaderc), so that no shader text can take the caller down.
// Its standard input is a socket to the caller; it serves one request at a
// time (protocol.hpp) until the caller closes it.
//
// glslang is a recursive-descent compiler without limits of its own: deep
// nesting runs it off its stack, macros that double run it out of memory,
// and a large [unroll] unrolls into a program that takes minutes to optimise
// and check. Each request therefore carries limits, and the helper keeps the
// compile inside them:
//
//   stack   the compile runs on a thread with exactly that much stack; a
//           fault just below it is reported as the stack limit;
//   memory  the address space (RLIMIT_AS) while the compile runs; a failed
//           allocation is reported as the memory limit;
//   time    processor time (RLIMIT_CPU, counted from the start of the
//           compile); SIGXCPU is reported as the time limit.
//
// Meeting a limit leaves glslang's state undefined, so the helper reports it
// and exits; the caller starts a fresh one for the next compile.
//
// Resources. Vulkan binds by (set, binding), not by register, so every
// register the preludes declare gets a fixed place in descriptor set 0:
//
//   register  resource                 binding  Vulkan descriptor
//   t0        artwork                  0        sampled image
//   s0        artwork_sampler          1        sampler
//   b0        Canvas                   2        uniform buffer
//   b1        EffectValues             3        uniform buffer
//   t1..t4    pass_inputs[4]           4        sampled image, count 4
//
// pass_inputs is one array declared at t1, so it is one binding with four
// descriptors, as Vulkan arrays are. A stage only carries the bindings it
// uses; the renderer's set layout can hold all five for every pipeline.
//
// Stage interface. Vulkan matches stage inputs and outputs by location, not
// by semantic. glslang's HLSL front end numbers the fields of the entry
// point's structs in declaration order, skipping system values, before the
// optimiser drops unused ones, so the numbers never shift: the instance
// record's fields are vertex inputs at locations 0..n-1 (sprite 4, particles
// 6, procedural 8; fed per instance from the 128-byte record, field k at
// offset 16 k), and the VertexOutput fields after `position` are locations
// 0.. in both stages. Both stages declare the same VertexOutput, so their
// numbering agrees.
//
// Coordinate conventions. The preludes write Direct3D clip positions: y up,
// the top of the target at y = +1. Vulkan's clip space has y pointing down, so
// glslang is asked to negate position.y at the end of every vertex program
// (invert-y). Depth needs nothing: both APIs clip z to [0, w]. Rasterisation
// needs nothing either: both put pixel centres at .5 with the origin at the
// top-left, so SV_Position in a pixel program and fwidth/ddx/ddy mean the same.
// Winding needs nothing: after the mirror a triangle lands on the target
// where Direct3D puts it, and both APIs judge clockwise on the target (y
// down), so a front face stays a front face.
//
// Semantics. The HLSL semantics are kept as UserSemantic decorations, so
// that the device can match input-layout elements and stage links by name;
// it removes them again before handing the module to a driver.
//
// Optimisation. glslang's SPIR-V from HLSL is not yet valid for Vulkan
// (opaque values in locals and parameters, calls that must be inlined), so
// shaderc runs SPIRV-Tools' HLSL legalisation on it at every level: exhaustive
// inlining, the local load/store and SSA passes, scalar replacement, constant
// propagation, dead-branch and dead-code elimination, full unrolling of
// [unroll] loops. The driver (lavapipe here) optimises the module again when
// it builds a pipeline, so shaderc's performance passes on top (three
// quarters of the compile time of a large effect) only repeat its work. The
// helper asks for legalisation alone and then runs one short list of its
// own: legalisation leaves locals that are written through an access chain
// (position.y negated for Vulkan, a component of a user's local set) in
// memory, and these passes turn them into values, so every output is
// written once with the value the program computed. The module it hands back
// is validated. NoContraction from `precise`, the UserSemantic decorations
// and the bindings come from the front end and survive every pass.

#include <malloc.h>
#include <pthread.h>
#include <shaderc/shaderc.h>
#include <signal.h>
#include <spirv-tools/libspirv.hpp>
#include <spirv-tools/optimizer.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/virtual/hlsl/protocol.hpp"

namespace {

using namespace tdr::platform::shaderc_protocol;

constexpr int kSocket = 0;  // standard input
constexpr std::size_t kGuardBytes = 64 * 1024;
// A frame larger than the guard can step over it; faults this far below the
// stack still count as running off its end.
constexpr std::uintptr_t kBelowStack = 1024 * 1024;
constexpr std::uint32_t kMaxNameBytes = 4096;
constexpr std::uint64_t kMaxSourceBytes = 64ull << 20;

// Lowest address of the compile thread's stack; 0 while none runs.
std::atomic<std::uintptr_t> g_stack_low{0};
alignas(16) char g_signal_stack[64 * 1024];

// Async-signal-safe: a reply without payload, then the end.
[[noreturn]] void report_and_exit(Outcome outcome, std::uint32_t detail) noexcept {
  ReplyHeader reply;
  reply.outcome = outcome;
  reply.detail = detail;
  send_all(kSocket, &reply, sizeof reply);
  _exit(3);
}

void on_fault(int sig, siginfo_t* info, void*) {
  const std::uintptr_t low = g_stack_low.load(std::memory_order_relaxed);
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if ((sig == SIGSEGV || sig == SIGBUS) && low != 0 && at + kBelowStack >= low && at < low + 4096) {
    report_and_exit(Outcome::StackLimit, 0);
  }
  report_and_exit(Outcome::Crashed, static_cast<std::uint32_t>(sig));
}

void on_cpu_limit(int) { report_and_exit(Outcome::TimeLimit, 0); }

void on_out_of_memory() { report_and_exit(Outcome::MemoryLimit, 0); }

void install_handlers() {
  struct sigaction fault {};
  fault.sa_sigaction = on_fault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &fault, nullptr);

  struct sigaction cpu {};
  cpu.sa_handler = on_cpu_limit;
  sigemptyset(&cpu.sa_mask);
  sigaction(SIGXCPU, &cpu, nullptr);

  std::set_new_handler(on_out_of_memory);

  // SIGXCPU goes to the compile thread only, which unblocks it while it
  // compiles; the main thread never sees it between compiles.
  sigset_t xcpu;
  sigemptyset(&xcpu);
  sigaddset(&xcpu, SIGXCPU);
  pthread_sigmask(SIG_BLOCK, &xcpu, nullptr);

  // No core files from a hostile shader.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

struct OptionsDeleter {
  void operator()(shaderc_compile_options_t o) const { shaderc_compile_options_release(o); }
};
struct ResultDeleter {
  void operator()(shaderc_compilation_result_t r) const { shaderc_result_release(r); }
};
using Options = std::unique_ptr<std::remove_pointer_t<shaderc_compile_options_t>, OptionsDeleter>;
using ResultPtr = std::unique_ptr<std::remove_pointer_t<shaderc_compilation_result_t>, ResultDeleter>;

struct Binding {
  const char* reg;
  const char* binding;
};
constexpr Binding kBindings[] = {
    {"t0", "0"}, {"s0", "1"}, {"b0", "2"}, {"b1", "3"}, {"t1", "4"},
};

Options make_options() {
  Options options(shaderc_compile_options_initialize());
  if (!options) return options;
  shaderc_compile_options_set_source_language(options.get(), shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
  shaderc_compile_options_set_optimization_level(options.get(), shaderc_optimization_level_zero);
  shaderc_compile_options_set_hlsl_io_mapping(options.get(), true);
  shaderc_compile_options_set_invert_y(options.get(), true);
  // Keeps the HLSL semantics as UserSemantic decorations, so input layouts
  // can be matched by name as Direct3D does.
  shaderc_compile_options_set_hlsl_functionality1(options.get(), true);
  for (const Binding& b : kBindings) {
    shaderc_compile_options_set_hlsl_register_set_and_binding(options.get(), b.reg, "0", b.binding);
  }
  return options;
}

// Keeps the first error SPIRV-Tools reports.
class FirstError {
 public:
  spvtools::MessageConsumer consumer() {
    return [this](spv_message_level_t level, const char*, const spv_position_t&, const char* text) {
      if (level <= SPV_MSG_ERROR && text_.empty() && text != nullptr) text_ = text;
    };
  }
  std::string text() const { return text_.empty() ? "no detail" : text_; }

 private:
  std::string text_;
};

// The legalised module from shaderc, finished and validated for Vulkan 1.0
// in `code`; or the reason it is not usable. HLSL constant buffers keep their
// own packing, which Vulkan's block layout rules do not describe, so those
// are left to the device.
std::string finish(std::vector<char>& code) {
  if (code.empty() || code.size() % sizeof(std::uint32_t) != 0) return "the compiler returned no SPIR-V module";
  std::vector<std::uint32_t> words(code.size() / sizeof(std::uint32_t));
  std::memcpy(words.data(), code.data(), code.size());

  FirstError error;
  spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_0);
  optimizer.SetMessageConsumer(error.consumer());
  optimizer.RegisterPass(spvtools::CreateLocalAccessChainConvertPass())
      .RegisterPass(spvtools::CreateLocalSingleBlockLoadStoreElimPass())
      .RegisterPass(spvtools::CreateLocalSingleStoreElimPass())
      .RegisterPass(spvtools::CreateSSARewritePass())
      .RegisterPass(spvtools::CreateAggressiveDCEPass());
  spvtools::OptimizerOptions run;
  run.set_run_validator(false);  // shaderc validated its input; the output is checked below
  std::vector<std::uint32_t> finished;
  if (!optimizer.Run(words.data(), words.size(), &finished, run)) {
    return "the SPIR-V optimiser failed: " + error.text();
  }

  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
  tools.SetMessageConsumer(error.consumer());
  spvtools::ValidatorOptions options;
  options.SetSkipBlockLayout(true);
  if (!tools.Validate(finished.data(), finished.size(), options)) {
    return "the compiled program is not valid SPIR-V: " + error.text();
  }
  code.resize(finished.size() * sizeof(std::uint32_t));
  std::memcpy(code.data(), finished.data(), code.size());
  return {};
}

struct Job {
  shaderc_compiler_t compiler = nullptr;
  Stage stage = Stage::Pixel;
  std::string entry, name, source;
  ReplyHeader reply;
  std::vector<char> code;
  std::string message;
};

void compile(Job& job) {
  Options options = make_options();
  if (!options) on_out_of_memory();
  const shaderc_shader_kind kind = job.stage == Stage::Vertex ? shaderc_vertex_shader : shaderc_fragment_shader;
  ResultPtr result(shaderc_compile_into_spv(job.compiler, job.source.data(), job.source.size(), kind,
                                            job.name.c_str(), job.entry.c_str(), options.get()));
  if (!result) on_out_of_memory();
  const char* message = shaderc_result_get_error_message(result.get());
  if (message != nullptr) job.message = message;
  if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success) {
    job.reply.outcome = Outcome::Failed;
    return;
  }
  const char* bytes = shaderc_result_get_bytes(result.get());
  const std::size_t length = shaderc_result_get_length(result.get());
  if (bytes != nullptr) job.code.assign(bytes, bytes + length);
  if (std::string invalid = finish(job.code); !invalid.empty()) {
    if (!job.message.empty() && job.message.back() != '\n') job.message += '\n';
    job.message += invalid;
    job.code.clear();
    job.reply.outcome = Outcome::Failed;
    return;
  }
  job.reply.outcome = Outcome::Compiled;
}

void* compile_thread(void* arg) {
  stack_t alt{};
  alt.ss_sp = g_signal_stack;
  alt.ss_size = sizeof g_signal_stack;
  sigaltstack(&alt, nullptr);

  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) g_stack_low = reinterpret_cast<std::uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }

  sigset_t xcpu;
  sigemptyset(&xcpu);
  sigaddset(&xcpu, SIGXCPU);
  pthread_sigmask(SIG_UNBLOCK, &xcpu, nullptr);
  compile(*static_cast<Job*>(arg));
  pthread_sigmask(SIG_BLOCK, &xcpu, nullptr);

  g_stack_low = 0;
  return nullptr;
}

void set_soft_limit(int resource, rlim_t value) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? value : std::min<rlim_t>(value, limit.rlim_max);
  setrlimit(resource, &limit);
}

void lift_soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(resource, &limit);
}

rlim_t cpu_seconds_used() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
  return static_cast<rlim_t>(seconds) + 1;  // rounded up
}

// Runs one request within its limits and fills in the reply.
void run(Job& job, const RequestHeader& request) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(request.stack_bytes, PTHREAD_STACK_MIN));
  pthread_attr_setguardsize(&attr, kGuardBytes);

  set_soft_limit(RLIMIT_AS, static_cast<rlim_t>(request.memory_bytes));
  set_soft_limit(RLIMIT_CPU, cpu_seconds_used() + static_cast<rlim_t>(request.cpu_seconds));
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, compile_thread, &job);
  pthread_attr_destroy(&attr);
  // The stack itself may not fit under the memory limit.
  if (started != 0) report_and_exit(Outcome::MemoryLimit, 0);
  pthread_join(thread, nullptr);
  lift_soft_limit(RLIMIT_CPU);
  lift_soft_limit(RLIMIT_AS);

  // A limit met just as the compile finished: the compile is done, so the
  // signal no longer matters.
  sigset_t xcpu;
  sigemptyset(&xcpu);
  sigaddset(&xcpu, SIGXCPU);
  const timespec now{0, 0};
  while (sigtimedwait(&xcpu, nullptr, &now) == SIGXCPU) {
  }
  // Hand back what a large compile took, so the next one starts from the
  // same footprint.
  malloc_trim(0);
}

bool read_text(std::string& out, std::uint64_t size) {
  out.resize(size);
  return recv_all(kSocket, out.data(), out.size());
}

}  // namespace

int main() {
  install_handlers();
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  if (compiler == nullptr) return 1;

  for (;;) {
    RequestHeader request;
    if (!recv_all(kSocket, &request, sizeof request)) break;  // the caller is done
    if (request.magic != kMagic || request.entry_size > kMaxNameBytes || request.name_size > kMaxNameBytes ||
        request.source_size > kMaxSourceBytes ||
        (request.stage != Stage::Vertex && request.stage != Stage::Pixel)) {
      report_and_exit(Outcome::BadRequest, 0);
    }
    Job job;
    job.compiler = compiler;
    job.stage = request.stage;
    if (!read_text(job.entry, request.entry_size) || !read_text(job.name, request.name_size) ||
        !read_text(job.source, request.source_size)) {
      break;
    }
    run(job, request);

    job.reply.code_size = job.code.size();
    job.reply.message_size = job.message.size();
    if (!send_all(kSocket, &job.reply, sizeof job.reply) || !send_all(kSocket, job.code.data(), job.code.size()) ||
        !send_all(kSocket, job.message.data(), job.message.size())) {
      break;
    }
  }
  shaderc_compiler_release(compiler);
  return 0;
}
