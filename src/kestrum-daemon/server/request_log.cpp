/*
 * Turns a request into one line of text by recursion over its types: value picks a form at compile
 * time and hands structs to record, which calls value again for the fields the message type lists.
 * Both append to one string owned by request_log_text.
 */
#include "kestrum-daemon/server/request_log.hpp"

#include <fmt/format.h>

#include "kestrum-protocol/diagnostic.hpp"
#include "kestrum-protocol/fields.hpp"
#include "platform/text_escape.hpp"

namespace kestrum_daemon::server {

namespace {

namespace fields = kestrum_protocol::fields;

// Walks a message by its field list, writing each value in its log form.
struct LogText {
  std::string& out;

  template <typename T> void value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      fmt::format_to(std::back_inserter(out), "{}", v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out += platform::debug_quoted(v);
    } else if constexpr (std::is_same_v<T, kestrum_core::NormalizedPath>) {
      out += platform::debug_quoted(v.path());
    } else if constexpr (std::is_same_v<T, platform::SharedBytes>) {
      fmt::format_to(std::back_inserter(out), "<{} bytes>", v.size());
    } else if constexpr (fields::IsOptional<T>::value) {
      if (!v) {
        out += "None";
      } else {
        out += "Some(";
        value(*v);
        out += ')';
      }
    } else if constexpr (fields::IsPair<T>::value) {
      value(v.first); // an environment entry: its name alone
    } else if constexpr (fields::IsVector<T>::value) {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ", ";
        value(v[i]);
      }
      out += ']';
    } else if constexpr (fields::VariantWrapper<T>) {
      // The wrapper adds no text of its own; the alternative it holds prints its own name.
      std::visit([this](const auto& alt) { record(alt); }, v.value);
    } else {
      record(v);
    }
  }

  template <typename R> void record(const R& r) {
    out += R::kName;
    bool first = true;
    auto field = [&](const char* name, const auto& v) {
      // The opening brace comes with the first field, so a message without fields stays a bare
      // name and gets no closing brace either.
      out += first ? " { " : ", ";
      first = false;
      // A field listed with an empty name is written without a label, as in `Name { value }`.
      if (*name != '\0') {
        out += name;
        out += ": ";
      }
      value(v);
    };
    R::each(r, field);
    if (!first) out += " }";
  }
};

} // namespace

std::string request_log_text(const kestrum_protocol::Request& request) {
  std::string out;
  LogText{out}.value(request);
  return out;
}

} // namespace kestrum_daemon::server
