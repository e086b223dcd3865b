// Seeds of the legacy ".meta" target: artifacts as the old store wrote them (an object with its
// depfile and a warning, a failed unit, an archive, none at all).
#include "fuzz_target.hpp"
#include "kestrum-protocol/wire.hpp"

namespace kestrum_fuzz {

TargetInfo target_info() {
  using namespace kestrum_protocol;
  using platform::SharedBytes;
  using namespace std::string_view_literals;
  const auto b = [](std::string_view s) { return SharedBytes::copy_of(s); };
  const ArtifactData artifacts[] = {
      {{{"a.o", b("\x7f"
                  "ELF\2\1\1\0\0\0\0"sv)},
        {"a.d", b("a.o: a.c shared.h\n")}},
       b(""),
       b("a.c:3:5: warning: unused variable 'x'\n"),
       0},
      {{}, b(""), b("bad.c:1:1: error: expected ';'\n"), 1},
      {{{"libutil.a", b("!<arch>\n")}}, b("ar: creating libutil.a\n"), b(""), 0},
      {},
  };
  TargetInfo info{"legacy_meta", GateSpec{Gate::None}, {}};
  for (const auto& a : artifacts) info.seeds.push_back(encode_payload(a).value());
  return info;
}

} // namespace kestrum_fuzz
