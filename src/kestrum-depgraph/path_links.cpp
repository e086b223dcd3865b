#include "kestrum-depgraph/path_links.hpp"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrum_depgraph::path_links {

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int kMaxHops = 40;

std::optional<std::string> read_link(const std::string& path, const struct stat& st) {
  std::string text(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2); // grew since the lstat
  }
}

// Pushes the components of `path` so that the first comes off the back first.
void push_components(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// Resolves `rest` from the physical directory `resolved` ("" is the root) as the kernel does,
// one component at a time, appending each link met (and each directory a ".." leaves) to `met`.
// None when a component cannot be looked at or the links loop. With `last`, what the lstat of
// the entry resolved to said (no link), unless a ".." or nothing was the last step.
std::optional<std::string> resolve_from(std::string resolved, std::string_view rest,
                                        std::vector<PathLink>& met,
                                        std::optional<struct stat>* last = nullptr) {
  std::vector<std::string> todo;
  push_components(rest, todo);
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (last) last->reset();
      if (!resolved.empty()) {
        met.push_back(PathLink{NormalizedPath::from_string(resolved), {}});
        resolved.resize(resolved.rfind('/'));
      }
      continue;
    }
    std::string next = resolved + "/" + c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      if (last) *last = st;
      continue;
    }
    auto target = read_link(next, st);
    if (!target || target->empty() || ++hops > kMaxHops) return std::nullopt;
    if (target->front() == '/') resolved.clear();
    push_components(*target, todo);
    met.push_back(PathLink{NormalizedPath::from_string(std::move(next)), std::move(*target)});
  }
  return resolved.empty() ? std::string("/") : resolved;
}

bool has_dot_dot(std::string_view path) {
  for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1))
    if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/'))
      return true;
  return false;
}

} // namespace

const NormalizedPath* PathLinks::resolved_of(const NormalizedPath& recorded) const {
  for (const auto& f : files)
    if (f.recorded == recorded) return &f.resolved;
  return nullptr;
}

NormalizedPath LinkWalker::record(std::string_view path) {
  if (path.empty() || path.front() != '/') return NormalizedPath::from_string(std::string(path));
  const std::size_t slash = path.rfind('/');
  // A dependency list names a few directories many times: found without a copy of the text.
  const std::string_view dir = path.substr(0, slash);
  auto found = dirs_.find(absl::string_view(dir.data(), dir.size()));
  if (found == dirs_.end()) {
    Dir d;
    d.resolved = resolve_from("", dir, d.met);
    found = dirs_.emplace(std::string(dir), std::move(d)).first;
  }
  const Dir& d = found->second;
  std::vector<PathLink> met = d.met;
  std::optional<std::string> resolved;
  std::optional<struct stat> last;
  if (d.resolved) {
    std::string base = *d.resolved == "/" ? std::string() : *d.resolved;
    resolved = resolve_from(std::move(base), path.substr(slash + 1), met, &last);
  }
  // What cannot be resolved does not exist as a file now; its hash fails wherever it is asked.
  if (!resolved) return NormalizedPath::from_string(std::string(path));
  for (auto& link : met)
    if (seen_links_.insert(link.path).second) out_.links.push_back(std::move(link));
  NormalizedPath target = NormalizedPath::from_string(std::move(*resolved));
  if (last) stats_.insert_or_assign(target, *last);
  if (has_dot_dot(path)) return target;
  NormalizedPath recorded = NormalizedPath::from_string(std::string(path));
  if (recorded != target && seen_files_.insert(recorded).second)
    out_.files.push_back(LinkedFile{recorded, std::move(target)});
  return recorded;
}

PathLinks LinkWalker::take() {
  PathLinks out = std::move(out_);
  out_ = {};
  seen_links_.clear();
  seen_files_.clear();
  return out;
}

bool links_hold(std::span<const PathLink> links) {
  return std::all_of(links.begin(), links.end(), [](const PathLink& l) {
    struct stat st {};
    if (::lstat(l.path.path().c_str(), &st) != 0) return false;
    if (l.target.empty()) return !S_ISLNK(st.st_mode);
    if (!S_ISLNK(st.st_mode)) return false;
    auto now = read_link(l.path.path(), st);
    return now && *now == l.target;
  });
}

std::vector<std::string> link_texts(std::span<const PathLink> links) {
  std::vector<std::string> out;
  out.reserve(2 * links.size());
  for (const auto& l : links) {
    out.push_back(l.path.path());
    out.push_back(l.target);
  }
  return out;
}

std::vector<std::string> file_texts(std::span<const LinkedFile> files) {
  std::vector<std::string> out;
  out.reserve(2 * files.size());
  for (const auto& f : files) {
    out.push_back(f.recorded.path());
    out.push_back(f.resolved.path());
  }
  return out;
}

std::optional<PathLinks> from_texts(std::span<const std::string> links,
                                    std::span<const std::string> files) {
  if (links.size() % 2 != 0 || files.size() % 2 != 0) return std::nullopt;
  PathLinks out;
  for (std::size_t i = 0; i < links.size(); i += 2)
    out.links.push_back(PathLink{NormalizedPath::from_string(links[i]), links[i + 1]});
  for (std::size_t i = 0; i < files.size(); i += 2)
    out.files.push_back(LinkedFile{NormalizedPath::from_string(files[i]),
                                   NormalizedPath::from_string(files[i + 1])});
  return out;
}

} // namespace kestrum_depgraph::path_links
