#include "platform/file_events.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/inotify_watches.hpp"
#include "platform/task.hpp"

namespace platform {
namespace {

// One read takes up to this many bytes; the rest of the buffer is room for a second read when a
// rename's first half ends the first one, so that both halves are paired.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kLookaheadSize = 16 * 1024;

struct Record {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;
};

void parse_records(std::span<const std::byte> bytes, std::vector<Record>& out) {
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= bytes.size()) {
    inotify_event head;
    std::memcpy(&head, bytes.data() + off, sizeof head);
    std::size_t total = sizeof head + head.len;
    if (total > bytes.size() - off) break;
    const char* name = reinterpret_cast<const char*>(bytes.data() + off + sizeof head);
    out.push_back(
        Record{head.wd, head.mask, head.cookie, std::string(name, strnlen(name, head.len))});
    off += total;
  }
}

FileEvent make_event(FileEventKind kind, ModifyKind modify = ModifyKind::Any,
                     RenameMode rename = RenameMode::Any) {
  FileEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  return e;
}

void emit_for_roots(const std::vector<std::string>& roots, const std::string& name, FileEvent e,
                    std::vector<FileNotification>& out) {
  for (const auto& root : roots) {
    FileEvent one = e;
    one.paths.push_back(EventPath{root, name});
    out.push_back(std::move(one));
  }
}

// The event of one record for the watched directories of its watch, if it has one.
void translate(const Record& r, const std::vector<std::string>& roots,
               std::vector<FileNotification>& out) {
  if (r.mask & IN_CREATE)
    return emit_for_roots(roots, r.name, make_event(FileEventKind::Create), out);
  if (r.mask & (IN_MODIFY | IN_CLOSE_WRITE))
    return emit_for_roots(roots, r.name, make_event(FileEventKind::Modify, ModifyKind::Data), out);
  if (r.mask & IN_ATTRIB)
    return emit_for_roots(roots, r.name, make_event(FileEventKind::Modify, ModifyKind::Metadata),
                          out);
  if (r.mask & IN_MOVED_FROM)
    return emit_for_roots(
        roots, r.name, make_event(FileEventKind::Modify, ModifyKind::Name, RenameMode::From), out);
  if (r.mask & IN_MOVED_TO)
    return emit_for_roots(roots, r.name,
                          make_event(FileEventKind::Modify, ModifyKind::Name, RenameMode::To), out);
  if (r.mask & (IN_DELETE | IN_DELETE_SELF))
    return emit_for_roots(roots, r.name, make_event(FileEventKind::Remove), out);
  if (r.mask & IN_UNMOUNT) {
    // The directory's file system is gone. (A move is announced where the watch is given up.)
    FileEvent e;
    e.flag = FileEventFlag::Rescan;
    out.push_back(std::move(e));
  }
}

} // namespace

std::string EventPath::full() const {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

EventQueueProbe::~EventQueueProbe() {
  ::close(fd_);
}

bool EventQueueProbe::kernel_queue_empty() const {
  int unread = 0;
  return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
}

void EventQueueProbe::on_handled(std::size_t n) {
  handled_.fetch_add(n, std::memory_order_seq_cst);
  // A waiter counted itself before it looked at `handled_`: it saw this count, or it waits and
  // is woken here (the lock keeps the wake-up from falling between its look and its wait).
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(wait_mu_);
  handled_cv_.notify_all();
}

bool EventQueueProbe::wait_handled(std::chrono::milliseconds limit) const {
  // The kernel's queue first, then what was read: the records queued now lie within the next
  // `unread` bytes after those read so far, whatever the event thread reads in between; save
  // those of a read that took them from the kernel before the query and is counted only after
  // `read_` was loaded. Such a read was begun before the query and not counted when the count
  // was loaded first, so a begun read the first count does not hold is waited for, and then
  // what was read by its end is the least to be handled.
  const std::uint64_t counted = reads_counted_.load(std::memory_order_seq_cst);
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return false;
  std::uint64_t target = read_.load(std::memory_order_seq_cst) + static_cast<std::uint64_t>(unread);
  std::uint64_t begun = reads_begun_.load(std::memory_order_seq_cst);
  const auto done = [&] {
    if (begun > counted) {
      if (reads_counted_.load(std::memory_order_seq_cst) < begun) return false;
      target = std::max(target, read_.load(std::memory_order_seq_cst));
      begun = 0;
    }
    return handled_.load(std::memory_order_seq_cst) >= target && !handed_pending();
  };
  if (done()) return true;
  std::unique_lock lock(wait_mu_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  const bool ok = handled_cv_.wait_for(lock, limit, done);
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return ok;
}

bool EventQueueProbe::drained() const {
  const bool before = in_flight();
  const bool kernel_empty = kernel_queue_empty();
  const bool after = in_flight();
  return !before && kernel_empty && !after && !handed_pending();
}

struct FileEventSource::State {
  std::shared_ptr<EventQueueProbe> probe; // owns the inotify descriptor
  int fd = -1;
  int wake = -1;
  FileEventHandler handler;
  std::atomic<bool> stopping{false};

  std::mutex mu; // the watch table, and what other threads hand to the event thread
  InotifyWatches watches;
  std::vector<std::byte> fed;
  std::vector<FileNotification> pending;

  std::thread thread;

  State(int fd_, int wake_, FileEventHandler h)
      : probe(std::make_shared<EventQueueProbe>(fd_)), fd(fd_), wake(wake_), handler(std::move(h)),
        watches(fd_) {}
  ~State() { ::close(wake); }

  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Turns records into notifications. Called with `mu` held.
  void decode(const std::vector<Record>& records, std::vector<FileNotification>& out);
  void dispatch(std::vector<FileNotification>& out);
  void read_kernel(std::vector<std::byte>& buf, std::vector<FileNotification>& out);
  void run();
};

void FileEventSource::State::decode(const std::vector<Record>& records,
                                    std::vector<FileNotification>& out) {
  std::size_t paired = records.size(); // index of a MOVED_TO already reported with its MOVED_FROM
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.mask & IN_Q_OVERFLOW) {
      FileEvent e;
      e.flag = FileEventFlag::Rescan;
      out.push_back(std::move(e));
      watches.revalidate(out);
      continue;
    }
    const InotifyWatch* watch = watches.find(r.wd);
    if (watch == nullptr) continue; // a watch already given up
    // Read before the table changes below (a lost watch, a guard re-armed).
    const std::vector<std::string>& roots = watch->roots;
    bool guarding = !watch->guards.empty();

    if (!roots.empty() && i != paired) {
      const Record* next = i + 1 < records.size() ? &records[i + 1] : nullptr;
      const InotifyWatch* to = nullptr;
      if ((r.mask & IN_MOVED_FROM) && next != nullptr && (next->mask & IN_MOVED_TO) &&
          next->cookie == r.cookie)
        to = watches.find(next->wd);
      if (to != nullptr && !to->roots.empty()) {
        FileEvent both = make_event(FileEventKind::Modify, ModifyKind::Name, RenameMode::Both);
        both.paths = {EventPath{roots.front(), r.name}, EventPath{to->roots.front(), next->name}};
        out.push_back(std::move(both));
        // Further names of the same directories (bind mounts) get the halves one by one.
        std::vector<std::string> from_rest(roots.begin() + 1, roots.end());
        std::vector<std::string> to_rest(to->roots.begin() + 1, to->roots.end());
        translate(r, from_rest, out);
        translate(*next, to_rest, out);
        paired = i + 1;
      } else {
        translate(r, roots, out);
      }
    }
    // A directory, or a link to one, at that name may be what a watched path went through.
    if (r.mask & (IN_DELETE | IN_MOVED_TO)) watches.on_entry_unlinked(r.wd, r.name, r.mask, out);
    // A link made on the way to a lost directory may lead to it again.
    if (guarding && (r.mask & (IN_CREATE | IN_MOVED_TO)) &&
        ((r.mask & IN_ISDIR) || watches.guards_through(r.wd, r.name)))
      watches.on_directory_appeared(r.wd, out);
    if (r.mask & IN_MOVE_SELF)
      watches.lose(r.wd, InotifyWatches::Dropped::StillArmed, out);
    else if (r.mask & IN_IGNORED)
      watches.lose(r.wd, InotifyWatches::Dropped::ByKernel, out);
  }
}

void FileEventSource::State::dispatch(std::vector<FileNotification>& out) {
  // A failure inside one call is reported and confined to that notification: the thread goes on,
  // or nothing would be watched any more.
  for (auto& n : out) run_guarded([&] { handler(std::move(n)); });
  out.clear();
}

void FileEventSource::State::read_kernel(std::vector<std::byte>& buf,
                                         std::vector<FileNotification>& out) {
  std::vector<Record> records;
  for (;;) {
    probe->begin_read();
    ssize_t n = ::read(fd, buf.data(), kReadSize);
    if (n < 0) probe->on_read(0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      out.push_back(std::unexpected(
          FileEventError{"reading file events failed: " + IoError::last().message()}));
      dispatch(out);
      // Try again a little later; every failure is reported, so nothing is trusted meanwhile.
      pollfd w{wake, POLLIN, 0};
      ::poll(&w, 1, 100);
      return;
    }
    std::size_t bytes = static_cast<std::size_t>(n);
    probe->on_read(bytes);
    records.clear();
    parse_records({buf.data(), bytes}, records);
    if (!records.empty() && (records.back().mask & IN_MOVED_FROM)) {
      probe->begin_read();
      ssize_t more = ::read(fd, buf.data() + n, kLookaheadSize);
      probe->on_read(more > 0 ? static_cast<std::size_t>(more) : 0);
      if (more > 0) {
        parse_records({buf.data() + n, static_cast<std::size_t>(more)}, records);
        bytes += static_cast<std::size_t>(more);
      }
    }
    {
      std::lock_guard lock(mu);
      decode(records, out);
    }
    dispatch(out);
    probe->on_handled(bytes);
  }
}

void FileEventSource::State::run() {
  std::vector<std::byte> buf(kReadSize + kLookaheadSize);
  std::vector<FileNotification> out;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (!stopping.load()) {
    if (::poll(fds, 2, -1) < 0) continue; // EINTR
    // Raised before anything is read, lowered once all of it reached the handler.
    probe->set_in_flight(true);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
    }
    if (stopping.load()) break;
    read_kernel(buf, out);

    std::vector<std::byte> fed_now;
    std::size_t found = 0;
    {
      std::lock_guard lock(mu);
      fed_now.swap(fed);
      found = pending.size();
      for (auto& n : pending) out.push_back(std::move(n));
      pending.clear();
      std::vector<Record> records;
      parse_records(fed_now, records);
      decode(records, out);
    }
    dispatch(out);
    probe->handed_done(fed_now.size() + found);
    probe->set_in_flight(false);
    // Whatever was handed over is with the handler now: a waiter looks again.
    if (fed_now.size() + found != 0) probe->on_handled(0);
  }
  probe->set_in_flight(false);
}

FileEventSource::FileEventSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<FileEventSource>, IoError>
FileEventSource::start(FileEventHandler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(inotify_init_error(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    auto err = IoError::last();
    ::close(fd);
    return std::unexpected(err);
  }
  auto state = std::make_unique<State>(fd, wake, std::move(handler));
  State* s = state.get();
  s->thread = spawn_thread("kestrum-watcher", [s] { s->run(); });
  return std::unique_ptr<FileEventSource>(new FileEventSource(std::move(state)));
}

FileEventSource::~FileEventSource() {
  state_->stopping.store(true);
  state_->signal();
  state_->thread.join();
}

std::expected<std::string, IoError> FileEventSource::watch(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(IoError::last());
  std::string canonical(real);
  std::free(real);

  std::vector<FileNotification> out;
  {
    std::lock_guard lock(state_->mu);
    if (auto r = state_->watches.add_root(canonical, out); !r) return std::unexpected(r.error());
    // Counted before the lock falls: from here until the handler had them, nothing is drained.
    state_->probe->add_handed(out.size());
    for (auto& n : out) state_->pending.push_back(std::move(n));
  }
  if (!out.empty()) state_->signal();
  return canonical;
}

std::shared_ptr<const ArmedDirectories> FileEventSource::armed() const {
  return state_->watches.armed();
}

std::shared_ptr<const EventQueueProbe> FileEventSource::probe() const {
  return state_->probe;
}

void FileEventSource::feed_records(std::span<const std::byte> records) {
  {
    std::lock_guard lock(state_->mu);
    state_->probe->add_handed(records.size());
    state_->fed.insert(state_->fed.end(), records.begin(), records.end());
  }
  state_->signal();
}

std::vector<std::byte> encode_inotify_record(int wd, std::uint32_t mask, std::uint32_t cookie,
                                             std::string_view name) {
  // The kernel pads the name with NULs to a multiple of the header's alignment.
  std::size_t padded = name.empty() ? 0 : (name.size() + 1 + 15) / 16 * 16;
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.cookie = cookie;
  head.len = static_cast<std::uint32_t>(padded);
  std::vector<std::byte> out(sizeof head + padded);
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + sizeof head, name.data(), name.size());
  return out;
}

} // namespace platform
