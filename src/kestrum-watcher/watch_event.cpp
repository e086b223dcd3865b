#include "kestrum-watcher/watch_event.hpp"

#include "platform/utf8.hpp"

namespace kestrum_watcher {
namespace {

// A text in double quotes with the escapes of the diagnostic form.
std::string debug_quoted(std::string_view bytes) {
  std::string text = platform::utf8_lossy(bytes);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20)
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      else
        out += c;
    }
  }
  return out + "\"";
}

struct Render {
  std::string operator()(const WatchEvent::Modified& e) const {
    return "Modified(" + debug_quoted(e.path.path()) + ")";
  }
  std::string operator()(const WatchEvent::Created& e) const {
    return "Created(" + debug_quoted(e.path.path()) + ")";
  }
  std::string operator()(const WatchEvent::Removed& e) const {
    return "Removed(" + debug_quoted(e.path.path()) + ")";
  }
  std::string operator()(const WatchEvent::Moved& e) const {
    return "Moved { from: " + debug_quoted(e.from.path()) + ", to: " + debug_quoted(e.to.path()) +
           " }";
  }
  std::string operator()(const WatchEvent::Rescan&) const { return "Rescan"; }
  std::string operator()(const WatchEvent::Error& e) const {
    return "Error(" + debug_quoted(e.text) + ")";
  }
};

struct Equal {
  bool operator()(const WatchEvent::Modified& a, const WatchEvent::Modified& b) const {
    return a.path == b.path;
  }
  bool operator()(const WatchEvent::Created& a, const WatchEvent::Created& b) const {
    return a.path == b.path;
  }
  bool operator()(const WatchEvent::Removed& a, const WatchEvent::Removed& b) const {
    return a.path == b.path;
  }
  bool operator()(const WatchEvent::Moved& a, const WatchEvent::Moved& b) const {
    return a.from == b.from && a.to == b.to;
  }
  bool operator()(const WatchEvent::Rescan&, const WatchEvent::Rescan&) const { return true; }
  bool operator()(const WatchEvent::Error& a, const WatchEvent::Error& b) const {
    return a.text == b.text;
  }
  template <typename A, typename B> bool operator()(const A&, const B&) const { return false; }
};

} // namespace

bool operator==(const WatchEvent& a, const WatchEvent& b) {
  return std::visit(Equal{}, a.value, b.value);
}

std::string to_string(const WatchEvent& e) {
  return std::visit(Render{}, e.value);
}

} // namespace kestrum_watcher
