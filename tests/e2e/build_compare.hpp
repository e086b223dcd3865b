// The oracle of the differential builds: what a build left under out/ (every object, archive,
// executable and captured stream byte for byte, each depfile as its targets and dependencies in
// order), compared between a plain build and one through the launcher; and the bounded runs of
// ninja itself. Plain functions over their arguments.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bounded_run.hpp"

namespace e2e {

namespace fs = std::filesystem;

struct Depfile {
  std::vector<std::string> targets;
  std::vector<std::string> deps;
  bool operator==(const Depfile&) const = default;
};

// Make-style rules: "targets: deps" with backslash-newline continuations and backslash-escaped
// spaces; several rules are joined in order.
Depfile parse_depfile(const std::string& text);

// Every regular file under `root`/out by its path relative to `root`; a ".d" file as the text
// form of its parsed rule, so that line wrapping does not count.
using Outputs = std::map<std::string, std::string>;
Outputs collect_outputs(const fs::path& root);

// The differences as text, empty when there is none: files only on one side, and files whose
// bytes differ (with their sizes and the first differing offset).
std::string describe_differences(const Outputs& expected, const Outputs& actual);

// Removes out/ and ninja's own records, so the next build runs every command.
void clean_outputs(const fs::path& root);

// `ninja -k 0 -j4` in `root` with `env`, bounded by `limit`.
kestrum_test_client::RunResult run_ninja(const fs::path& root, const std::vector<std::string>& env,
                                         std::chrono::milliseconds limit);

} // namespace e2e
