/*
 * Answers from constant tables whether a driver argument takes the following ones as its value,
 * whether it carries its value after "=", and whether an operand's extension is one the driver
 * compiles. An index built at compile time groups the option names by length and records their
 * last characters, so separate_value_option can turn an argument away before comparing any text.
 * joined_value_option cuts its argument at "=" and asks that same lookup, so both forms agree on
 * the short name and on which driver accepts the option. The returned short names are views into
 * the constant table.
 */
#include "kestrum-compiler/gnu_options.hpp"

#include <algorithm>
#include <array>

namespace kestrum_compiler {
namespace {

// A set of bits, so that Both is Gcc | Clang and one AND tells whether an entry applies to a
// driver. GnuDriver numbers its values from 0 and must be translated before such a test.
enum class Drivers : std::uint8_t { Gcc = 1, Clang = 2, Both = 3 };

struct Entry {
  std::string_view name;
  // What callers compare with, so that they need to know one spelling only: "--output" and "-o"
  // both report "-o".
  std::string_view canonical;
  Drivers drivers;
  // How many following arguments belong to the option. gnu_scan skips this many, so a wrong count
  // would make it read a value as a source file or a source file as a value.
  std::uint8_t values;
};

// Checked against `gcc -###` and `clang -###` of gcc 12 and clang 14: each option listed for a
// driver takes the next argument away from the inputs there; every option listed for one driver
// only is read by the other as a flag (the next argument then is an input) or refused. Both
// refuse "-std" without "=" (the compile fails whichever way its next argument is read); gcc reads
// "--target" as a flag and clang refuses it without "=". Sorted by bytes for the binary search.
constexpr std::array<Entry, 129> kOptions = {{
    {"--analyzer-output", "--analyzer-output", Drivers::Clang, 1},
    {"--assert", "-A", Drivers::Both, 1},
    {"--define-macro", "-D", Drivers::Both, 1},
    {"--dumpbase", "-dumpbase", Drivers::Gcc, 1},
    {"--dumpdir", "-dumpdir", Drivers::Gcc, 1},
    {"--entry", "-e", Drivers::Gcc, 1},
    {"--for-assembler", "-Xassembler", Drivers::Gcc, 1},
    {"--for-linker", "-Xlinker", Drivers::Both, 1},
    {"--force-link", "-u", Drivers::Both, 1},
    {"--imacros", "-imacros", Drivers::Both, 1},
    {"--include", "-include", Drivers::Both, 1},
    {"--include-directory", "-I", Drivers::Both, 1},
    {"--include-directory-after", "-idirafter", Drivers::Both, 1},
    {"--include-prefix", "-iprefix", Drivers::Both, 1},
    {"--include-with-prefix", "-iwithprefix", Drivers::Both, 1},
    {"--include-with-prefix-after", "-iwithprefix", Drivers::Both, 1},
    {"--include-with-prefix-before", "-iwithprefixbefore", Drivers::Both, 1},
    {"--language", "-x", Drivers::Both, 1},
    {"--library-directory", "-L", Drivers::Both, 1},
    {"--no-system-header-prefix", "--no-system-header-prefix", Drivers::Clang, 1},
    {"--output", "-o", Drivers::Both, 1},
    {"--param", "--param", Drivers::Both, 1},
    {"--prefix", "-B", Drivers::Both, 1},
    {"--rtlib", "--rtlib", Drivers::Clang, 1},
    {"--serialize-diagnostics", "--serialize-diagnostics", Drivers::Clang, 1},
    {"--specs", "--specs", Drivers::Gcc, 1},
    {"--std", "-std", Drivers::Clang, 1},
    {"--stdlib", "--stdlib", Drivers::Clang, 1},
    {"--sysroot", "--sysroot", Drivers::Both, 1},
    {"--system-header-prefix", "--system-header-prefix", Drivers::Clang, 1},
    {"--undefine-macro", "-U", Drivers::Both, 1},
    {"-A", "-A", Drivers::Both, 1},
    {"-B", "-B", Drivers::Both, 1},
    {"-D", "-D", Drivers::Both, 1},
    {"-F", "-F", Drivers::Both, 1},
    {"-G", "-G", Drivers::Clang, 1},
    {"-I", "-I", Drivers::Both, 1},
    {"-L", "-L", Drivers::Both, 1},
    {"-MF", "-MF", Drivers::Both, 1},
    {"-MJ", "-MJ", Drivers::Clang, 1},
    {"-MQ", "-MQ", Drivers::Both, 1},
    {"-MT", "-MT", Drivers::Both, 1},
    {"-T", "-T", Drivers::Both, 1},
    {"-Tbss", "-Tbss", Drivers::Both, 1},
    {"-Tdata", "-Tdata", Drivers::Both, 1},
    {"-Ttext", "-Ttext", Drivers::Both, 1},
    {"-U", "-U", Drivers::Both, 1},
    {"-Xanalyzer", "-Xanalyzer", Drivers::Clang, 1},
    {"-Xarch_device", "-Xarch_device", Drivers::Clang, 1},
    {"-Xarch_host", "-Xarch_host", Drivers::Clang, 1},
    {"-Xassembler", "-Xassembler", Drivers::Both, 1},
    {"-Xclang", "-Xclang", Drivers::Clang, 1},
    {"-Xcuda-fatbinary", "-Xcuda-fatbinary", Drivers::Clang, 1},
    {"-Xcuda-ptxas", "-Xcuda-ptxas", Drivers::Clang, 1},
    {"-Xlinker", "-Xlinker", Drivers::Both, 1},
    {"-Xopenmp-target", "-Xopenmp-target", Drivers::Clang, 1},
    {"-Xpreprocessor", "-Xpreprocessor", Drivers::Both, 1},
    {"-allowable_client", "-allowable_client", Drivers::Clang, 1},
    {"-arch", "-arch", Drivers::Clang, 1},
    {"-arcmt-migrate-report-output", "-arcmt-migrate-report-output", Drivers::Clang, 1},
    {"-aux-info", "-aux-info", Drivers::Gcc, 1},
    {"-b", "-b", Drivers::Clang, 1},
    {"-bundle_loader", "-bundle_loader", Drivers::Clang, 1},
    {"-client_name", "-client_name", Drivers::Clang, 1},
    {"-compatibility_version", "-compatibility_version", Drivers::Clang, 1},
    {"-current_version", "-current_version", Drivers::Clang, 1},
    {"-cxx-isystem", "-cxx-isystem", Drivers::Clang, 1},
    {"-dependency-dot", "-dependency-dot", Drivers::Clang, 1},
    {"-dependency-file", "-dependency-file", Drivers::Clang, 1},
    {"-dumpbase", "-dumpbase", Drivers::Gcc, 1},
    {"-dumpbase-ext", "-dumpbase-ext", Drivers::Gcc, 1},
    {"-dumpdir", "-dumpdir", Drivers::Gcc, 1},
    {"-dylib_file", "-dylib_file", Drivers::Clang, 1},
    {"-dylinker_install_name", "-dylinker_install_name", Drivers::Clang, 1},
    {"-e", "-e", Drivers::Both, 1},
    {"-exported_symbols_list", "-exported_symbols_list", Drivers::Clang, 1},
    {"-filelist", "-filelist", Drivers::Clang, 1},
    {"-force_load", "-force_load", Drivers::Clang, 1},
    {"-framework", "-framework", Drivers::Clang, 1},
    {"-idirafter", "-idirafter", Drivers::Both, 1},
    {"-iframework", "-iframework", Drivers::Clang, 1},
    {"-iframeworkwithsysroot", "-iframeworkwithsysroot", Drivers::Clang, 1},
    {"-imacros", "-imacros", Drivers::Both, 1},
    {"-image_base", "-image_base", Drivers::Clang, 1},
    {"-imultilib", "-imultilib", Drivers::Both, 1},
    {"-include", "-include", Drivers::Both, 1},
    {"-include-pch", "-include-pch", Drivers::Clang, 1},
    {"-init", "-init", Drivers::Clang, 1},
    {"-install_name", "-install_name", Drivers::Clang, 1},
    {"-iprefix", "-iprefix", Drivers::Both, 1},
    {"-iquote", "-iquote", Drivers::Both, 1},
    {"-isysroot", "-isysroot", Drivers::Both, 1},
    {"-isystem", "-isystem", Drivers::Both, 1},
    {"-isystem-after", "-isystem-after", Drivers::Clang, 1},
    {"-ivfsoverlay", "-ivfsoverlay", Drivers::Clang, 1},
    {"-iwithprefix", "-iwithprefix", Drivers::Both, 1},
    {"-iwithprefixbefore", "-iwithprefixbefore", Drivers::Both, 1},
    {"-iwithsysroot", "-iwithsysroot", Drivers::Clang, 1},
    {"-l", "-l", Drivers::Both, 1},
    {"-mllvm", "-mllvm", Drivers::Clang, 1},
    {"-multiply_defined", "-multiply_defined", Drivers::Clang, 1},
    {"-o", "-o", Drivers::Both, 1},
    {"-pagezero_size", "-pagezero_size", Drivers::Clang, 1},
    {"-read_only_relocs", "-read_only_relocs", Drivers::Clang, 1},
    {"-resource-dir", "-resource-dir", Drivers::Clang, 1},
    {"-rpath", "-rpath", Drivers::Clang, 1},
    {"-sectalign", "-sectalign", Drivers::Clang, 3},
    {"-sectcreate", "-sectcreate", Drivers::Clang, 3},
    {"-sectobjectsymbols", "-sectobjectsymbols", Drivers::Clang, 2},
    {"-sectorder", "-sectorder", Drivers::Clang, 3},
    {"-seg1addr", "-seg1addr", Drivers::Clang, 1},
    {"-seg_addr_table", "-seg_addr_table", Drivers::Clang, 1},
    {"-seg_addr_table_filename", "-seg_addr_table_filename", Drivers::Clang, 1},
    {"-segaddr", "-segaddr", Drivers::Clang, 2},
    {"-segprot", "-segprot", Drivers::Clang, 3},
    {"-segs_read_only_addr", "-segs_read_only_addr", Drivers::Clang, 1},
    {"-segs_read_write_addr", "-segs_read_write_addr", Drivers::Clang, 1},
    {"-std", "-std", Drivers::Both, 1},
    {"-target", "-target", Drivers::Clang, 1},
    {"-u", "-u", Drivers::Both, 1},
    {"-umbrella", "-umbrella", Drivers::Clang, 1},
    {"-unexported_symbols_list", "-unexported_symbols_list", Drivers::Clang, 1},
    {"-weak_framework", "-weak_framework", Drivers::Clang, 1},
    {"-weak_library", "-weak_library", Drivers::Clang, 1},
    {"-weak_reference_mismatches", "-weak_reference_mismatches", Drivers::Clang, 1},
    {"-working-directory", "-working-directory", Drivers::Clang, 1},
    {"-wrapper", "-wrapper", Drivers::Gcc, 1},
    {"-x", "-x", Drivers::Both, 1},
    {"-z", "-z", Drivers::Both, 1},
}};

// An entry added out of order stops the build. Equal neighbours pass this check; the lookup would
// then use the earlier of the two.
static_assert(std::is_sorted(kOptions.begin(), kOptions.end(),
                             [](const Entry& a, const Entry& b) { return a.name < b.name; }));

// The lookup runs for every argument of every request: entries are found by their length first,
// so that the joined forms that fill real lines ("-I/long/path", "-DNAME=1") mostly compare
// against nothing or a handful of names.
constexpr std::size_t kLongestName = [] {
  // Computed from the table, so a longer name added there enlarges the index arrays and the length
  // limit of the lookup along with it.
  std::size_t longest = 0;
  for (const Entry& e : kOptions) longest = std::max(longest, e.name.size());
  return longest;
}();

// The names of length n are the entries at order[start[n]] up to, but not including, order[start[n
// + 1]]. A length that no name has gives an empty range.
struct LengthIndex {
  std::array<std::uint8_t, kOptions.size()> order{};  // entry positions by name length
  // Two more than kLongestName: one because lengths count from 0, one so that the longest length
  // also has an end to read.
  std::array<std::uint8_t, kLongestName + 2> start{}; // where each length begins in `order`
  // Per length, the last characters (ASCII) that some name of that length ends with.
  std::array<std::array<std::uint64_t, 2>, kLongestName + 1> last{};

  // A quick refusal, not a match: true only means that some name of this length ends with the same
  // character. The argument must not be empty or longer than kLongestName, which the caller
  // checks. For "-c" the character is 99, so bit 35 of word 1 is tested; no two-character name
  // ends in "c", and the answer is false.
  constexpr bool may_hold(std::string_view arg) const {
    const auto c = static_cast<unsigned char>(arg.back());
    return c < 128 && ((last[arg.size()][c / 64] >> (c % 64)) & 1) != 0;
  }
};

constexpr LengthIndex kByLength = [] {
  // Positions and range ends are stored in one byte each. The final end equals the number of
  // entries, so 255 is the most that fits.
  static_assert(kOptions.size() <= 255);
  LengthIndex index;
  std::size_t at = 0;
  // One pass over the table per length, all of it at compile time. No name is shorter than two
  // characters, so start[2] is 0; the 16 names of two characters make start[3] 16, and the four of
  // three characters make start[4] 20.
  for (std::size_t length = 0; length <= kLongestName; ++length) {
    index.start[length] = static_cast<std::uint8_t>(at);
    for (std::size_t k = 0; k < kOptions.size(); ++k)
      if (kOptions[k].name.size() == length) {
        index.order[at++] = static_cast<std::uint8_t>(k);
        const auto c = static_cast<unsigned char>(kOptions[k].name.back());
        // Must set the same word and bit that may_hold tests, or the lookup would refuse a listed
        // name. The names are ASCII, so c / 64 is 0 or 1.
        index.last[length][c / 64] |= std::uint64_t{1} << (c % 64);
      }
  }
  // Closes the range of the longest names, which have no following length to do it.
  index.start[kLongestName + 1] = static_cast<std::uint8_t>(at);
  return index;
}();

// Written without the dot. Each letter case that counts has its own entry: "CPP" is found and
// "Cpp" is not. Object and library extensions such as "o", "a" and "so" are absent, as those
// operands go to the linker.
constexpr std::array<std::string_view, 54> kCompiledExtensions = {
    "c",   "C",   "i",   "m",   "M",   "mi",   "mii", "cc",  "cp",  "cxx", "cpp",
    "CPP", "c++", "ii",  "mm",  "ixx", "cppm", "s",   "S",   "sx",  "h",   "hh",
    "H",   "hp",  "hxx", "hpp", "HPP", "h++",  "tcc", "cu",  "hip", "cl",  "ll",
    "bc",  "f",   "for", "ftn", "F",   "FOR",  "fpp", "FPP", "FTN", "f90", "f95",
    "f03", "f08", "F90", "F95", "F03", "F08",  "go",  "d",   "ads", "adb"};

} // namespace

bool is_driver_compiled_extension(std::string_view extension) {
  return std::find(kCompiledExtensions.begin(), kCompiledExtensions.end(), extension) !=
         kCompiledExtensions.end();
}

// Every family but Gcc gets Clang's reading, Msvc included. detect_family reports Gcc for a name
// it does not recognise, which is how unknown compilers come to be read as gcc.
GnuDriver gnu_driver_for(CompilerFamily family) {
  return family == CompilerFamily::Gcc ? GnuDriver::Gcc : GnuDriver::Clang;
}

std::optional<SeparateValueOption> separate_value_option(std::string_view arg, GnuDriver driver) {
  // These limits come first because may_hold reads the last character and indexes its arrays by
  // the length. They also turn away a lone "-".
  if (arg.size() > kLongestName || arg.size() < 2 || arg.front() != '-') return std::nullopt;
  if (!kByLength.may_hold(arg)) return std::nullopt;
  const Entry* it = nullptr;
  // Only names of exactly this length are visited: "-I/usr/include" is compared with the
  // 14-character names at most, never with "-I", so a joined form does not match its option.
  for (std::size_t at = kByLength.start[arg.size()]; at < kByLength.start[arg.size() + 1]; ++at) {
    const Entry& e = kOptions[kByLength.order[at]];
    // Lengths are equal: the last character tells most names apart without a call.
    if (e.name.back() == arg.back() && e.name == arg) {
      it = &e;
      break;
    }
  }
  if (it == nullptr) return std::nullopt;
  // GnuDriver::Gcc is 0 and would match no entry if it were used as the mask itself.
  const auto wanted =
      static_cast<std::uint8_t>(driver == GnuDriver::Gcc ? Drivers::Gcc : Drivers::Clang);
  // A name listed for the other driver only counts as not found: "-aux-info" takes a value under
  // Gcc, but under Clang the caller gets nothing and the next argument stays an operand.
  if ((static_cast<std::uint8_t>(it->drivers) & wanted) == 0) return std::nullopt;
  return SeparateValueOption{it->canonical, it->values};
}

std::optional<JoinedValueOption> joined_value_option(std::string_view arg, GnuDriver driver) {
  if (!arg.starts_with("--")) return std::nullopt;
  // The first "=" splits the argument, so a value may hold more of them: "--define-macro=A=1"
  // gives "-D" with the value "A=1". An empty value is passed on too: "--output=" gives "-o" with
  // empty text.
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto option = separate_value_option(arg.substr(0, eq), driver);
  // Text after one "=" can stand for a single value only, so an option that takes two or three is
  // not read in this form.
  if (!option || option->values != 1) return std::nullopt;
  return JoinedValueOption{option->canonical, arg.substr(eq + 1)};
}

} // namespace kestrum_compiler
