#include "platform/secrets.hpp"

#include <string>

namespace platform {

bool is_secret_env_name(std::string_view name) {
  static constexpr std::string_view kMarks[] = {
      "TOKEN",  "SECRET",     "PASSWORD",    "PASSWD", "CREDENTIAL", "API_KEY",
      "APIKEY", "ACCESS_KEY", "PRIVATE_KEY", "AUTH",   "COOKIE",
  };
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view mark : kMarks)
    if (upper.find(mark) != std::string::npos) return true;
  return false;
}

} // namespace platform
