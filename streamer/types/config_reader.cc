#include "streamer/types/config_reader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "streamer/types/texts.h"

namespace types {

namespace {

// The deepest nesting of arrays and objects a configuration may have, the
// outer object included. Every frame header and configuration answer nests no
// deeper than the configuration it came from, so this bounds what readers of
// the stream must take: far below the 1000 levels at which Python's json gives
// up (with room for a reader that walks a header recursively), and below the
// 128 of serde_json.
constexpr size_t kMaxDepth = 100;

// A parsed JSON value that keeps object members in text order, duplicates
// included, and the literal text of non-integer numbers.
struct Member;
struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;  // a string's value, or a float's literal
  std::vector<Member> members;
  std::vector<Node> elems;
};
struct Member {
  std::string key;
  Node value;
};

// Builds a Node tree from nlohmann's SAX events.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  Node root;
  std::string error;

  bool null() { return Add(Node{}); }
  bool boolean(bool v) {
    Node n = Of(Node::Kind::Bool);
    n.b = v;
    return Add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n = Of(Node::Kind::Int);
    n.i = v;
    return Add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n = Of(Node::Kind::Uint);
    n.u = v;
    return Add(std::move(n));
  }
  bool number_float(json::number_float_t v, const std::string& literal) {
    Node n = Of(Node::Kind::Float);
    n.d = v;
    n.text = literal;
    return Add(std::move(n));
  }
  bool string(std::string& v) {
    Node n = Of(Node::Kind::String);
    n.text = std::move(v);
    return Add(std::move(n));
  }
  bool binary(json::binary_t&) { return Fail(std::string(text::kBinaryValue)); }
  bool start_object(size_t) { return Open(Node::Kind::Object); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Node::Kind::Array); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string::npos) {
      what.erase(0, p + 2);
    }
    return Fail(what);
  }

 private:
  static Node Of(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }

  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Places n at the current position and returns where it now lives.
  Node* Place(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::Object) {
      parent->members.push_back(Member{std::move(key_), std::move(n)});
      return &parent->members.back().value;
    }
    parent->elems.push_back(std::move(n));
    return &parent->elems.back();
  }

  bool Add(Node&& n) {
    Place(std::move(n));
    return true;
  }

  bool Open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return Fail(std::string(text::kTooDeep));
    Node n = Of(kind);
    // Children are only added to the innermost open node, so pointers to the
    // open nodes stay valid.
    stack_.push_back(Place(std::move(n)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Node*> stack_;
  std::string key_;
};

std::string KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return std::string(text::kKindNull);
    case Node::Kind::Bool: return std::string(text::kKindBool);
    case Node::Kind::Int: return fmt::format(text::kKindNumber, n.i);
    case Node::Kind::Uint: return fmt::format(text::kKindNumber, n.u);
    case Node::Kind::Float: return fmt::format(text::kKindNumber, n.text);
    case Node::Kind::String: return std::string(text::kKindString);
    case Node::Kind::Array: return std::string(text::kKindArray);
    case Node::Kind::Object: return std::string(text::kKindObject);
  }
  return std::string(text::kKindValue);
}

base::Error Mismatch(const Node& n, std::string_view path, std::string_view type) {
  return base::Errorf(text::kMismatch, KindName(n), path, type);
}

// Case-insensitive equality of a JSON key with one of our lower-case ASCII
// keys; the Kelvin sign and the long s fold to k and s as in Unicode.
bool FoldEqual(std::string_view key, std::string_view ours) {
  size_t i = 0;
  for (char c : ours) {
    if (i >= key.size()) return false;
    const char k = key[i];
    if (k >= 'A' && k <= 'Z' ? k - 'A' + 'a' == c : k == c) {
      ++i;
    } else if (c == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (c == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Index of the member that key selects: an exact match first, then one that
// ignores letter case; -1 for none.
int Match(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (auto n : names) {
    if (key == n) return i;
    ++i;
  }
  i = 0;
  for (auto n : names) {
    if (FoldEqual(key, n)) return i;
    ++i;
  }
  return -1;
}

// A dynamic value: every number becomes a double.
Value ToValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    // nlohmann reports a literal with a minus sign as signed and one without
    // as unsigned, so a signed 0 was written "-0".
    case Node::Kind::Int: return n.i == 0 ? -0.0 : static_cast<double>(n.i);
    case Node::Kind::Uint: return static_cast<double>(n.u);
    case Node::Kind::Float: return n.d;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      Value v = Value::array();
      for (const auto& e : n.elems) v.push_back(ToValue(e));
      return v;
    }
    case Node::Kind::Object: {
      Value v = Value::object();
      for (const auto& [k, e] : n.members) v[k] = ToValue(e);
      return v;
    }
  }
  return nullptr;
}

base::Result<void> ReadStreamer(const Node& n, StreamerConfig& c) {
  if (n.kind == Node::Kind::Null) return {};
  if (n.kind != Node::Kind::Object) return base::Fail(Mismatch(n, "streamer_config", text::kTypeStreamerConfig));
  for (const auto& [key, v] : n.members) {
    switch (Match(key, {"frame_count", "lz4_compression"})) {
      case 0:
        if (v.kind == Node::Kind::Null) break;
        if (v.kind == Node::Kind::Int) {
          c.FrameCount = v.i;
        } else if (v.kind == Node::Kind::Uint && v.u <= uint64_t{std::numeric_limits<int64_t>::max()}) {
          c.FrameCount = static_cast<int64_t>(v.u);
        } else {
          return base::Fail(Mismatch(v, "streamer_config.frame_count", text::kTypeInt64));
        }
        break;
      case 1:
        if (v.kind == Node::Kind::Null) break;
        if (v.kind != Node::Kind::Bool) {
          return base::Fail(Mismatch(v, "streamer_config.lz4_compression", text::kTypeBool));
        }
        c.LZ4Compression = v.b;
        break;
      default:
        break;
    }
  }
  return {};
}

base::Result<void> ReadFeature(const Node& n, size_t index, DetectorFeature& f) {
  if (n.kind == Node::Kind::Null) return {};
  if (n.kind != Node::Kind::Object) {
    return base::Fail(Mismatch(n, fmt::format("detector_config[{}]", index), text::kTypeDetectorFeature));
  }
  for (const auto& [key, v] : n.members) {
    switch (Match(key, {"feature", "value"})) {
      case 0:
        if (v.kind == Node::Kind::Null) break;
        if (v.kind != Node::Kind::String) {
          return base::Fail(Mismatch(v, fmt::format("detector_config[{}].feature", index), text::kTypeString));
        }
        f.FeatureName = v.text;
        break;
      case 1:
        f.Value = ToValue(v);
        break;
      default:
        break;
    }
  }
  return {};
}

base::Result<void> ReadDetector(const Node& n, DetectorConfig& c) {
  c.Features.clear();
  if (n.kind == Node::Kind::Null) return {};
  if (n.kind != Node::Kind::Array) return base::Fail(Mismatch(n, "detector_config", text::kTypeDetectorConfig));
  c.Features.resize(n.elems.size());
  for (size_t i = 0; i < n.elems.size(); ++i) {
    if (auto r = ReadFeature(n.elems[i], i, c.Features[i]); !r) return r;
  }
  return {};
}

base::Result<void> ReadReceiver(const Node& n, ReceiverConfig& c) {
  if (n.kind == Node::Kind::Null) {
    c.reset();
    return {};
  }
  if (n.kind != Node::Kind::Object) return base::Fail(Mismatch(n, "receiver_config", text::kTypeReceiverConfig));
  // A repeated receiver_config adds to the map read so far.
  if (!c) c.emplace();
  for (const auto& [k, v] : n.members) (*c)[k] = ToValue(v);
  return {};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape \uXXXX at text[i] (text[i] == '\\'), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(text[k])) return -1;
    unit = unit * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// text with every \u escape of a surrogate that is not half of a pair
// rewritten to \ufffd (as long as the original, so positions in error
// messages stay true); nothing when there is none. nlohmann refuses such
// escapes, which are well-formed JSON; they read as U+FFFD. Raw bytes that
// are not UTF-8 are not well-formed JSON and stay refused (nlohmann's
// "ill-formed UTF-8 byte"), so every text read is valid UTF-8, as the
// readers of the answers and frame headers it reaches need.
std::optional<std::string> LoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, also a quote
      continue;
    }
    if (unit <= 0xDBFF && i + 6 < text.size() && text[i + 6] == '\\') {
      const int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

// Runs nlohmann's parser over text into tree; the error message when it fails.
std::optional<std::string> Parse(std::string_view text, TreeBuilder& tree) {
  // strict=false: stop after the first value and ignore what follows.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &tree,
                                            nlohmann::json::input_format_t::json, false);
  if (ok) return std::nullopt;
  // The message may quote the offending raw byte; keep it valid UTF-8.
  return base::EscapeInvalidUtf8(tree.error.empty() ? std::string(text::kInvalidInput) : tree.error);
}

}  // namespace

base::Result<Config> ReadConfig(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail(base::Error(std::string(text::kEmptyInput)));
  }
  TreeBuilder tree;
  const auto replaced = LoneSurrogatesReplaced(text);
  if (auto error = Parse(replaced ? *replaced : text, tree)) {
    // A text that fails anyway reports its own error, not one about the
    // rewritten escapes, unless its first fault is a lone surrogate.
    if (replaced) {
      TreeBuilder original;
      auto first = Parse(text, original);
      if (first && first->find("surrogate U+") == std::string::npos) error = std::move(first);
    }
    return base::Fail(base::Error(std::move(*error)));
  }

  const Node& root = tree.root;
  if (root.kind != Node::Kind::Object) {
    return base::Fail(base::Errorf(text::kNotConfig, KindName(root)));
  }
  Config c;
  for (const auto& [key, v] : root.members) {
    base::Result<void> r;
    switch (Match(key, {"streamer_config", "detector_config", "receiver_config"})) {
      case 0: r = ReadStreamer(v, c.StreamerConfig); break;
      case 1: r = ReadDetector(v, c.DetectorConfig); break;
      case 2: r = ReadReceiver(v, c.ReceiverConfig); break;
      default: break;
    }
    if (!r) return base::Fail(r.error());
  }
  return c;
}

}  // namespace types
