// What the end-to-end tests ask of the machine they run on: whether a tool is installed, and
// this process's environment as a request carries it. Plain functions, any thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline bool have(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/root/.cargo/bin/"})
    if (::access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  std::stringstream ss(path);
  for (std::string d; std::getline(ss, d, ':');)
    if (::access((d + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

inline EnvPairs process_env() {
  EnvPairs env;
  for (char** e = environ; *e; ++e) {
    std::string_view s(*e);
    auto eq = s.find('=');
    if (eq != std::string_view::npos) env.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return env;
}

} // namespace e2e
