/*
 * Classifies a variable name by searching it for fixed marks at any position, ignoring ASCII case;
 * "npm_token" matches at offset 4.
 */
#include "platform/secrets.hpp"

#include <algorithm>
#include <array>

namespace platform {

bool is_secret_env_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kMarks = {
      "TOKEN",  "SECRET",     "PASSWORD",    "PASSWD", "CREDENTIAL", "API_KEY",
      "APIKEY", "ACCESS_KEY", "PRIVATE_KEY", "AUTH",   "COOKIE"};
  // Folds ASCII only, independent of the locale. Only characters of the name are folded, so a new
  // mark must be written in upper case.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view mark) {
    return std::search(name.begin(), name.end(), mark.begin(), mark.end(),
                       [&](char a, char b) { return upper(a) == b; }) != name.end();
  });
}

} // namespace platform
