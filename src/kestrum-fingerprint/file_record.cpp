/*
 * Looks at a file once, then judges that look against an earlier record or turns it into a new
 * one. Because the look is a separate value, a caller can do both with a single stat.
 */
#include "kestrum-fingerprint/file_record.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kestrum-fscache/verify.hpp"

namespace kestrum_fingerprint {

FileLook look_at(kestrum_fscache::Env& env, const std::string& path) {
  const auto at = env.file_clock_now();
  return FileLook{env.stat(path), at};
}

bool is_gone(const FileLook& look) {
  // Other stat errors, such as EACCES, do not count as gone, since the file may still exist.
  return !look.stat && look.stat.error().is_os(ENOENT);
}

// A record without a stamp never matches.
bool proves_unchanged(const FileFingerprint& recorded, const FileLook& look) {
  return look.stat && recorded.stamp && *recorded.stamp == look.stat->stamp;
}

FileFingerprint record_after(kestrum_fscache::Env& env, const std::string& path,
                             const FileLook& look) {
  FileFingerprint f;
  if (!look.stat) return f;
  if (kestrum_fscache::is_settled(look.stat->stamp, look.at)) f.stamp = look.stat->stamp;
  if (!S_ISREG(look.stat->mode)) return f;
  if (auto h = env.hash_file(path)) f.hash_hex = h->to_hex();
  return f;
}

FileFingerprint record_file(kestrum_fscache::Env& env, const std::string& path) {
  return record_after(env, path, look_at(env, path));
}

} // namespace kestrum_fingerprint
