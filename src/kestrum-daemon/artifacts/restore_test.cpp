/*
 * Exercises the two ways a cached output comes back to a build: as a hard link to its payload
 * file, or as a new file written from the bytes held in memory. Each test sets up a temporary
 * directory, calls the restore code, then compares inodes, link counts, modes, times and contents
 * to tell which way was taken. A link needs a seal or hash that vouches for the payload file, so
 * the order of sealing, tampering and restoring matters throughout. Later tests cover whole
 * multi-output restores, writing in place as a tool would, and cutting an output loose from its
 * other name before a tool updates it.
 */
#include "kestrum-daemon/artifacts/restore.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "kestrum-compiler/archive_guard_name.hpp"
#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::artifacts {
namespace {

using kestrum_testing::read_file;
using kestrum_testing::TempDir;
using kestrum_testing::UmaskScope;
using platform::SharedBytes;

// Uses lstat so that a symlink at the path is described itself, not its target. A failure is
// recorded without ending the test, and the caller then gets an all-zero struct.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Inode numbers repeat across file systems, so the device has to match as well.
bool same_inode(const std::string& a, const std::string& b) {
  const struct stat sa = lstat_of(a), sb = lstat_of(b);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Puts the time far in the past, so that a restore which forgets to refresh it fails
// mtime_is_recent. A symlink would have its own time set, not its target's.
void set_old_mtime(const std::string& path) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The minute of slack absorbs a slow run and is still far from the old time that set_old_mtime
// gives.
bool mtime_is_recent(const std::string& path) {
  return lstat_of(path).st_mtim.tv_sec > std::time(nullptr) - 60;
}

// A payload file with its bytes, sealed as a persist job leaves it.
struct Payload {
  std::string path;
  // Same bytes as the file at first; a restore falls back to these when the file cannot be linked.
  SharedBytes data;
  // Owns the seal that proof() draws on, so keep the Payload alive while a proof taken from it is
  // in use.
  std::shared_ptr<kestrum_daemon::artifacts::testing::SealedPayload> sealed;
  PayloadProof proof() const { return sealed->proof(); }
};

// Order matters here: bytes, mode and old time are all in place before the file is sealed, so the
// seal describes the finished file. The explicit chmod makes the mode independent of the umask.
Payload make_payload(const std::filesystem::path& dir, std::string_view bytes, mode_t mode = 0644,
                     std::string path = {}) {
  Payload p{path.empty() ? (dir / "payload_0").string() : std::move(path),
            SharedBytes::copy_of(bytes), nullptr};
  kestrum_testing::write_file(p.path, bytes);
  EXPECT_EQ(::chmod(p.path.c_str(), mode), 0);
  set_old_mtime(p.path);
  p.sealed = std::make_shared<kestrum_daemon::artifacts::testing::SealedPayload>(p.path, p.data);
  return p;
}

// Crosses what is found at the output with the state of the payload file. A payload that is
// missing or has changed since it was sealed must lead to a written file, and the call still
// succeeds because the bytes are in memory.
TEST(WriteCachedOutput, LinksOrWritesWhateverWasAtTheOutput) {
  enum class Before { Nothing, SamePayload, UnrelatedFile, LinkToVictim };
  enum class PayloadState { InPlace, Missing, OtherSize, OtherMode };
  struct Case {
    const char* name;
    Before before;
    PayloadState payload;
    bool linked; // the output ends as the payload's inode
  };
  const Case cases[] = {
      {"fresh output", Before::Nothing, PayloadState::InPlace, true},
      {"already the payload", Before::SamePayload, PayloadState::InPlace, true},
      {"unrelated file replaced", Before::UnrelatedFile, PayloadState::InPlace, true},
      {"planted link replaced", Before::LinkToVictim, PayloadState::InPlace, true},
      {"payload missing", Before::Nothing, PayloadState::Missing, false},
      {"payload missing, old file", Before::UnrelatedFile, PayloadState::Missing, false},
      {"payload missing, planted link", Before::LinkToVictim, PayloadState::Missing, false},
      {"payload changed size", Before::Nothing, PayloadState::OtherSize, false},
      {"payload changed mode", Before::SamePayload, PayloadState::OtherMode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Payload p = make_payload(dir.path(), "object bytes");
    const std::string out = dir.file("out.o");
    const std::string victim = dir.write("victim", "keep me");
    // Gets created in the UnrelatedFile case alone, as a second name for the old output's inode.
    const std::string other_name = dir.file("other-name");
    switch (c.before) {
    case Before::Nothing:
      break;
    case Before::SamePayload:
      ASSERT_EQ(::link(p.path.c_str(), out.c_str()), 0);
      break;
    case Before::UnrelatedFile:
      kestrum_testing::write_file(out, "old object");
      ASSERT_EQ(::link(out.c_str(), other_name.c_str()), 0); // the old inode has a second name
      break;
    case Before::LinkToVictim:
      // Writing through this link would change the victim, so the restore has to replace the link
      // itself.
      ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
      break;
    }
    // The payload is changed after make_payload sealed it, so the proof still speaks for the
    // earlier state.
    switch (c.payload) {
    case PayloadState::InPlace:
      break;
    case PayloadState::Missing:
      std::filesystem::rename(p.path, dir.file("elsewhere"));
      break;
    case PayloadState::OtherSize:
      // Grows the file from 12 to 19 bytes, which no longer fits the stored data.
      kestrum_testing::write_file(p.path, "object bytes, grown");
      break;
    case PayloadState::OtherMode:
      // The output is already a link to this inode, so it shows 0600 too. The restore must end
      // with 0644 on a separate inode.
      ASSERT_EQ(::chmod(p.path.c_str(), 0600), 0);
      break;
    }

    ASSERT_TRUE(write_cached_output(out, p.path, p.data, 0644, p.proof()).has_value());

    const struct stat st = lstat_of(out);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(out), "object bytes");
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The payload's time was set far back, so a bare link would show that old time; make would
    // then see an outdated output.
    EXPECT_TRUE(mtime_is_recent(out));
    // With the payload renamed away there is no inode at its path to compare with.
    if (c.payload != PayloadState::Missing) {
      EXPECT_EQ(same_inode(out, p.path), c.linked);
    }
    // A written output has one name, so no later write to it can reach another file.
    if (!c.linked) {
      EXPECT_EQ(st.st_nlink, 1u);
    }
    EXPECT_EQ(read_file(victim), "keep me");
    // The old inode keeps its bytes under its second name, which shows that the output was
    // replaced by name and not truncated in place.
    if (c.before == Before::UnrelatedFile) {
      EXPECT_EQ(read_file(other_name), "old object");
    }
    // Falling back to memory must not repair or overwrite the payload file on the way.
    if (c.payload == PayloadState::OtherSize) {
      EXPECT_EQ(read_file(p.path), "object bytes, grown");
    }
    // Nothing of the restore is left behind in the output's directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrum-restore"));
  }
}

TEST(WriteCachedOutput, ExecutableStaysExecutableByBothBranches) {
  const UmaskScope mask(077); // the written branch must not depend on the daemon's umask
  for (const bool payload_present : {true, false}) {
    SCOPED_TRACE(payload_present ? "linked" : "written");
    TempDir dir;
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // E would be read as part of the escape.
    const Payload p = make_payload(dir.path(),
                                   "\x7f"
                                   "ELF",
                                   0755);
    // Removing the payload forces the written branch; the proof was taken from the file while it
    // was there.
    if (!payload_present) std::filesystem::remove(p.path);
    const std::string out = dir.file("app");
    ASSERT_TRUE(write_cached_output(out, p.path, p.data, 0755, p.proof()).has_value());
    EXPECT_EQ(lstat_of(out).st_mode & 0777, 0755u);
    EXPECT_EQ(::access(out.c_str(), X_OK), 0);
  }
}

// With no stored mode there is nothing to hold the payload's bits against, so a 0600 file is still
// linked. A written file gets 0644.
TEST(WriteCachedOutput, WithoutStoredModeLinksAnyModeAndWritesDefault) {
  const UmaskScope mask(022);
  TempDir dir;
  const Payload p = make_payload(dir.path(), "bytes", 0600);
  const std::string linked = dir.file("linked.o");
  ASSERT_TRUE(write_cached_output(linked, p.path, p.data, std::nullopt, p.proof()).has_value());
  EXPECT_TRUE(same_inode(linked, p.path));
  const std::string written = dir.file("written.o");
  // Nothing was ever created at this payload path, so the bytes must come from memory.
  ASSERT_TRUE(write_cached_output(written, dir.file("no-payload"), p.data, std::nullopt, p.proof())
                  .has_value());
  EXPECT_EQ(lstat_of(written).st_mode & 0777, 0644u);
}

// Zero bytes are a valid output and must give an empty file, not an error.
TEST(WriteCachedOutput, EmptyOutputAndMissingDirectory) {
  TempDir dir;
  const Payload p = make_payload(dir.path(), "");
  const std::string out = dir.file("empty.o");
  ASSERT_TRUE(write_cached_output(out, dir.file("gone"), p.data, 0644, p.proof()).has_value());
  EXPECT_EQ(lstat_of(out).st_size, 0);

  // A missing output directory is reported as ENOENT and is not created, not even its first
  // component.
  const auto failed =
      write_cached_output(dir.file("no/such/dir/x.o"), dir.file("gone"), p.data, 0644, p.proof());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_os(ENOENT)) << failed.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

// A hard link cannot span file systems, so a payload that is intact and sealed still has to be
// written out as bytes.
TEST(WriteCachedOutput, AcrossFileSystemsWritesTheBytes) {
  TempDir build;
  const std::filesystem::path shm = "/dev/shm";
  struct stat shm_st {};
  // Skips when /dev/shm is absent, not writable, or on the same device as the build directory,
  // where a link would succeed and prove nothing.
  if (::stat(shm.c_str(), &shm_st) != 0 || ::access(shm.c_str(), W_OK) != 0 ||
      shm_st.st_dev == lstat_of(build.path().string()).st_dev)
    GTEST_SKIP() << "no second writable file system (/dev/shm) here";
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::filesystem::path artifacts =
      shm / ("kestrum-restore-test." + std::to_string(::getpid()));
  std::filesystem::create_directories(artifacts);
  const Payload p = make_payload(artifacts, "far away", 0755);
  const std::string out = build.write("out.o", "stale");
  const auto restored = write_cached_output(out, p.path, p.data, 0755, p.proof());
  // Cleaned up before the assertions, since a failed ASSERT returns at once and would leave the
  // directory in /dev/shm.
  std::filesystem::remove_all(artifacts);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(read_file(out), "far away");
  EXPECT_EQ(lstat_of(out).st_mode & 0777, 0755u);
  EXPECT_EQ(lstat_of(out).st_nlink, 1u);
}

// Overwrites the bytes of `path` in place (same inode, same size) and puts its old times back.
void tamper_in_place(const std::string& path, std::string_view bytes) {
  const struct stat before = lstat_of(path);
  // Mode r+b opens the existing file without truncating it, so the inode stays.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Access and modification times go back, but the system still moves the status change time,
  // which utimensat cannot set.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Damaged means that the payload file no longer holds the stored bytes, Written that it does but
// may not be linked. In both cases the output is made from memory and must be correct.
TEST(WriteCachedOutput, LinksAPayloadOnlyWhileItHoldsTheStoredBytes) {
  enum class Change { None, FlipInPlace, SwappedIn, SecondLink, RestoredOutputRewritten };
  struct Case {
    const char* name;
    Change change;
    Restored expected;
  };
  const Case cases[] = {
      {"untouched", Change::None, Restored::Linked},
      {"byte flipped in place, times put back", Change::FlipInPlace, Restored::Damaged},
      {"another file of the same size renamed over it", Change::SwappedIn, Restored::Damaged},
      // A name elsewhere would share the output's time and every write made in place.
      {"a second name linked to it, bytes unchanged", Change::SecondLink, Restored::Written},
      {"an earlier restored output rewritten in place", Change::RestoredOutputRewritten,
       Restored::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Payload p = make_payload(dir.path(), "object bytes");
    switch (c.change) {
    case Change::None:
      break;
    case Change::FlipInPlace:
      // Differs in the case of one letter, so size, mode and modification time all give nothing
      // away.
      tamper_in_place(p.path, "Object bytes");
      break;
    case Change::SwappedIn:
      // The two spaces are deliberate: they bring this to 12 bytes, the size of the stored
      // payload.
      kestrum_testing::write_file(dir.file("other"), "other  bytes");
      std::filesystem::rename(dir.file("other"), p.path);
      break;
    case Change::SecondLink:
      // Adds a name and leaves the content alone, so the result is Written and not Damaged.
      ASSERT_EQ(::link(p.path.c_str(), dir.file("second").c_str()), 0);
      break;
    case Change::RestoredOutputRewritten: {
      const std::string first = dir.file("first.o");
      // This first restore makes first.o a name of the payload's inode, so the write below changes
      // the payload as well.
      ASSERT_EQ(write_cached_output(first, p.path, p.data, 0644, p.proof()), Restored::Linked);
      tamper_in_place(first, "rewritten!!!"); // a tool writing its output where it found it
      break;
    }
    }
    const std::string out = dir.file("out.o");
    const auto restored = write_cached_output(out, p.path, p.data, 0644, p.proof());
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_EQ(*restored, c.expected);
    // Whatever happened to the payload file, a damaged byte must never reach the output.
    EXPECT_EQ(read_file(out), "object bytes");
    EXPECT_EQ(same_inode(out, p.path), c.expected == Restored::Linked);
    // The link and its new time are sealed again, so the next restore links without hashing.
    if (c.expected == Restored::Linked) {
      EXPECT_TRUE(p.sealed->seals().vouches(0, lstat_of(p.path)));
    }
  }
}

// Two build trees that get one output from the cache get two files: a hit in one moves no time
// in the other (which make would then take for up to date), and a write in place in one leaves
// the other as it was. The output the payload is linked at keeps its link across hits.
TEST(WriteCachedOutput, APayloadIsLinkedAtOneOutputPathAtMost) {
  TempDir dir;
  const Payload p = make_payload(dir.path(), "object bytes");
  const std::string a = dir.file("a.o");
  const std::string b = dir.file("b.o");
  // From here the payload has two names: its own and a.o.
  ASSERT_EQ(write_cached_output(a, p.path, p.data, 0644, p.proof()), Restored::Linked);
  // An old time on a.o lets the checks below tell whether a restore elsewhere touched it.
  const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  // Setting the time through a.o also changed the payload, as they share an inode. Sealing again
  // makes the extra link decide the next result, not an outdated seal.
  p.sealed->seals().seal(0, lstat_of(p.path));

  EXPECT_EQ(write_cached_output(b, p.path, p.data, 0644, p.proof()), Restored::Written);
  EXPECT_FALSE(same_inode(b, p.path));
  EXPECT_EQ(read_file(b), "object bytes");
  EXPECT_EQ(lstat_of(a).st_mtim.tv_sec, 1000) << "the other tree's output kept its time";
  // Just the payload's own name and a.o: restoring b.o added no link.
  EXPECT_EQ(lstat_of(p.path).st_nlink, 2u);

  // The linked output again: only its time moves.
  EXPECT_EQ(write_cached_output(a, p.path, p.data, 0644, p.proof()), Restored::Linked);
  EXPECT_TRUE(same_inode(a, p.path));
  EXPECT_GT(lstat_of(a).st_mtim.tv_sec, 1000);
  // Once that output is gone, the next restore links again.
  ASSERT_EQ(::unlink(a.c_str()), 0);
  // Without a.o the payload is back to one name, so b.o, until now a separate copy, is replaced by
  // a link.
  EXPECT_EQ(write_cached_output(b, p.path, p.data, 0644, p.proof()), Restored::Linked);
  EXPECT_TRUE(same_inode(b, p.path));
}

// Walks one unsealed payload through three proofs: reading put off, no hash to compare with, and a
// hash that may be computed. The steps share one output, so their order matters.
TEST(WriteCachedOutput, AnUncheckedPayloadIsHashedOffTheRuntimeOrWritten) {
  TempDir dir;
  const Payload p = make_payload(dir.path(), "object bytes");
  const kestrum_hash::ContentHash hash = kestrum_hash::hash_bytes(p.data.span());
  PayloadSeals never_sealed(1);
  const std::string out = dir.write("out.o", "old");

  // Only hashing the file could vouch for it, and this proof puts reads off, so the call returns
  // before it touches the output.
  PayloadProof deferred{&never_sealed, 0, &hash, PayloadProof::Reads::Deferred};
  EXPECT_EQ(write_cached_output(out, p.path, p.data, 0644, deferred), Restored::Deferred);
  EXPECT_EQ(read_file(out), "old");

  // Without a stored hash a read could prove nothing, so the file is not linked and the bytes come
  // from memory.
  PayloadProof no_hash{&never_sealed, 0, nullptr};
  EXPECT_EQ(write_cached_output(out, p.path, p.data, 0644, no_hash), Restored::Written);
  EXPECT_FALSE(same_inode(out, p.path));

  // The file is read, its hash matches, and the link replaces the copy written by the step before.
  PayloadProof hashed{&never_sealed, 0, &hash};
  EXPECT_EQ(write_cached_output(out, p.path, p.data, 0644, hashed), Restored::Linked);
  EXPECT_TRUE(same_inode(out, p.path));
}

// Stored names are joined to the output directory, so a name that could lead out of it or into a
// subdirectory fails the whole call.
TEST(OutputTargets, OnlySingleComponentNamesAreJoined) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Just the exact names . and .. are refused, so ..hidden passes. The explicit length 3 keeps the
  // embedded NUL, which a plain literal would cut off at one character.
  const Case cases[] = {
      {"lib.rmeta", true}, {"..hidden", true}, {"", false},     {".", false},
      {"..", false},       {"sub/x.o", false}, {"/abs", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name under test sits at index 1, because the stored name of output 0 is not used for its
    // path.
    const std::vector<std::string> names{"main", c.name};
    const auto targets = output_targets("/w/out/main.o", "/w/out", names);
    ASSERT_EQ(targets.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ((*targets)[1].path(), "/w/out/" + c.name);
    }
  }
  // Output 0 is the request's own path, whatever its stored name.
  const std::vector<std::string> first_only{"../../etc/x"};
  EXPECT_EQ(output_targets("/w/a.o", "/w", first_only)->at(0).path(), "/w/a.o");
}

// Only the first output has a payload file on disk. So main.o is linked, main.dwo is written from
// memory, and the restore as a whole reports Written.
TEST(RestoreOutputs, RestoresInOrderAndRefusesShortPayloads) {
  const auto link_every = [](std::size_t) { return Placing::Link; };
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "artifacts");
  const NormalizedPath artifacts = (dir.path() / "artifacts").string();
  const std::string key(64, 'a');
  // The sizes 4 and 3 are the lengths of obj0 and dwo; the second part of the test breaks the
  // first of them.
  auto index = kestrum_artifact::ArtifactIndex::create({"main.o", "main.dwo"}, {4, 3}, {}, {}, 0,
                                                       std::vector<std::uint32_t>{0644, 0600});
  kestrum_testing::write_file(artifacts.join(key + "_0").path(), "obj0");
  const std::vector<NormalizedPath> targets{dir.file("main.o"), dir.file("main.dwo")};

  const std::vector<SharedBytes> whole{SharedBytes::copy_of("obj0"), SharedBytes::copy_of("dwo")};
  index.seal_payloads(whole);
  // Never sealed: the file is hashed once before it is linked.
  PayloadSeals seals(2);
  ASSERT_EQ(restore_outputs(targets, artifacts, key, index, whole, &seals,
                            PayloadProof::Reads::Allowed, {}, link_every),
            Restored::Written);
  EXPECT_TRUE(same_inode(dir.file("main.o"), artifacts.join(key + "_0").path()));
  EXPECT_EQ(read_file(dir.file("main.dwo")), "dwo");
  EXPECT_EQ(lstat_of(dir.file("main.dwo")).st_mode & 0777, 0600u);

  // Both outputs are cleared so that finding them absent afterwards shows that the refused restore
  // wrote nothing.
  std::filesystem::remove(dir.file("main.o"));
  std::filesystem::remove(dir.file("main.dwo"));
  // The first payload holds 2 of its 4 bytes, while the second is complete. That main.dwo is not
  // written either shows that sizes are checked before any output is placed.
  const std::vector<SharedBytes> short_first{SharedBytes::copy_of("ob"),
                                             SharedBytes::copy_of("dwo")};
  const auto refused = restore_outputs(targets, artifacts, key, index, short_first, &seals,
                                       PayloadProof::Reads::Allowed, {}, link_every);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "payload 0 of artifact " + key + " holds 2 bytes, 4 stored");
  EXPECT_FALSE(std::filesystem::exists(dir.file("main.o")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("main.dwo")));
}

// An output path that is there as something other than a file (a pipe, a folder, a device such
// as /dev/null, or a link to one) is never replaced, however the output would be placed: the
// restore fails before it writes anything, and the line runs.
TEST(RestoreOutputs, NeverReplacesWhatIsNotAFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "artifacts");
  const NormalizedPath artifacts = (dir.path() / "artifacts").string();
  const std::string key(64, 'b');
  auto index = kestrum_artifact::ArtifactIndex::create({"prog"}, {4}, {}, {}, 0,
                                                       std::vector<std::uint32_t>{0755});
  const std::vector<SharedBytes> whole{SharedBytes::copy_of("prog")};
  index.seal_payloads(whole);
  // The payload file is present and complete, so the refusal below comes from the target and not
  // from the payload.
  kestrum_testing::write_file(artifacts.join(key + "_0").path(), "prog");
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "folder");
  // The check has to follow links: to-pipe is itself a symlink, but what it leads to is a pipe.
  std::filesystem::create_symlink(dir.path() / "pipe", dir.path() / "to-pipe");
  std::vector<std::string> names{"pipe", "folder", "to-pipe"};
  // A device node of the test's own, as root can make one (the same device as /dev/null).
  if (::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    names.push_back("null");
  // Each way of placing is tried, since each could replace or open the target by a different
  // route.
  for (const Placing how : {Placing::Link, Placing::Private, Placing::InPlace}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + " placed " + std::to_string(static_cast<int>(how)));
      const std::vector<NormalizedPath> targets{dir.file(name)};
      PayloadSeals seals(1);
      const auto refused =
          restore_outputs(targets, artifacts, key, index, whole, &seals,
                          PayloadProof::Reads::Allowed, {}, [&](std::size_t) { return how; });
      EXPECT_FALSE(refused.has_value());
      // Follows links, so it would also notice to-pipe having become a regular file.
      EXPECT_FALSE(std::filesystem::is_regular_file(dir.path() / name));
    }
  }
}

// Each output as the caller places it: linked, a private copy (another inode, the stored mode),
// or left alone; a check that needs a read the caller defers ends the restore unfinished.
TEST(RestoreOutputs, PlacesEachOutputAsAskedAndDefersReads) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "artifacts");
  const NormalizedPath artifacts = (dir.path() / "artifacts").string();
  const std::string key(64, 'b');
  auto index =
      kestrum_artifact::ArtifactIndex::create({"app", "app.map", "app.log"}, {3, 3, 3}, {}, {}, 0,
                                              std::vector<std::uint32_t>{0644, 0640, 0644});
  const std::vector<SharedBytes> payloads{SharedBytes::copy_of("elf"), SharedBytes::copy_of("map"),
                                          SharedBytes::copy_of("log")};
  index.seal_payloads(payloads);
  for (std::size_t i = 0; i < payloads.size(); ++i)
    kestrum_testing::write_file(artifacts.join(key + "_" + std::to_string(i)).path(),
                                std::string(payloads[i].view()));
  const std::vector<NormalizedPath> targets{dir.file("app"), dir.file("app.map"),
                                            dir.file("app.log")};
  // Stands for an output the caller wants left alone; its text differs from the stored log, so an
  // unwanted restore would show.
  kestrum_testing::write_file(dir.file("app.log"), "newer");

  // Nothing is sealed, so the first link needs a read, which this call defers.
  PayloadSeals deferred_seals(3);
  std::vector<std::size_t> asked;
  const auto deferred = restore_outputs(targets, artifacts, key, index, payloads, &deferred_seals,
                                        PayloadProof::Reads::Deferred, {}, [&](std::size_t i) {
                                          asked.push_back(i);
                                          return Placing::Link;
                                        });
  ASSERT_EQ(deferred, Restored::Deferred);
  // The restore stops at output 0: the callback is not asked about the other two and no file
  // appears.
  EXPECT_EQ(asked, std::vector<std::size_t>{0});
  EXPECT_FALSE(std::filesystem::exists(dir.file("app")));

  PayloadSeals seals(3);
  // Indexed by output, in the order of targets: app is linked, app.map copied, app.log skipped.
  const Placing placed[] = {Placing::Link, Placing::Private, Placing::Skip};
  ASSERT_EQ(restore_outputs(targets, artifacts, key, index, payloads, &seals,
                            PayloadProof::Reads::Allowed, {},
                            [&](std::size_t i) { return placed[i]; }),
            Restored::Written);
  EXPECT_TRUE(same_inode(dir.file("app"), artifacts.join(key + "_0").path()));
  // The payload file could have been linked here; Private asks for a separate inode all the same.
  EXPECT_FALSE(same_inode(dir.file("app.map"), artifacts.join(key + "_1").path()));
  EXPECT_EQ(read_file(dir.file("app.map")), "map");
  EXPECT_EQ(lstat_of(dir.file("app.map")).st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(dir.file("app.log")), "newer");
}

// What a tool that writes its output in place leaves, for each thing found at the output: the
// bytes go where the name leads, a link and the other names stay and see them, the bits of a file
// already there stay, a new file gets the caller's bits; the launcher's guard is no other name.
TEST(WriteInPlaceOutput, LeavesWhatAToolWritingInPlaceLeaves) {
  enum class At { Nothing, File, ReadOnly, Symlink, Dangling, HardLink, Guard };
  constexpr std::uint32_t kLauncher = 9191;
  // The caller's umask 077 gives new files 0600, which differs from the 0640 of files already
  // there, so the checks can tell kept bits from new ones.
  const Peer peer{kLauncher, 077};
  for (const At at :
       {At::Nothing, At::File, At::ReadOnly, At::Symlink, At::Dangling, At::HardLink, At::Guard}) {
    SCOPED_TRACE(static_cast<int>(at));
    TempDir dir;
    const std::string out = dir.file("a.d");
    // The second name in the cases that have one: the guard name built from the launcher's pid, or
    // a plain file t that links lead to or share.
    const std::string other =
        at == At::Guard ? kestrum_compiler::archive_guard_name(out, kLauncher) : dir.file("t");
    // For Symlink the old content goes to the target, for the other cases to the output itself.
    // Dangling gets no file, so its target has yet to be made.
    if (at != At::Nothing && at != At::Dangling) {
      kestrum_testing::write_file(at == At::Symlink ? other : out, "old");
      ASSERT_EQ(
          ::chmod((at == At::Symlink ? other : out).c_str(), at == At::ReadOnly ? 0444 : 0640), 0);
    }
    if (at == At::Symlink || at == At::Dangling) {
      // The relative target resolves in the link's own directory, so it names the same file as
      // other.
      ASSERT_EQ(::symlink("t", out.c_str()), 0);
    }
    if (at == At::HardLink || at == At::Guard) {
      ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
    }
    const auto before = at == At::Nothing ? std::nullopt : std::optional(lstat_of(out));

    const SharedBytes bytes = SharedBytes::copy_of("new");
    const auto done = write_in_place_output(out, bytes.span(), plain_mode(0644, peer), peer);
    // An ordinary user cannot open a 0444 file for writing, but root can, so the expected result
    // depends on who runs the test.
    if (at == At::ReadOnly && ::geteuid() != 0) {
      EXPECT_FALSE(done.has_value()) << "the tool cannot write it either";
      EXPECT_EQ(read_file(out), "old");
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(read_file(out), "new");
    const struct stat now = lstat_of(out);
    switch (at) {
    case At::Nothing:
      // 0666 less 077 is 0600.
      EXPECT_EQ(now.st_mode & 0777, 0600u);
      break;
    case At::File:
    case At::ReadOnly:
    case At::Guard:
      EXPECT_EQ(now.st_mode & 0777, at == At::ReadOnly ? 0444u : 0640u);
      // In the Guard case the output had two names; one link left shows that it was cut from the
      // guard before writing.
      EXPECT_EQ(now.st_nlink, 1u);
      if (at == At::Guard) {
        EXPECT_EQ(read_file(other), "old") << "the guard keeps the old bytes";
      }
      break;
    case At::Symlink:
    case At::Dangling:
      EXPECT_TRUE(S_ISLNK(now.st_mode));
      EXPECT_EQ(read_file(other), "new");
      // A target made through the dangling link gets the new-file bits 0600, while the existing
      // one keeps 0640.
      EXPECT_EQ(lstat_of(other).st_mode & 0777, at == At::Dangling ? 0600u : 0640u);
      break;
    case At::HardLink:
      // The shared inode must survive, or the other name would go on showing the old bytes.
      EXPECT_EQ(now.st_ino, before->st_ino);
      EXPECT_EQ(read_file(other), "new");
      EXPECT_EQ(now.st_mode & 0777, 0640u);
      break;
    }
  }
}

// The bits a new output gets for a caller: 0666 or 0777 (as the stored bits show the tool made
// it executable) less the caller's umask; the stored bits as they are when it is not known.
TEST(PlainMode, FollowsTheCallersUmask) {
  EXPECT_EQ(plain_mode(0644, Peer{1, 077}), 0600u);
  EXPECT_EQ(plain_mode(0755, Peer{1, 077}), 0700u);
  // Stored bits pick the base and nothing more: 0600 has no execute bit, so 0666 less 002 gives
  // 0664, wider than what was stored.
  EXPECT_EQ(plain_mode(0600, Peer{1, 002}), 0664u);
  EXPECT_EQ(plain_mode(0700, Peer{1, 002}), 0775u);
  EXPECT_EQ(plain_mode(std::nullopt, Peer{1, 022}), 0644u);
  // A default Peer has no known umask, so even unusual bits pass through unchanged.
  EXPECT_EQ(plain_mode(0751, Peer{}), 0751u);
  EXPECT_FALSE(plain_mode(std::nullopt, Peer{}).has_value());
}

TEST(DetachOutput, CutsTheTieToThePayloadOnly) {
  // GuardKeep: the archive's other name is the launcher's guard link (the "payload" here).
  enum class At { Nothing, SingleFile, LinkedNoKeep, GuardKeep, Symlink };
  const At cases[] = {At::Nothing, At::SingleFile, At::LinkedNoKeep, At::GuardKeep, At::Symlink};
  constexpr std::uint32_t kLauncher = 4242;
  for (const At at : cases) {
    SCOPED_TRACE(static_cast<int>(at));
    TempDir dir;
    const std::string out = dir.file("lib.a");
    // For GuardKeep the payload file takes the guard name that belongs to this output and
    // launcher; in the other cases it has an ordinary name.
    const Payload p = at == At::GuardKeep
                          ? make_payload(dir.path(), "archive", 0640,
                                         kestrum_compiler::archive_guard_name(out, kLauncher))
                          : make_payload(dir.path(), "archive", 0640);
    if (at == At::SingleFile) kestrum_testing::write_file(out, "mine");
    if (at == At::LinkedNoKeep || at == At::GuardKeep) {
      ASSERT_EQ(::link(p.path.c_str(), out.c_str()), 0);
    }
    if (at == At::Symlink) {
      ASSERT_EQ(::symlink(p.path.c_str(), out.c_str()), 0);
    }
    const auto before = at == At::Nothing ? std::nullopt : std::optional(lstat_of(out));

    const KeepContent keep = at == At::GuardKeep ? KeepContent::Yes : KeepContent::No;
    ASSERT_TRUE(detach_output(out, keep, Peer{kLauncher, std::nullopt}).has_value());

    EXPECT_EQ(read_file(p.path), "archive");
    // Holds in each case: a hard link from the output has been cut, and a symlink never counted as
    // one.
    EXPECT_EQ(lstat_of(p.path).st_nlink, 1u);
    switch (at) {
    case At::Nothing:
      EXPECT_FALSE(std::filesystem::exists(out));
      break;
    case At::LinkedNoKeep:
      // Uses symlink_status so that a leftover dangling link would count as still there.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out)));
      break;
    case At::GuardKeep: {
      const struct stat now = lstat_of(out);
      // The content moved to a new inode, with mode and time carried over. The time compared is
      // the old one from make_payload, so a copy stamped with the present time would fail.
      EXPECT_NE(now.st_ino, before->st_ino);
      EXPECT_EQ(read_file(out), "archive");
      EXPECT_EQ(now.st_mode & 0777, 0640u);
      EXPECT_EQ(now.st_mtim.tv_sec, before->st_mtim.tv_sec);
      break;
    }
    case At::SingleFile:
    case At::Symlink:
      // Neither a file of its own nor a symlink is a hard link to the payload, so the output stays
      // as it is.
      EXPECT_EQ(lstat_of(out).st_ino, before->st_ino);
      break;
    }
  }
}

// An archive with a second name of the build's: the real archiver writes it in place, and so
// both names see the new members, as after a plain run; only the launcher's guard link is cut.
TEST(DetachOutput, ArchiveUpdatedByTheRealArchiverLeavesOnlyTheGuard) {
  TempDir dir;
  const auto ar = [&](std::vector<std::string> args) {
    const auto r = platform::run_process(
        {"ar", std::move(args), dir.path().string(), {}, std::nullopt, {}, {}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->stderr_bytes;
  };
  kestrum_testing::write_file(dir.file("a.o"), "member a");
  kestrum_testing::write_file(dir.file("b.o"), "member b");
  const std::string out = dir.file("lib.a");
  ar({"rc", "lib.a", "a.o"});
  // Taken while the archive holds just a.o, to compare the guard with after the update.
  const std::string stored = read_file(out);
  const Peer launcher{777, std::nullopt};
  const std::string guard = kestrum_compiler::archive_guard_name(out, launcher.pid);
  ASSERT_EQ(::link(out.c_str(), guard.c_str()), 0);
  ASSERT_TRUE(detach_output(out, KeepContent::Yes, launcher).has_value());
  ar({"rc", "lib.a", "b.o"});
  EXPECT_EQ(read_file(guard), stored);
  EXPECT_NE(read_file(out).find("member b"), std::string::npos);

  // With the guard gone, the one other name left is other.a, which does not match the launcher's
  // guard name.
  ASSERT_EQ(::unlink(guard.c_str()), 0);
  const std::string other = dir.file("other.a");
  ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
  kestrum_testing::write_file(dir.file("c.o"), "member c");
  ASSERT_TRUE(detach_output(out, KeepContent::Yes, launcher).has_value());
  ar({"rc", "lib.a", "c.o"});
  // The detach left this link in place, so the new member shows under both names.
  EXPECT_TRUE(same_inode(out, other));
  EXPECT_NE(read_file(other).find("member c"), std::string::npos);
}

// The restore of an archive writes a file of its own: the archiver updating it later, in place
// or not, never reaches the payload.
TEST(DetachOutput, ArchiveUpdatedByTheRealArchiverLeavesThePayload) {
  TempDir dir;
  const auto ar = [&](std::vector<std::string> args) {
    const auto r = platform::run_process(
        {"ar", std::move(args), dir.path().string(), {}, std::nullopt, {}, {}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->stderr_bytes;
  };
  kestrum_testing::write_file(dir.file("a.o"), "member a");
  kestrum_testing::write_file(dir.file("b.o"), "member b");
  ar({"rc", "payload.a", "a.o"});
  const std::string payload = dir.file("payload.a");
  const std::string stored = read_file(payload);
  const std::string out = dir.file("lib.a");
  const SharedBytes bytes = SharedBytes::copy_of(stored);
  ASSERT_TRUE(write_in_place_output(out, bytes.span(), std::nullopt, {}));
  // If the two shared an inode, the update below would write into the payload.
  ASSERT_FALSE(same_inode(out, payload));

  ASSERT_TRUE(detach_output(out, KeepContent::Yes).has_value());
  ar({"rc", "lib.a", "b.o"});

  EXPECT_EQ(read_file(payload), stored);
  const std::string updated = read_file(out);
  EXPECT_NE(updated.find("member a"), std::string::npos);
  EXPECT_NE(updated.find("member b"), std::string::npos);
}

} // namespace
} // namespace kestrum_daemon::artifacts
