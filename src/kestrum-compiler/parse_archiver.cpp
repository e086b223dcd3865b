#include "kestrum-compiler/parse_archiver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum-compiler/ar_line.hpp"
#include "kestrum-compiler/link_common.hpp"
#include "kestrum-compiler/tool_name.hpp"
#include "kestrum-core/path_util.hpp"
#include "platform/utf8.hpp"

namespace kestrum_compiler::parse_archiver {
namespace {

using Result = Cacheable<ArchiveInvocation>;

Result gnu_scan(std::span<const std::string> args, ArchiverFamily family) {
  const ar_line::ArWords w = ar_line::read_ar_words(
      args, family == ArchiverFamily::GnuAr ? ar_line::Dialect::Gnu : ar_line::Dialect::Llvm);
  if (w.unread) return not_cacheable(*w.unread);
  if (w.letters.empty() && w.operands.empty()) return not_cacheable("no operation specified");
  const std::string_view op = w.letters;
  auto has = [&](char letter) { return w.has(letter); };
  if (has('x')) return not_cacheable("extract operation (x) not cacheable");
  if (has('t')) return not_cacheable("list operation (t) not cacheable");
  if (has('d')) return not_cacheable("delete operation (d) not cacheable");
  if (has('p')) return not_cacheable("print operation (p) not cacheable");
  if (!has('r') && !has('q')) return not_cacheable(fmt::format("unsupported operation: {}", op));

  ArchiveInvocation inv;
  inv.family = family;
  if (const std::size_t last = op.find_last_of("DU"); last != std::string_view::npos)
    inv.stamps = op[last] == 'D' ? MemberStamps::Zeroed : MemberStamps::Real;
  // "r" and "q" both keep the members of an archive that is already there.
  inv.existing_archive = ExistingArchive::Updated;
  if (has('u')) inv.replace = Replace::NewerOnly;
  if (const std::size_t last = op.find_last_of("sS");
      last != std::string_view::npos && op[last] == 'S')
    inv.index = ArchiveInvocation::SymbolIndex::Omitted;
  // The member to insert at, the instance count and GNU ar's library dependencies ("l", which
  // llvm-ar ignores): with the old archive kept they decide the result, so they enter the key
  // after the options.
  const std::size_t modifier_args = (has('a') || has('b') || has('i') ? 1 : 0) + (has('N') ? 1 : 0);
  if (w.operands.size() <= modifier_args) return not_cacheable("no archive file specified");
  const std::string& archive = args[w.operands[modifier_args]];
  inv.output = kestrum_core::NormalizedPath(archive);
  const auto members = std::span(w.operands).subspan(modifier_args + 1);
  for (const std::size_t k : members) inv.inputs.emplace_back(args[k]);
  if (inv.inputs.empty()) return not_cacheable("no input files specified");
  inv.key_args.emplace_back(op);
  inv.key_args.insert(inv.key_args.end(), w.options.begin(), w.options.end());
  if (w.libdeps) inv.key_args.push_back(*w.libdeps);
  for (std::size_t k = 0; k < modifier_args; ++k) inv.key_args.push_back(args[w.operands[k]]);
  // The archive records each member under its file name; a thin archive, or "P", under the
  // path as given, which a thin one makes relative to the archive's own directory.
  const bool thin = has('T') || w.has_option("--thin");
  if (thin) inv.key_args.push_back(archive);
  inv.reads_archive_inputs = thin || (family == ArchiverFamily::LlvmAr && has('L'));
  for (const std::size_t k : members) {
    const std::string_view member = args[k];
    inv.key_args.emplace_back(
        thin || has('P') ? member : kestrum_core::path_util::file_name(member).value_or(member));
  }
  return inv;
}

Result msvc_scan(std::span<const std::string> args) {
  ArchiveInvocation inv;
  inv.family = ArchiverFamily::MsvcLib;
  inv.stamps = MemberStamps::Real; // the librarian writes the time of the run unless told not to
  std::optional<std::string_view> output;
  std::optional<std::string_view> first_operand; // names the output when "/OUT:" does not
  bool list = false;
  for (const std::string& a : args) {
    const std::string name = msvc_option_name(a);
    if (name.starts_with("/EXTRACT:")) {
      return not_cacheable("extract operation (/EXTRACT) not cacheable");
    } else if (name.starts_with("/OUT:")) {
      output = std::string_view(a).substr(5);
    } else if (name == "/BREPRO") {
      inv.key_args.push_back(a);
      inv.stamps = MemberStamps::Zeroed;
    } else if (is_msvc_option(a)) {
      inv.key_args.push_back(a);
      if (name == "/LIST") list = true;
      if (auto file = msvc_file_operand(name, a)) inv.inputs.emplace_back(*file);
    } else {
      inv.inputs.emplace_back(a);
      inv.key_args.push_back(a); // the library records its members under the names given
      if (!first_operand) first_operand = a;
    }
  }
  if (list) return not_cacheable("list operation (/LIST) not cacheable");
  if (!first_operand) return not_cacheable("no input files specified");
  inv.output = output ? kestrum_core::NormalizedPath(*output)
                      : kestrum_core::NormalizedPath(kestrum_core::path_util::with_extension(
                            kestrum_core::normalize(*first_operand), "lib"));
  return inv;
}

} // namespace

std::optional<ArchiverFamily> detect_archiver_family(std::string_view archiver) {
  std::string_view stem = archiver;
  if (const auto s = kestrum_core::path_util::file_stem(archiver); s && platform::is_valid_utf8(*s))
    stem = *s;
  if (iequals_ascii(stem, "lib")) return ArchiverFamily::MsvcLib;
  if (stem.size() >= 7 && (stem.starts_with("llvm-ar") || stem.starts_with("llvm_ar")))
    return ArchiverFamily::LlvmAr;
  if (stem == "ar" || stem.ends_with("-ar")) return ArchiverFamily::GnuAr;
  return std::nullopt;
}

StampsRead stamps_read(const ArchiveInvocation& inv, ArchiverStampRules rules,
                       ArchiveFile existing) {
  // The librarian writes the time of its run, not its members'.
  if (inv.family == ArchiverFamily::MsvcLib) return StampsRead::None;
  const bool real = inv.stamps == MemberStamps::Real ||
                    (inv.stamps == MemberStamps::ToolDefault && !rules.zeroes_by_default);
  if (real) return StampsRead::All;
  const bool compares = inv.replace == Replace::NewerOnly && existing == ArchiveFile::Present &&
                        !rules.dates_only_when_real;
  return compares ? StampsRead::Date : StampsRead::None;
}

Result parse_archive_invocation(std::string_view archiver, std::span<const std::string> args) {
  const auto family = detect_archiver_family(archiver);
  if (!family) return not_cacheable(fmt::format("not a recognized archiver: {}", archiver));
  if (args.empty()) return not_cacheable("no arguments");
  if (auto refusal = response_file_refusal(args)) return not_cacheable(std::move(*refusal));
  return *family == ArchiverFamily::MsvcLib ? msvc_scan(args) : gnu_scan(args, *family);
}

} // namespace kestrum_compiler::parse_archiver
