#include "kestrum-daemon/artifacts/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "kestrum-compiler/archive_guard_name.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/payload_files.hpp"

namespace kestrum_daemon::artifacts {
namespace {

using platform::IoError;

// Temporary names are unique within the process by the counter and across processes by the pid.
std::atomic<std::uint64_t> g_temp_counter{0};

// A fresh name in the directory of `output`, short enough for any file-name limit.
std::string temporary_beside(const NormalizedPath& output) {
  const auto dir = kestrum_core::path_util::parent(output.path());
  return kestrum_core::path_util::join(
      dir ? *dir : std::string_view("."),
      fmt::format(".kestrum-restore.{}.{}", ::getpid(), g_temp_counter.fetch_add(1)));
}

struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, IoError> write_bytes(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The permission bits of a new file: exactly `bits`, or 0666 less the umask.
struct NewFileMode {
  mode_t bits = 0666;
  bool exact = false;

  static NewFileMode of(std::optional<std::uint32_t> stored) {
    if (!stored) return {};
    return {static_cast<mode_t>(*stored & kestrum_artifact::kModeMask), true};
  }
};

// Creates a new file at `temp` (never through a link) holding what `fill` writes.
template <typename Fill>
std::expected<void, IoError> create_file(const std::string& temp, NewFileMode mode, Fill&& fill) {
  ScopedFd out{
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.bits)};
  if (out.fd < 0) return std::unexpected(IoError::last());
  std::expected<void, IoError> done = fill(out.fd);
  if (done && mode.exact && ::fchmod(out.fd, mode.bits) != 0)
    done = std::unexpected(IoError::last());
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0 && done) done = std::unexpected(IoError::last());
  return done;
}

// Puts a file made by `make(temp)` in place of `target` by one rename.
template <typename Make>
std::expected<void, IoError> replace_with(const NormalizedPath& target, Make&& make) {
  const std::string temp = temporary_beside(target);
  std::expected<void, IoError> made = make(temp);
  if (made && ::rename(temp.c_str(), target.path().c_str()) != 0)
    made = std::unexpected(IoError::last());
  // A rename between two names of one inode succeeds without removing either: when a restore
  // racing with this one has linked the same payload at the target meanwhile, the temporary
  // name is still there. It is ours alone, so it goes whatever the outcome.
  ::unlink(temp.c_str());
  return made;
}

std::expected<void, IoError> write_fresh(const NormalizedPath& output,
                                         std::span<const std::uint8_t> data,
                                         std::optional<std::uint32_t> mode) {
  return replace_with(output, [&](const std::string& temp) {
    return create_file(temp, NewFileMode::of(mode), [&](int fd) { return write_bytes(fd, data); });
  });
}

void touch_mtime(const NormalizedPath& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, path.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of the file `st` found at `path` besides `path` itself and the guard link that the
// launcher `peer` keeps of an archive while its line runs.
nlink_t other_names(const std::string& path, const struct stat& st, const Peer& peer) {
  nlink_t others = st.st_nlink > 0 ? st.st_nlink - 1 : 0;
  if (others > 0 && peer.pid != 0) {
    struct stat guard {};
    const std::string name = kestrum_compiler::archive_guard_name(path, peer.pid);
    if (::lstat(name.c_str(), &guard) == 0 && same_file(guard, st)) --others;
  }
  return others;
}

// Writes `data` into the file `path` leads to, as a tool opening it for writing does: the file
// made (with `new_mode`) where a symbolic link leads nowhere yet.
std::expected<void, IoError> write_through(const NormalizedPath& path,
                                           std::span<const std::uint8_t> data,
                                           std::optional<std::uint32_t> new_mode) {
  bool made = false;
  ScopedFd out{::open(path.path().c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC)};
  if (out.fd < 0 && errno == ENOENT) {
    out.fd = ::open(path.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC,
                    NewFileMode::of(new_mode).bits);
    made = out.fd >= 0;
  }
  if (out.fd < 0) return std::unexpected(IoError::last());
  std::expected<void, IoError> done = write_bytes(out.fd, data);
  if (done && made && new_mode &&
      ::fchmod(out.fd, static_cast<mode_t>(*new_mode & kestrum_artifact::kModeMask)) != 0)
    done = std::unexpected(IoError::last());
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0 && done) done = std::unexpected(IoError::last());
  return done;
}

// Whether `output` is the payload's one name in a build tree: the payload has no name but its
// own and this one.
bool only_other_name(const NormalizedPath& output, const struct stat& payload_stat) {
  struct stat st {};
  return ::lstat(output.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         same_file(st, payload_stat) && st.st_nlink == 2;
}

// Links the payload at `output`, replacing whatever name is there. A payload is linked at one
// output path at most: two build trees holding one inode would share its time (a hit in one
// would make the other's output look newer than its inputs) and every write made in place. False
// when no link may or can be made (the payload has a name in a build tree already, another file
// system, a payload gone meanwhile): the caller writes the bytes instead.
bool link_payload(const NormalizedPath& output, const NormalizedPath& payload,
                  const struct stat& payload_stat) {
  if (payload_stat.st_nlink > 1) return only_other_name(output, payload_stat);
  bool linked = ::link(payload.path().c_str(), output.path().c_str()) == 0;
  if (!linked) {
    if (errno != EEXIST) return false;
    linked = replace_with(output, [&](const std::string& temp) {
               if (::link(payload.path().c_str(), temp.c_str()) != 0)
                 return std::expected<void, IoError>(std::unexpected(IoError::last()));
               return std::expected<void, IoError>();
             }).has_value();
  }
  // A restore of the same payload at another path may have linked it meanwhile: then neither
  // link stays, and each writes a file of its own.
  return linked && only_other_name(output, payload_stat);
}

} // namespace

std::optional<std::uint32_t> plain_mode(std::optional<std::uint32_t> stored, const Peer& peer) {
  if (!peer.umask) return stored;
  const std::uint32_t base = stored && (*stored & 0111) != 0 ? 0777 : 0666;
  return base & ~*peer.umask & kestrum_artifact::kModeMask;
}

std::expected<void, IoError> writable_in_place(const NormalizedPath& output) {
  // access() asks with the real user, the client's own: the daemon serves only its own user.
  if (::access(output.path().c_str(), W_OK) == 0 || errno == ENOENT) return {};
  return std::unexpected(IoError::last());
}

std::expected<void, IoError> write_in_place_output(const NormalizedPath& output,
                                                   std::span<const std::uint8_t> data,
                                                   std::optional<std::uint32_t> new_mode,
                                                   const Peer& peer) {
  struct stat st {};
  if (::lstat(output.path().c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::last());
    return write_fresh(output, data, new_mode);
  }
  if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && other_names(output.path(), st, peer) > 0))
    return write_through(output, data, new_mode);
  if (!S_ISREG(st.st_mode)) return write_fresh(output, data, new_mode);
  // One name: a new file renamed over it ends as the tool's write in place would, and a reader
  // never sees half of it.
  if (auto writable = writable_in_place(output); !writable) return writable;
  return write_fresh(output, data, static_cast<std::uint32_t>(st.st_mode));
}

std::expected<Restored, IoError> write_cached_output(const NormalizedPath& output,
                                                     const NormalizedPath& payload,
                                                     const platform::SharedBytes& data,
                                                     std::optional<std::uint32_t> mode,
                                                     const PayloadProof& proof) {
  struct stat payload_stat {};
  bool linkable = proof.seals && ::lstat(payload.path().c_str(), &payload_stat) == 0 &&
                  S_ISREG(payload_stat.st_mode) &&
                  static_cast<std::uint64_t>(payload_stat.st_size) == data.size() &&
                  (!mode || (payload_stat.st_mode & kestrum_artifact::kModeMask) ==
                                (*mode & kestrum_artifact::kModeMask));
  bool damaged = false;
  if (linkable && !proof.seals->vouches(proof.position, payload_stat)) {
    // Changed since it was last known to hold the bytes (or never checked): hash it again.
    if (!proof.hash) {
      linkable = false;
    } else if (proof.reads == PayloadProof::Reads::Deferred) {
      return Restored::Deferred;
    } else if (artifacts::file_holds(payload, data.size(), *proof.hash, payload_stat)) {
      proof.seals->seal(proof.position, payload_stat);
    } else {
      linkable = false;
      damaged = true;
    }
  }
  if (linkable && link_payload(output, payload, payload_stat)) {
    touch_mtime(output);
    // The link and the new time moved the file's change time: seal what this restore left.
    struct stat after {};
    if (::lstat(output.path().c_str(), &after) == 0 && same_file(after, payload_stat))
      proof.seals->seal(proof.position, after);
    return Restored::Linked;
  }
  auto written = write_fresh(output, data.span(), mode);
  if (!written) return std::unexpected(written.error());
  return damaged ? Restored::Damaged : Restored::Written;
}

std::expected<void, IoError> write_private_output(const NormalizedPath& output,
                                                  const platform::SharedBytes& data,
                                                  std::optional<std::uint32_t> mode) {
  return write_fresh(output, data.span(), mode);
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::vector<NormalizedPath>> output_targets(const NormalizedPath& first,
                                                          const NormalizedPath& dir,
                                                          std::span<const std::string> names) {
  std::vector<NormalizedPath> targets;
  targets.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == 0) {
      targets.push_back(first);
      continue;
    }
    if (!is_single_component(names[i])) return std::nullopt;
    targets.push_back(dir.join(names[i]));
  }
  return targets;
}

std::expected<Restored, IoError>
restore_outputs(std::span<const NormalizedPath> targets, const NormalizedPath& artifacts_dir,
                std::string_view key, const kestrum_artifact::ArtifactIndex& index,
                std::span<const platform::SharedBytes> payloads, PayloadSeals* seals,
                PayloadProof::Reads reads, const Peer& peer,
                absl::FunctionRef<Placing(std::size_t)> placing) {
  if (targets.size() != index.output_count() || payloads.size() != index.output_count() ||
      index.output_sizes.size() != index.output_count())
    return std::unexpected(
        IoError::other(fmt::format("artifact {} has {} outputs, {} payloads and {} targets", key,
                                   index.output_count(), payloads.size(), targets.size())));
  for (std::size_t i = 0; i < payloads.size(); ++i)
    if (payloads[i].size() != index.output_sizes[i])
      return std::unexpected(
          IoError::other(fmt::format("payload {} of artifact {} holds {} bytes, {} stored", i, key,
                                     payloads[i].size(), index.output_sizes[i])));
  // A target there as something other than a file (a device such as /dev/null, a pipe, a socket,
  // a folder, or a link to one) is what the tool writes into, never a file to put in its place:
  // the line runs instead.
  for (const NormalizedPath& target : targets) {
    struct stat st {};
    if (::stat(target.path().c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(
          IoError::other(fmt::format("{} is there and is not a regular file", target.path())));
  }
  bool damaged = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Placing how = placing(i);
    if (how == Placing::Skip) continue;
    std::optional<std::uint32_t> stored;
    if (index.output_modes && i < index.output_modes->size()) stored = (*index.output_modes)[i];
    const std::optional<std::uint32_t> mode = plain_mode(stored, peer);
    if (how == Placing::InPlace) {
      if (auto done = write_in_place_output(targets[i], payloads[i].span(), mode, peer); !done)
        return std::unexpected(done.error());
      continue;
    }
    if (how == Placing::Private) {
      if (auto done = write_private_output(targets[i], payloads[i], mode); !done)
        return std::unexpected(done.error());
      continue;
    }
    const NormalizedPath payload = artifacts_dir.join(kestrum_artifact::payload_file_name(key, i));
    const PayloadProof proof{seals, i, index.verifiable() ? &(*index.payload_hashes)[i] : nullptr,
                             reads};
    auto written = write_cached_output(targets[i], payload, payloads[i], mode, proof);
    if (!written) return written;
    // Outputs put in place before stay: a retry that may read writes them again.
    if (*written == Restored::Deferred) return Restored::Deferred;
    if (*written == Restored::Damaged) damaged = true;
  }
  return damaged ? Restored::Damaged : Restored::Written;
}

std::expected<void, IoError> detach_output(const NormalizedPath& named, KeepContent keep,
                                           const Peer& peer) {
  struct stat st {};
  if (::lstat(named.path().c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last());
  }
  // A tool opening a symbolic link writes the file at its end: that file is the one to detach.
  // A dangling link leads to no file yet, and the tool creates a new one there.
  NormalizedPath path = named;
  if (S_ISLNK(st.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> target(
        ::realpath(named.path().c_str(), nullptr), &std::free);
    if (!target) {
      if (errno == ENOENT) return {};
      return std::unexpected(IoError::last());
    }
    path = NormalizedPath(std::string(target.get()));
    if (::lstat(path.path().c_str(), &st) != 0) return std::unexpected(IoError::last());
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return {};
  if (keep == KeepContent::No) {
    if (::unlink(path.path().c_str()) != 0 && errno != ENOENT)
      return std::unexpected(IoError::last());
    return {};
  }
  // Another name of the build's sees what the archiver writes in place, as after a plain run;
  // the launcher's guard keeps the archive as it was before the line.
  if (path != named || st.st_nlink != 2 || other_names(path.path(), st, peer) != 0) return {};
  ScopedFd in{::open(path.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(IoError::last());
  const auto copied = replace_with(path, [&](const std::string& temp) {
    return create_file(
        temp, NewFileMode::of(st.st_mode), [&](int fd) -> std::expected<void, IoError> {
          std::uint8_t buffer[65536];
          for (;;) {
            const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::last());
            if (n == 0) break;
            auto wrote = write_bytes(fd, std::span<const std::uint8_t>(buffer, std::size_t(n)));
            if (!wrote) return wrote;
          }
          const struct timespec times[2] = {st.st_atim, st.st_mtim};
          if (::futimens(fd, times) != 0) return std::unexpected(IoError::last());
          return {};
        });
  });
  return copied;
}

} // namespace kestrum_daemon::artifacts
