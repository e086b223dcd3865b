/*
 * Turns the library's errors into text and converts the narrower error types into the general
 * Error. Each type holds a variant, and the message methods visit it with the one LeafText, so a
 * case reads the same whichever type carries it. The Error constructors unpack a nested
 * StorageError, so that its leaf sits directly in Error's variant. Since std::visit must handle
 * every alternative, a new leaf without a text does not compile.
 */
#include "vora/error.hpp"

namespace vora {

namespace {

// Inherits the call operators of several lambdas, so that together they form one visitor.
template <class... F> struct Overload : F... { using F::operator()...; };
// Lets Overload{a, b} deduce the lambda types, which cannot be spelled out.
template <class... F> Overload(F...) -> Overload<F...>;

// Text of every leaf variant; the error types differ only in which leaves they hold.
struct LeafText {
  std::string operator()(const Corrupted& e) const { return "DB corrupted: " + e.detail; }
  // The 3 is only printed; the limit itself is not checked here.
  std::string operator()(const ValueTooLarge& e) const {
    return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB",
                       e.length, 3);
  }
  std::string operator()(const Io& e) const { return "I/O error: " + e.error.message(); }
  std::string operator()(const PreviousIo&) const {
    return "Previous I/O error occurred. Please close and re-open the database.";
  }
  std::string operator()(const PoisonedLock& e) const {
    return "Poisoned internal lock: " + e.location.text();
  }
  std::string operator()(const TableTypeMismatch& e) const {
    return fmt::format("{} is of type Table<{}, {}>", e.table, e.key.name, e.value.name);
  }
  std::string operator()(const TableIsMultimap& e) const {
    return e.table + " is a multimap table";
  }
  std::string operator()(const TableIsNotMultimap& e) const {
    return e.table + " is not a multimap table";
  }
  std::string operator()(const DefinitionMismatch& e) const {
    // An absent width prints as None and a width of 8 as Some(8), which keeps a missing width
    // apart from any number.
    const auto width = e.width ? fmt::format("Some({})", *e.width) : std::string("None");
    return fmt::format(
        "Current definition of {} does not match stored definition (width={}, alignment={})",
        e.name.name, width, e.alignment);
  }
  std::string operator()(const TableDoesNotExist& e) const {
    return fmt::format("Table '{}' does not exist", e.table);
  }
  std::string operator()(const TableAlreadyExists& e) const {
    return fmt::format("Table '{}' already exists", e.table);
  }
  std::string operator()(const TableAlreadyOpened& e) const {
    return fmt::format("Table '{}' already opened at: {}", e.table, e.location.text());
  }
  std::string operator()(const DatabaseAlreadyOpen&) const {
    return "Database already open. Cannot acquire lock.";
  }
  std::string operator()(const RepairAborted&) const { return "Database repair aborted."; }
  std::string operator()(const UpgradeRequired& e) const {
    return fmt::format(
        "Manual upgrade required. Expected file format version {}, but file is version {}", 2,
        e.version);
  }
  std::string operator()(const SavepointInvalid&) const {
    return "Savepoint is invalid or cannot be created.";
  }
  // Covers a StorageError still nested in another error: it visits its own variant and adds no
  // prefix, so a Corrupted inside a TableError reads just like a bare one.
  std::string operator()(const StorageError& e) const { return e.message(); }
};

// Moves a variant's alternative into `Error`'s variant, flattening a wrapped StorageError.
template <class Variant> decltype(Error::value) flatten(const Variant& v);

// Each leaf is converted to Error's variant on return, so every alternative of StorageError must
// also be one of Error's, or this does not compile.
decltype(Error::value) flatten_storage(const StorageError& e) {
  return std::visit([](const auto& leaf) -> decltype(Error::value) { return leaf; }, e.value);
}

// For a StorageError both lambdas match equally well, and the language then prefers the one that
// is not a template. That choice does the unpacking; any other alternative takes the generic
// lambda and is copied across.
template <class Variant> decltype(Error::value) flatten(const Variant& v) {
  return std::visit(Overload{[](const StorageError& e) { return flatten_storage(e); },
                             [](const auto& leaf) -> decltype(Error::value) { return leaf; }},
                    v);
}

} // namespace

StorageError StorageError::poisoned_lock() {
  return {PoisonedLock{SourceLocation::from(std::source_location::current())}};
}

std::string StorageError::message() const {
  return std::visit(LeafText{}, value);
}

std::string TableError::message() const {
  return std::visit(LeafText{}, value);
}

// A storage error passes through unchanged and the context is dropped. Any other table error
// becomes corruption: context "open" with a missing table t gives the detail "open: Table 't' does
// not exist".
StorageError TableError::into_storage_error(std::string_view context) const {
  if (const auto* s = std::get_if<StorageError>(&value)) return *s;
  return StorageError::corrupted(fmt::format("{}: {}", context, message()));
}

// A StorageError holds leaves directly, so it skips the step that looks for a nested one.
Error::Error(const StorageError& e) : value(flatten_storage(e)) {}
Error::Error(const TableError& e) : value(flatten(e.value)) {}
Error::Error(const DatabaseError& e) : value(flatten(e.value)) {}
Error::Error(const SavepointError& e) : value(flatten(e.value)) {}

// Flattening does not alter the text: an Error made from a TableError gives the same message as
// that TableError.
std::string Error::message() const {
  return std::visit(LeafText{}, value);
}

} // namespace vora
