/*
 * Pins down the exact message texts of the engine's errors and the rules for converting between
 * them. Each per-operation error is turned into the umbrella `Error`, whose message or held
 * variant is then compared. Errors raised on system tables go through `into_storage_error`
 * instead, which keeps storage errors and turns the rest into corruption.
 */
#include "vora/error.hpp"

#include <gtest/gtest.h>

namespace vora {
namespace {

TEST(EngineErrors, DisplayTextsOfEveryVariant) {
  const TypeName str{TypeKind::Internal, "&str"};
  const struct {
    // The field has the umbrella type, so each row also runs the converting constructor of the
    // error it is initialised from.
    Error error;
    std::string text;
  } cases[] = {
      {StorageError::corrupted("bad page"), "DB corrupted: bad page"},
      {StorageError{ValueTooLarge{4000000000}},
       "The value (length=4000000000) being inserted exceeds the maximum of 3GiB"},
      {StorageError::io(platform::IoError::from_errno(EIO)),
       "I/O error: Input/output error (os error 5)"},
      {StorageError::previous_io(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TableError{TableTypeMismatch{"t", str, TypeName{TypeKind::Internal, "&[u8]"}}},
       "t is of type Table<&str, &[u8]>"},
      {TableError{TableIsMultimap{"m"}}, "m is a multimap table"},
      {TableError{TableIsNotMultimap{"m"}}, "m is not a multimap table"},
      {TableError{DefinitionMismatch{str, 16, 1}},
       "Current definition of &str does not match stored definition (width=Some(16), "
       "alignment=1)"},
      {TableError{DefinitionMismatch{str, std::nullopt, 1}},
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {TableError{TableDoesNotExist{"x"}}, "Table 'x' does not exist"},
      {TableError{TableAlreadyExists{"x"}}, "Table 'x' already exists"},
      {TableError{TableAlreadyOpened{"x", SourceLocation{"a.cpp", 3, 7}}},
       "Table 'x' already opened at: a.cpp:3:7"},
      {DatabaseError{DatabaseAlreadyOpen{}}, "Database already open. Cannot acquire lock."},
      {DatabaseError{RepairAborted{}}, "Database repair aborted."},
      {DatabaseError{UpgradeRequired{1}},
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {SavepointError{SavepointInvalid{}}, "Savepoint is invalid or cannot be created."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// `Error` has no `StorageError` alternative, so a wrapped storage error has to come out as its own
// leaf: an `Io` inside a `TableError` is found directly as `Io`, with the same text as when
// converted without the wrapper.
TEST(EngineErrors, WrappedStorageErrorsAreFlattened) {
  const auto io = StorageError::io(platform::IoError::from_errno(ENOSPC));
  const Error from_table = TableError{io};
  EXPECT_TRUE(from_table.is<Io>());
  EXPECT_EQ(from_table.message(), "I/O error: No space left on device (os error 28)");
  EXPECT_TRUE(Error(DatabaseError{io}).is<Io>());
  EXPECT_TRUE(Error(TransactionError{StorageError::previous_io()}).is<PreviousIo>());
  EXPECT_TRUE(Error(CommitError{StorageError::corrupted("x")}).is<Corrupted>());
  EXPECT_TRUE(Error(SavepointError{io}).is<Io>());
  EXPECT_EQ(fmt::format("{}", Error(io)), from_table.message());
}

// The location is that of the routine in error.cpp, not of its caller, so two calls from different
// lines give equal texts. Only the prefix and file name are checked, which lets the line number
// move.
TEST(EngineErrors, PoisonedLockAlwaysNamesTheSameLocation) {
  const auto a = StorageError::poisoned_lock();
  const auto b = StorageError::poisoned_lock();
  EXPECT_EQ(a.message(), b.message());
  EXPECT_TRUE(a.message().starts_with("Poisoned internal lock: "));
  EXPECT_NE(a.message().find("error.cpp:"), std::string::npos);
}

TEST(EngineErrors, SystemTableErrorsBecomeCorruptedWithContext) {
  const TableError missing{TableDoesNotExist{"allocator_state"}};
  EXPECT_EQ(missing.into_storage_error("Unexpected TableError").message(),
            "DB corrupted: Unexpected TableError: Table 'allocator_state' does not exist");
  // A storage error is handed back unwrapped and the context text is dropped.
  const TableError storage{StorageError::previous_io()};
  EXPECT_TRUE(storage.into_storage_error("ctx").is<PreviousIo>());
}

} // namespace
} // namespace vora
