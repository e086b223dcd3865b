#include "platform/mapped_file.hpp"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <mutex>

namespace platform {

namespace {

// The calling thread's guarded range and where to jump back to. Written only by the thread
// itself, read by its own signal handler.
thread_local sigjmp_buf* t_jump = nullptr;
thread_local const std::uint8_t* t_begin = nullptr;
thread_local std::size_t t_size = 0;

struct sigaction g_previous;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto* addr = static_cast<const std::uint8_t*>(info->si_addr);
  if (t_jump && addr >= t_begin && addr < t_begin + t_size) siglongjmp(*t_jump, 1);
  // Not ours: hand the signal to whoever was there before.
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN) return;
  if (g_previous.sa_handler != SIG_DFL) {
    g_previous.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

} // namespace

std::expected<MappedFile, IoError> MappedFile::map(int fd, std::size_t length) {
  // Populated at once: a mapping is made to be read through from start to end, and one fault
  // per page costs more than the kernel filling the page table in one go. Pages past a
  // truncation are left out and still raise SIGBUS when touched.
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(IoError::last());
  ::madvise(p, length, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const std::uint8_t*>(p), length);
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::expected<void, IoError>
MappedFile::read_guarded_impl(void (*fn)(void*, std::span<const std::uint8_t>), void* ctx) const {
  install_handler();
  sigjmp_buf jump;
  // savemask = 1: the jump restores the signal mask the handler ran with.
  if (sigsetjmp(jump, 1) != 0) {
    t_jump = nullptr;
    return std::unexpected(IoError::unexpected_eof());
  }
  t_begin = data_;
  t_size = size_;
  t_jump = &jump;
  fn(ctx, bytes());
  t_jump = nullptr;
  return {};
}

} // namespace platform
