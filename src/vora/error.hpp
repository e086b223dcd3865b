// The engine's errors: one type per kind of operation (storage, tables, opening a database,
// transactions, commits, savepoints) and the umbrella `Error` into which each converts without
// loss. Plain values, safe to copy and use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/io_error.hpp"
#include "vora/type_name.hpp"

namespace vora {

// A place in the engine's source, shown as "file:line:column".
struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static SourceLocation from(const std::source_location& l) {
    return {l.file_name(), l.line(), l.column()};
  }
  std::string text() const { return fmt::format("{}:{}:{}", file, line, column); }
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// The leaf variants, shared by the error types that carry them.
struct Corrupted {
  std::string detail;
};
struct ValueTooLarge {
  std::uint64_t length = 0;
};
struct Io {
  platform::IoError error;
};
struct PreviousIo {};
struct PoisonedLock {
  SourceLocation location;
};
struct TableTypeMismatch {
  std::string table;
  TypeName key;
  TypeName value;
};
struct TableIsMultimap {
  std::string table;
};
struct TableIsNotMultimap {
  std::string table;
};
struct DefinitionMismatch {
  TypeName name;
  std::optional<std::uint64_t> width;
  std::uint64_t alignment = 0;
};
struct TableDoesNotExist {
  std::string table;
};
struct TableAlreadyExists {
  std::string table;
};
struct TableAlreadyOpened {
  std::string table;
  SourceLocation location;
};
struct DatabaseAlreadyOpen {};
struct RepairAborted {};
struct UpgradeRequired {
  std::uint8_t version = 0;
};
struct SavepointInvalid {};

struct StorageError {
  std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, PoisonedLock> value;

  static StorageError corrupted(std::string detail) { return {Corrupted{std::move(detail)}}; }
  static StorageError io(platform::IoError e) { return {Io{std::move(e)}}; }
  static StorageError previous_io() { return {PreviousIo{}}; }
  // A poisoned engine lock; every such error names this one routine.
  static StorageError poisoned_lock();

  template <class T> bool is() const { return std::holds_alternative<T>(value); }
  std::string message() const;
};

struct TableError {
  std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, DefinitionMismatch,
               TableDoesNotExist, TableAlreadyExists, TableAlreadyOpened, StorageError>
      value;

  template <class T> bool is() const { return std::holds_alternative<T>(value); }
  std::string message() const;
  // A table error met on a system table: `Storage` unwraps, anything else is `Corrupted` with
  // the context text, ": " and this error's text.
  StorageError into_storage_error(std::string_view context) const;
};

struct DatabaseError {
  std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, StorageError> value;
  template <class T> bool is() const { return std::holds_alternative<T>(value); }
};

struct TransactionError {
  StorageError storage;
};

struct CommitError {
  StorageError storage;
};

struct SavepointError {
  std::variant<SavepointInvalid, StorageError> value;
};

struct Error {
  std::variant<DatabaseAlreadyOpen, SavepointInvalid, RepairAborted, Corrupted, UpgradeRequired,
               ValueTooLarge, TableTypeMismatch, TableIsMultimap, TableIsNotMultimap,
               DefinitionMismatch, TableDoesNotExist, TableAlreadyExists, TableAlreadyOpened, Io,
               PreviousIo, PoisonedLock>
      value;

  Error(const StorageError& e);
  Error(const TableError& e);
  Error(const DatabaseError& e);
  Error(const TransactionError& e) : Error(e.storage) {}
  Error(const CommitError& e) : Error(e.storage) {}
  Error(const SavepointError& e);

  template <class T> bool is() const { return std::holds_alternative<T>(value); }
  std::string message() const;
};

} // namespace vora

template <> struct fmt::formatter<vora::StorageError> : fmt::formatter<std::string> {
  auto format(const vora::StorageError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
template <> struct fmt::formatter<vora::TableError> : fmt::formatter<std::string> {
  auto format(const vora::TableError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
template <> struct fmt::formatter<vora::Error> : fmt::formatter<std::string> {
  auto format(const vora::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
