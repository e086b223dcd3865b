#include "kestrum-daemon/toolchain/link_outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "kestrum-artifact/artifact_index.hpp"
#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/artifacts/restore.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::toolchain {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::toolchain";

struct ReadFile {
  platform::SharedBytes bytes;
  std::uint32_t mode = 0;
};

// The whole regular file at `path` (following links, as the tool's reader would).
std::optional<ReadFile> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<ReadFile> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.insert(data.end(), buf, buf + n);
      } else if (n == 0) {
        out = ReadFile{platform::SharedBytes(std::move(data)),
                       static_cast<std::uint32_t>(st.st_mode)};
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

std::string name_of(const NormalizedPath& path) {
  const auto name = kestrum_core::path_util::file_name(path.path());
  return name ? platform::utf8_lossy(*name) : std::string();
}

// Whether a file at `path` was modified after `secs` (seconds since the epoch).
bool newer_than(const NormalizedPath& path, std::uint64_t secs) {
  struct stat st {};
  if (::lstat(path.path().c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec > static_cast<std::int64_t>(secs);
}

} // namespace

std::string output_directory(const CachedLinkPlan& plan, const std::string& cwd) {
  const auto parent = kestrum_core::path_util::parent(plan.output.path());
  return parent && !parent->empty() ? std::string(*parent) : cwd;
}

std::optional<std::vector<NormalizedPath>> link_targets(const CachedLinkPlan& plan,
                                                        const std::string& cwd,
                                                        std::span<const std::string> names) {
  const std::size_t fixed = 1 + plan.secondary_outputs.size();
  if (names.size() < fixed) return std::nullopt;
  std::vector<NormalizedPath> targets;
  targets.push_back(plan.output);
  targets.insert(targets.end(), plan.secondary_outputs.begin(), plan.secondary_outputs.end());
  const std::string dir = output_directory(plan, cwd);
  for (std::size_t i = fixed; i < names.size(); ++i) {
    if (!artifacts::is_single_component(names[i])) return std::nullopt;
    targets.emplace_back(kestrum_core::path_util::join(dir, names[i]));
  }
  return targets;
}

std::expected<artifacts::Restored, platform::IoError>
restore_link_outputs(const CachedLinkPlan& plan, std::span<const NormalizedPath> targets,
                     const NormalizedPath& artifacts_dir, const artifacts::CachedArtifact& artifact,
                     std::span<const platform::SharedBytes> payloads, const artifacts::Peer& peer) {
  const std::size_t fixed = 1 + plan.secondary_outputs.size();
  const auto& index = artifact.index;
  // The linker makes no folder: where an output's folder is gone, the plain link fails, and so
  // must this one, before any output is put back.
  for (const NormalizedPath& target : targets)
    if (auto parent = kestrum_core::path_util::parent(target.path()); parent && !parent->empty()) {
      struct stat st {};
      if (::stat(std::string(*parent).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(platform::IoError::other(
            fmt::format("the folder of {} does not exist", target.path())));
    }
  return artifacts::restore_outputs(
      targets, artifacts_dir, plan.key_hex, index, payloads, artifact.seals.get(),
      artifacts::PayloadProof::Reads::Allowed, peer, [&](std::size_t i) {
        if (i >= fixed && newer_than(targets[i], index.stored_at_secs)) {
          KESTRUM_DEBUG(kTarget, "side-effect file newer than the artifact, left alone",
                        {"file", targets[i].path()});
          return artifacts::Placing::Skip;
        }
        // Side-effect files are not detached before the next miss, and whatever writes them
        // then (the linker, the deploy hook) may do so in place: they get a copy, not the
        // payload. So does an archive, which the archiver writes in place where it has more
        // than one name.
        if (i == 0 && plan.updates_archive) return artifacts::Placing::InPlace;
        return i >= fixed ? artifacts::Placing::Private : artifacts::Placing::Link;
      });
}

void detach_link_outputs(const CachedLinkPlan& plan, const artifacts::Peer& peer) {
  // A failure leaves the file as it is: the tool then replaces or fails on it as it would.
  (void)artifacts::detach_output(
      plan.output, plan.updates_archive ? artifacts::KeepContent::Yes : artifacts::KeepContent::No,
      peer);
  for (const NormalizedPath& s : plan.secondary_outputs)
    (void)artifacts::detach_output(s, artifacts::KeepContent::No);
}

std::optional<CollectedOutputs> collect_link_outputs(const CachedLinkPlan& plan,
                                                     const DirSnapshot& before,
                                                     const std::string& out_dir) {
  CollectedOutputs got;
  std::set<std::string, std::less<>> known;
  auto take = [&](std::string name, ReadFile file) {
    known.insert(name);
    got.outputs.push_back({std::move(name), std::move(file.bytes)});
    got.modes.push_back(file.mode);
  };
  auto output = read_file(plan.output.path());
  if (!output) return std::nullopt;
  take(name_of(plan.output), std::move(*output));
  for (const NormalizedPath& s : plan.secondary_outputs) {
    auto file = read_file(s.path());
    if (!file) {
      KESTRUM_DEBUG(kTarget, "secondary output cannot be read, link not cached",
                    {"path", s.path()});
      return std::nullopt;
    }
    take(name_of(s), std::move(*file));
  }
  const std::string primary = name_of(plan.output);
  auto found = detect_side_effects(before, out_dir, primary, known);
  if (!found) return got;
  for (const SideEffectFile& f : *found) {
    auto file = read_file(f.path.path());
    if (!file) continue;
    KESTRUM_DEBUG(kTarget, "caching side-effect file", {"file", platform::utf8_lossy(f.file_name)},
                  {"size", file->bytes.size()});
    take(f.file_name, std::move(*file));
  }
  return got;
}

} // namespace kestrum_daemon::toolchain
