#include "kestrum-hash/hash_file_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kestrum_hash {
namespace {

ClockMacros of(std::initializer_list<ClockMacro> ms) {
  ClockMacros out;
  for (auto m : ms) out.add(m);
  return out;
}

using enum ClockMacro;

const struct Case {
  std::string text;
  ClockMacros want;
} kCases[] = {
    {"", {}},
    {"__DATE__", of({Date})},
    {"__TIME__", of({Time})},
    {"__TIMESTAMP__", of({Timestamp})},
    {"puts(__DATE__ \" \" __TIME__);\n", of({Date, Time})},
    {"#define STAMP __TIMESTAMP__\n", of({Timestamp})},
    // Comments and strings count: the text is not preprocessed.
    {"// built on __DATE__\n", of({Date})},
    {"\"__TIME__\"", of({Time})},
    {"x=__TIME__+1;__TIMESTAMP__", of({Time, Timestamp})},
    // Run together with an identifier character, it is another name.
    {"my__DATE__ __DATE__x ___TIME__ __TIME___ 1__TIME__", {}},
    // A dollar sign ends a name for the assembler's preprocessor and under
    // -fno-dollars-in-identifiers: `$__DATE__` may expand.
    {"pushl $__DATE__", of({Date})},
    {"x = __TIME__$;", of({Time})},
    {"__TIMESTAMP_ __TIMESTAMPS__ __DATE_ _DATE__ __date__ __TIM__", {}},
    {"__TIMESTAMP__x __TIME__STAMP__", {}},
    // Bytes outside ASCII do not join a name.
    {"\xC3\xA9__DATE__\xC3\xA9", of({Date})},
    {"____DATE__ (__DATE__)", of({Date})},
};

TEST(ClockMacroScan, Table) {
  for (const auto& c : kCases) EXPECT_EQ(scan_clock_macros(c.text), c.want) << c.text;
}

// Every text is also fed in two pieces at every split point, and byte by byte: a name or its
// neighbour on the other side of a seam must give the same answer as the whole text.
TEST(ClockMacroScan, PiecesGiveTheAnswerOfTheWhole) {
  for (const auto& base : kCases) {
    // Padded so that both the small-piece and the large-piece paths meet the seam.
    for (const std::string& text :
         {base.text, std::string(40, ' ') + base.text + "  ", std::string(40, 'a') + base.text}) {
      const ClockMacros whole = scan_clock_macros(text);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        ClockMacroScanner s;
        s.feed(std::string_view(text).substr(0, cut));
        s.feed(std::string_view(text).substr(cut));
        EXPECT_EQ(s.finish(), whole) << text << " cut at " << cut;
      }
      ClockMacroScanner bytes;
      for (char ch : text) bytes.feed(std::string_view(&ch, 1));
      EXPECT_EQ(bytes.finish(), whole) << text << " byte by byte";
    }
  }
}

// The vector loops look at groups and blocks of up to 1 KiB: every case is placed across every
// block and group boundary, in filler that holds single underscores but no pair, on every kernel
// the processor has.
TEST(ClockMacroScan, EveryKernelAtEveryBoundary) {
  std::string filler;
  while (filler.size() < 2300) filler += "a_b c_d; ";
  std::vector<std::size_t> offsets;
  for (std::size_t o = 0; o < 140; ++o) offsets.push_back(o);
  for (std::size_t o = 990; o < 1060; ++o) offsets.push_back(o);
  for (std::size_t o = 2020; o < 2060; ++o) offsets.push_back(o);
  for (const ScanKernel kernel : available_scan_kernels()) {
    for (const auto& c : kCases) {
      for (const std::size_t at : offsets) {
        std::string text = filler;
        text.replace(at, c.text.size(), c.text);
        // Neighbours that join no name.
        if (at > 0) text[at - 1] = ' ';
        if (at + c.text.size() < text.size()) text[at + c.text.size()] = ' ';
        EXPECT_EQ(scan_clock_macros(text, kernel), c.want)
            << "kernel " << int(kernel) << " at " << at << ": " << c.text;
      }
    }
  }
}

// The plainest reading of the rule, position by position.
ClockMacros reference_scan(std::string_view t) {
  const auto joins = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  ClockMacros out;
  const std::pair<std::string_view, ClockMacro> names[] = {
      {"__DATE__", Date}, {"__TIME__", Time}, {"__TIMESTAMP__", Timestamp}};
  for (std::size_t i = 0; i < t.size(); ++i)
    for (const auto& [name, macro] : names)
      if (t.substr(i, name.size()) == name && (i == 0 || !joins(t[i - 1])) &&
          (i + name.size() == t.size() || !joins(t[i + name.size()])))
        out.add(macro);
  return out;
}

// Random texts dense in underscores, name fragments and neighbours that join or do not, on every
// kernel whole and through the scanner in random pieces, against the reference.
TEST(ClockMacroScan, AgreesWithAPlainScanOnRandomTexts) {
  std::mt19937 rng(20261216);
  const std::string_view atoms[] = {
      "_", "__", "D",    "T",  "ATE__",    "IME__",    "STAMP__",     " ", "$",
      "1", "x",  "\xC3", "\n", "__DATE__", "__TIME__", "__TIMESTAMP", "(", "\x80"};
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const std::size_t atoms_in = rng() % (round % 4 == 0 ? 1200 : 60);
    for (std::size_t i = 0; i < atoms_in; ++i) text += atoms[rng() % std::size(atoms)];
    const ClockMacros want = reference_scan(text);
    for (const ScanKernel kernel : available_scan_kernels())
      ASSERT_EQ(scan_clock_macros(text, kernel), want) << "kernel " << int(kernel) << ": " << text;
    ClockMacroScanner pieces;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t len =
          std::min<std::size_t>(text.size() - at, rng() % 3 ? rng() % 16 : rng() % 1500);
      pieces.feed(std::string_view(text).substr(at, len));
      at += len;
    }
    ASSERT_EQ(pieces.finish(), want) << text;
  }
}

TEST(ClockMacroScan, NamesFarApartInALongText) {
  std::string text(100000, 'q');
  text.replace(0, 8, "__DATE__");
  text[8] = ' ';
  text.replace(text.size() - 13, 13, "__TIMESTAMP__");
  text[text.size() - 14] = ' ';
  EXPECT_EQ(scan_clock_macros(text), of({Date, Timestamp}));
}

TEST(ClockMacroScan, WhetherTheOutputDependsOnTheClock) {
  using enum SourceDateEpoch;
  const struct {
    ClockMacros named;
    std::optional<std::string_view> epoch;
    SourceDateEpoch compiler;
    bool depends;
  } cases[] = {
      {{}, std::nullopt, Ignored, false},
      {of({Date}), std::nullopt, Honoured, true},
      {of({Time}), "1700000000", Honoured, false},
      {of({Date, Time}), "0", Honoured, false},
      {of({Date}), "1700000000", Ignored, true},
      {of({Timestamp}), "1700000000", Honoured, true},
      {of({Date, Timestamp}), "1700000000", Honoured, true},
      // Values the compiler would not take as a time.
      {of({Date}), "", Honoured, true},
      {of({Time}), "-5", Honoured, true},
      {of({Time}), "17e8", Honoured, true},
      {of({Time}), "9999999999999", Honoured, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_depends_on_clock(c.named, c.epoch, c.compiler), c.depends)
        << int(c.named.bits) << " " << c.epoch.value_or("(unset)");
}

} // namespace
} // namespace kestrum_hash
