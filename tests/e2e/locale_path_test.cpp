// The locale search path: glibc finds the locale LANG names along LOCPATH, and the same LANG gives
// other messages where LOCPATH holds that locale (gcc quotes with U+2018 under a UTF-8 one) than
// where it holds none. Each row is a real pair played through the daemon (see pair_play.hpp).
// The locale is built with localedef into the test's folder, under a name no system has.
#include "pair_play.hpp"

namespace e2e {
namespace {

class LocalePath : public PairPlay {};

const std::string kLocale = "kestrum_TEST.UTF-8";
const std::string kWarns =
    "printf 'int f(void) { int unused; return 0; }\\nint main(void) { return f(); }\\n' > w.c";

// Links are keyed by content alone: each row directory's object is its own.
const std::string kObject =
    R"x(printf 'const char *where = "%s";\nint main(void) { return 0; }\n' "$(basename "$PWD")" )x"
    R"x(> m.c && gcc -c m.c -o m.o)x";

TEST_F(LocalePath, TheLocaleSearchPathIsInTheKeyWhereTheLocaleIs) {
  const fs::path none = home_.root() / "no-locales";
  const fs::path built = home_.root() / "locales";
  fs::create_directories(none);
  fs::create_directories(built);
  if (sh("localedef -i de_DE -f UTF-8 " + shell_quoted((built / kLocale).native()) +
             " > /dev/null 2>&1",
         home_.root()) != 0 ||
      !fs::exists(built / kLocale))
    GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here (Debian's package locales is "
                    "missing)";
  const EnvPairs without{{"LANG", kLocale}, {"LOCPATH", none.native()}};
  const EnvPairs with{{"LANG", kLocale}, {"LOCPATH", built.native()}};
  const std::vector<std::string> compile{"-Wall", "-c", "w.c", "-o", "w.o"};
  play({
      {"gcc -c, LOCPATH holding the locale", Via::Compile, "gcc", compile, "w.o", kWarns, "true",
       without, with},
      {"gcc -c, LOCPATH losing the locale", Via::Compile, "gcc", compile, "w.o", kWarns, "true",
       with, without},
      // The driver warns of the option, quoted as the locale says.
      {"gcc link, LOCPATH holding the locale",
       Via::Link,
       "gcc",
       {"-o", "app", "m.o", "-x", "c"},
       "app",
       kObject,
       "true",
       without,
       with},
      {"gcc -c, the same LOCPATH", Via::Compile, "gcc", compile, "w.o", kWarns, "true", with, with,
       true, false},
  });
}

} // namespace
} // namespace e2e
