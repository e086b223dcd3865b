// Which environment variables hold secrets. Client environments often carry tokens and
// passwords; wherever the daemon writes an environment out (journal lines, debug renderings)
// the values of these variables are replaced. Pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::string_view kRedacted = "<redacted>";

// True when the upper-cased name contains TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL, API_KEY,
// APIKEY, ACCESS_KEY, PRIVATE_KEY, AUTH or COOKIE.
bool is_secret_env_name(std::string_view name);

} // namespace platform
