/*
 * Turns protocol messages and records into one line of readable text. Each public overload goes
 * through a Renderer that appends to a single string: put picks the form by type, and record has
 * the type's own each call the Renderer back for its fields, which leads into put again for nested
 * values. The first_ and unnamed_ flags describe the record being written at that moment, so
 * record saves them before a nested record and restores them after it.
 */
#include "kestrum-protocol/diagnostic.hpp"

#include "kestrum-protocol/fields.hpp"
#include "platform/secrets.hpp"
#include "platform/text_escape.hpp"

namespace kestrum_protocol {

namespace {

using platform::debug_quoted;

// Only a pair of two strings is examined; another pair type is shown in full. The CARGO_ prefix is
// matched with its case.
template <typename P> bool is_hidden_env_entry(const P& entry) {
  if constexpr (std::is_same_v<P, std::pair<std::string, std::string>>) {
    return entry.first.starts_with("CARGO_") || platform::is_secret_env_name(entry.first);
  } else {
    return false;
  }
}

class Renderer {
public:
  explicit Renderer(std::string& out) : out_(out) {}

  template <typename T> void put(const T& v) {
    // bool is an integral type too, so this test has to come first, or flags would print as 1 and
    // 0.
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out_ += debug_quoted(v);
    } else if constexpr (std::is_same_v<T, NormalizedPath>) {
      out_ += "NormalizedPath { path: ";
      out_ += debug_quoted(v.path());
      out_ += ", case_key: Some(";
      out_ += debug_quoted(v.case_key());
      out_ += ") }";
    } else if constexpr (std::is_same_v<T, SharedBytes>) {
      list(v);
    } else if constexpr (fields::IsOptional<T>::value) {
      if (!v) {
        out_ += "None";
        return;
      }
      out_ += "Some(";
      put(*v);
      out_ += ')';
    } else if constexpr (fields::IsVector<T>::value) {
      list(v);
    } else if constexpr (fields::IsPair<T>::value) {
      out_ += '(';
      put(v.first);
      out_ += ", ";
      // Pairs are environment entries: secrets and CARGO_ values (registry tokens) never
      // reach a log line.
      if (is_hidden_env_entry(v))
        put(std::string(platform::kRedacted));
      else
        put(v.second);
      out_ += ')';
    } else if constexpr (fields::VariantWrapper<T>) {
      std::visit([this](const auto& alt) { record(alt); }, v.value);
    } else {
      record(v);
    }
  }

  // Called by `each` for every field.
  template <typename T> void operator()(const char* name, const T& field) {
    // The bracket is opened by the first field and not by record, so a record without fields never
    // gets one.
    out_ += first_ ? (unnamed_ ? "(" : " { ") : ", ";
    first_ = false;
    if (!unnamed_) {
      out_ += name;
      out_ += ": ";
    }
    put(field);
  }

private:
  template <typename R> void record(const R& r) {
    out_ += R::kName;
    const bool saved_first = first_, saved_unnamed = unnamed_;
    first_ = true;
    unnamed_ = fields::Unnamed<R>;
    R::each(r, *this);
    // If first_ is still true, no field was reported and there is nothing to close. In
    // "StoreResult(Stored)" the inner record ends as a bare name and only the outer one adds the
    // bracket.
    if (!first_) out_ += unnamed_ ? ")" : " }";
    first_ = saved_first;
    unnamed_ = saved_unnamed;
  }

  template <typename L> void list(const L& items) {
    out_ += '[';
    bool first = true;
    for (const auto& e : items) {
      if (!first) out_ += ", ";
      first = false;
      put(e);
    }
    out_ += ']';
  }

  std::string& out_;
  bool first_ = true;
  bool unnamed_ = false;
};

template <typename T> std::string render(const T& v) {
  std::string out;
  Renderer(out).put(v);
  return out;
}

} // namespace

std::string diagnostic(const Request& value) {
  return render(value);
}
std::string diagnostic(const Response& value) {
  return render(value);
}
std::string diagnostic(const ArtifactData& value) {
  return render(value);
}
std::string diagnostic(const SessionStats& value) {
  return render(value);
}
std::string diagnostic(const DaemonStatus& value) {
  return render(value);
}
std::string diagnostic(const NormalizedPath& value) {
  return render(value);
}

} // namespace kestrum_protocol
