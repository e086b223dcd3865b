#include "kestrum-depgraph/search_list.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "kestrum-depgraph/unicode_text.hpp"

namespace kestrum_depgraph::search_list {
namespace {

constexpr std::string_view kQuoteStart = "#include \"...\" search starts here:";
constexpr std::string_view kAngledStart = "#include <...> search starts here:";
constexpr std::string_view kEnd = "End of search list.";
constexpr std::string_view kFramework = " (framework directory)";
constexpr std::string_view kNonexistent = "ignoring nonexistent directory \"";

// Options whose value (joined, or the next argument) says where headers are looked for or which
// ones the driver adds; a longer name comes before a shorter one it begins with.
constexpr std::array<std::string_view, 16> kJoinedOrNext = {
    "-I",          "-iquote",    "-isystem-after",     "-isystem",
    "-idirafter",  "-iprefix",   "-iwithprefixbefore", "-iwithprefix",
    "-isysroot",   "-B",         "-cxx-isystem",       "-F",
    "-iframework", "-imultilib", "-stdlib++-isystem",  "-x",
};
// Options whose value follows "=" or is the next argument.
constexpr std::array<std::string_view, 4> kEqualsOrNext = {"-target", "--config", "-resource-dir",
                                                           "--sysroot"};

// Options taken whole (a prefix ending in "=" stands for every value).
constexpr std::array<std::string_view, 16> kWhole = {
    "-nostdinc",
    "-nostdinc++",
    "-nostdlibinc",
    "-nobuiltininc",
    "-m32",
    "-m64",
    "-mx32",
    "-no-canonical-prefixes",
    "--no-default-config",
    "-stdlib=",
    "--target=",
    "--gcc-toolchain=",
    "--driver-mode=",
    "-I-",
    "-ffreestanding",
    "-fno-hosted",
};

// The folder clang's driver adds before each "usr/include" of its list for the target, under the
// system root too, only when it exists, saying nothing when it does not: the target's multiarch
// name, made from the triple of its "-cc1" line ("x86_64-pc-linux-gnu" gives
// "x86_64-linux-gnu"). None when the text holds no such line (gcc, or no compile run).
std::optional<std::string> clang_multiarch(std::string_view text) {
  const auto cc1 = text.find(" -cc1 ");
  if (cc1 == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(cc1, text.find('\n', cc1) - cc1);
  const auto at = line.find(" -triple ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view triple = line.substr(at + 9);
  triple = triple.substr(0, triple.find(' '));
  std::vector<std::string_view> parts;
  for (std::size_t from = 0; from <= triple.size();) {
    const auto dash = std::min(triple.find('-', from), triple.size());
    parts.push_back(triple.substr(from, dash - from));
    from = dash + 1;
  }
  if (parts.size() < 3 || parts[0].empty()) return std::nullopt;
  std::string arch(parts[0]);
  if (arch.size() == 4 && arch[0] == 'i' && arch.substr(2) == "86") arch = "i386";
  if (arch.starts_with("armv") || arch.starts_with("thumb")) arch = "arm";
  // arch-vendor-os-environment, or arch-os-environment
  std::string name = arch;
  for (std::size_t k = parts.size() == 3 ? 1 : 2; k < parts.size(); ++k)
    name.append("-").append(parts[k]);
  return name;
}

bool takes_whole(std::string_view a) {
  return std::any_of(kWhole.begin(), kWhole.end(), [&](std::string_view w) {
    return w.back() == '=' ? a.starts_with(w) : a == w;
  });
}

} // namespace

DriverSearchList parse_search_output(std::string_view text, std::string_view marker,
                                     const NormalizedPath& cwd) {
  DriverSearchList out;
  enum class In { None, Quote, Angled } in = In::None;
  std::vector<NormalizedPath> angled;
  std::size_t marker_at = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    line = unicode_text::trim(line);
    if (line == kQuoteStart) {
      in = In::Quote;
      continue;
    }
    if (line == kAngledStart) {
      in = In::Angled;
      out.printed = true;
      continue;
    }
    if (line == kEnd) break;
    if (in == In::None && line.starts_with(kNonexistent) && line.ends_with('"') &&
        line.size() > kNonexistent.size() + 1) {
      const std::string_view dir =
          line.substr(kNonexistent.size(), line.size() - kNonexistent.size() - 1);
      out.absent.push_back(dir.starts_with('/') ? NormalizedPath(dir) : cwd.join(dir));
      continue;
    }
    if (in == In::None || line.empty()) continue;
    if (line.ends_with(kFramework)) line.remove_suffix(kFramework.size());
    NormalizedPath dir = line.starts_with('/') ? NormalizedPath(line) : cwd.join(line);
    if (in == In::Quote) {
      out.quote.push_back(std::move(dir));
    } else if (line == marker) {
      marker_at = angled.size();
    } else {
      angled.push_back(std::move(dir));
    }
  }
  const std::size_t split = marker_at == std::string_view::npos ? 0 : marker_at;
  out.user.assign(angled.begin(), angled.begin() + static_cast<std::ptrdiff_t>(split));
  out.system.assign(angled.begin() + static_cast<std::ptrdiff_t>(split), angled.end());
  if (const auto multiarch = clang_multiarch(text)) {
    const auto listed = [&](const NormalizedPath& d) {
      return std::find(angled.begin(), angled.end(), d) != angled.end() ||
             std::find(out.absent.begin(), out.absent.end(), d) != out.absent.end();
    };
    for (const NormalizedPath& d : out.system) {
      if (!d.path().ends_with("/usr/include")) continue;
      NormalizedPath below = d.join(*multiarch);
      if (!listed(below)) out.absent.push_back(std::move(below));
    }
  }
  return out;
}

std::vector<std::string> search_options(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (takes_whole(a)) {
      out.push_back(a);
      continue;
    }
    const auto separate = [&] {
      out.push_back(a);
      if (i + 1 < args.size()) out.push_back(args[++i]);
    };
    bool matched = false;
    for (std::string_view opt : kEqualsOrNext) {
      if (a == opt)
        separate();
      else if (a.starts_with(opt) && a[opt.size()] == '=')
        out.push_back(a);
      else
        continue;
      matched = true;
      break;
    }
    if (matched) continue;
    for (std::string_view opt : kJoinedOrNext) {
      if (!a.starts_with(opt)) continue;
      if (a.size() == opt.size())
        separate();
      else
        out.push_back(a);
      break;
    }
  }
  return out;
}

std::vector<NormalizedPath> merge_in_order(std::span<const NormalizedPath> line,
                                           std::span<const NormalizedPath> driver) {
  std::vector<NormalizedPath> out;
  auto add = [&](const NormalizedPath& d) {
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  std::size_t next = 0; // the first line directory not yet placed
  for (const NormalizedPath& d : driver) {
    const auto at = std::find(line.begin() + static_cast<std::ptrdiff_t>(next), line.end(), d);
    if (at == line.end()) {
      add(d);
      continue;
    }
    // Line directories before this one that the driver did not print keep their place.
    const auto upto = static_cast<std::size_t>(at - line.begin());
    for (; next <= upto; ++next) add(line[next]);
  }
  for (; next < line.size(); ++next) add(line[next]);
  return out;
}

void apply_to(context::CompileContext& c, const DriverSearchList& driver) {
  if (!driver.printed) return;
  const auto in = [](const std::vector<NormalizedPath>& v, const NormalizedPath& d) {
    return std::find(v.begin(), v.end(), d) != v.end();
  };
  const auto named = [&](const NormalizedPath& d) {
    return in(c.iquote, d) || in(c.user, d) || in(c.system, d) || in(c.after, d);
  };
  // What the driver adds, as a set, before the line's lists take it in.
  std::vector<NormalizedPath> added;
  for (const auto* list : {&driver.quote, &driver.user, &driver.system, &driver.absent})
    for (const NormalizedPath& d : *list)
      if (!named(d)) added.push_back(d);
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  c.driver_dirs = std::move(added);
  std::vector<NormalizedPath> unplaced;
  for (const NormalizedPath& d : driver.absent)
    if (!named(d) && !in(unplaced, d)) unplaced.push_back(d);
  c.iquote = merge_in_order(c.iquote, driver.quote);
  c.user = merge_in_order(c.user, driver.user);
  std::vector<NormalizedPath> system;
  for (const NormalizedPath& d : driver.system)
    if (std::find(c.after.begin(), c.after.end(), d) == c.after.end()) system.push_back(d);
  // The driver prints the line's own system directories first, then its built-in ones; the
  // line's that do not exist belong among the former.
  std::size_t builtin = 0;
  while (builtin < system.size() && in(c.system, system[builtin])) ++builtin;
  std::vector<NormalizedPath> merged =
      merge_in_order(c.system, std::span<const NormalizedPath>(system).first(builtin));
  for (std::size_t k = builtin; k < system.size(); ++k)
    if (!in(merged, system[k])) merged.push_back(system[k]);
  c.system = std::move(merged);
  // First, a header appearing there is one every include may take instead of its own; last, a
  // header found there once it exists may be shadowed from every other directory.
  c.iquote.insert(c.iquote.begin(), unplaced.begin(), unplaced.end());
  c.after.insert(c.after.end(), unplaced.begin(), unplaced.end());
  c.unplaced = std::move(unplaced);
}

} // namespace kestrum_depgraph::search_list
