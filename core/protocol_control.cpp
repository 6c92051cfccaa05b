#include <array>

#include "core/json.h"
#include "core/protocol.h"

namespace tarnwick_core::protocol {

namespace {

using json::Ordered;
using json::Value;
using Message = Control::Message;
template <class T>
using Read = std::expected<T, std::string>;

// The "msg" names, in the order of the message alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Message>> names = {
    "hello",    "ready",    "segments",        "cancel",         "poll_progress", "inject",
    "complete", "progress", "verify_progress", "segment_hashes", "inject_done",   "result"};

Ordered file_json(const InjectFileMsg& f) { return Ordered{{"name", f.name}, {"text", f.text}}; }
Ordered file_json(const InjectHashMsg& f) { return Ordered{{"name", f.name}, {"sha256", f.sha256}}; }

template <class T>
Ordered list_json(const std::vector<T>& items) {
  Ordered out = Ordered::array();
  for (const T& item : items) out.push_back(file_json(item));
  return out;
}

Ordered strings_json(const std::vector<std::string>& items) {
  Ordered out = Ordered::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// Adds the message's own fields, in wire order, after "msg".
struct FieldWriter {
  Ordered& out;
  void operator()(const Control::Hello& m) const { out["token"] = m.token; }
  void operator()(const Control::Segments& m) const {
    out["segment_len"] = m.segment_len;
    out["hashes"] = strings_json(m.hashes);
  }
  void operator()(const Control::Inject& m) const { out["files"] = list_json(m.files); }
  void operator()(const Control::Progress& m) const { out["written"] = m.written; }
  void operator()(const Control::VerifyProgress& m) const { out["read"] = m.read; }
  void operator()(const Control::SegmentHashes& m) const { out["hashes"] = strings_json(m.hashes); }
  void operator()(const Control::InjectDone& m) const { out["files"] = list_json(m.files); }
  void operator()(const Control::Result& m) const {
    out["status"] = m.status;
    out["code"] = json::or_null(m.code);
    out["detail"] = json::or_null(m.detail);
  }
  template <class NoFields>
  void operator()(const NoFields&) const {}
};

// Where a record's values come from: an object's members by name, or an array's elements by position.
class Source {
 public:
  static Source object(const Value& v) { return Source(v, false, 0); }
  // Elements from `first` on hold the values; exactly `count` of them must be there.
  static Read<Source> array(const Value& v, std::size_t first, std::size_t count, std::string_view what) {
    if (v.size() != first + count) {
      return std::unexpected("`" + std::string(what) + "` takes " + std::to_string(count) + " values, got " +
                             std::to_string(v.size() - first));
    }
    return Source(v, true, first);
  }

  // The value for a field, or nullptr when an object does not have it.
  const Value* find(std::string_view key, std::size_t index) const {
    if (positional_) return &(*value_)[first_ + index];
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }

  Read<const Value*> required(std::string_view key, std::size_t index) const {
    const Value* v = find(key, index);
    if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
    return v;
  }

  Read<std::string> text(std::string_view key, std::size_t index) const {
    auto v = required(key, index);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(json::Fields::wrong_kind(**v, key, "a string"));
    return (*v)->get<std::string>();
  }

  // Absent and null both mean no value.
  Read<std::optional<std::string>> opt_text(std::string_view key, std::size_t index) const {
    const Value* v = find(key, index);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(json::Fields::wrong_kind(*v, key, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
  }

  Read<std::uint64_t> count(std::string_view key, std::size_t index) const {
    auto v = required(key, index);
    if (!v) return std::unexpected(v.error());
    return json::Fields::as_unsigned<std::uint64_t>(**v, key);
  }

  Read<std::vector<std::string>> strings(std::string_view key, std::size_t index) const {
    return list<std::string>(key, index, [&](const Value& item) -> Read<std::string> {
      if (!item.is_string()) return std::unexpected(json::Fields::wrong_kind(item, key, "a string"));
      return item.get<std::string>();
    });
  }

  template <class T, class ReadItem>
  Read<std::vector<T>> list(std::string_view key, std::size_t index, ReadItem read_item) const {
    auto v = required(key, index);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(json::Fields::wrong_kind(**v, key, "an array"));
    std::vector<T> out;
    for (const Value& item : **v) {
      auto read = read_item(item);
      if (!read) return std::unexpected(std::string(key) + "[" + std::to_string(out.size()) + "]: " + read.error());
      out.push_back(std::move(*read));
    }
    return out;
  }

 private:
  Source(const Value& v, bool positional, std::size_t first) : value_(&v), positional_(positional), first_(first) {}
  const Value* value_;
  bool positional_;
  std::size_t first_;
};

// An object with the record's keys, or an array of its values in order.
Read<Source> record_source(const Value& v, std::size_t fields, std::string_view what) {
  if (v.is_object()) return Source::object(v);
  if (v.is_array()) return Source::array(v, 0, fields, what);
  return std::unexpected("invalid type: " + json::kind_name(v) + ", expected " + std::string(what));
}

// Reads a two-text record whose second key differs (InjectFileMsg, InjectHashMsg).
template <class T>
Read<T> read_pair(const Value& v, std::string_view what, std::string_view second_key) {
  auto source = record_source(v, 2, what);
  if (!source) return std::unexpected(source.error());
  auto name = source->text("name", 0);
  if (!name) return std::unexpected(name.error());
  auto second = source->text(second_key, 1);
  if (!second) return std::unexpected(second.error());
  return T{std::move(*name), std::move(*second)};
}

Read<InjectFileMsg> read_file(const Value& v) { return read_pair<InjectFileMsg>(v, "struct InjectFileMsg", "text"); }
Read<InjectHashMsg> read_hash(const Value& v) { return read_pair<InjectHashMsg>(v, "struct InjectHashMsg", "sha256"); }

// Wraps one successfully read field into its message.
template <class T, class Make>
Read<Message> then(Read<T> field, Make make) {
  if (!field) return std::unexpected(std::move(field.error()));
  return Message(make(std::move(*field)));
}

Read<Message> read_segments(const Source& s) {
  auto len = s.count("segment_len", 0);
  if (!len) return std::unexpected(len.error());
  return then(s.strings("hashes", 1), [&](auto hashes) { return Control::Segments{*len, std::move(hashes)}; });
}

Read<Message> read_result(const Source& s) {
  auto status = s.text("status", 0);
  if (!status) return std::unexpected(status.error());
  auto code = s.opt_text("code", 1);
  if (!code) return std::unexpected(code.error());
  return then(s.opt_text("detail", 2), [&](auto detail) {
    return Control::Result{std::move(*status), std::move(*code), std::move(detail)};
  });
}

struct Variant {
  std::size_t fields;  // values in the array form
  Read<Message> (*read)(const Source&);
};

// One entry per alternative, in the order of `names`.
const std::array<Variant, std::variant_size_v<Message>> variants = {{
    {1, [](const Source& s) { return then(s.text("token", 0), [](auto t) { return Control::Hello{std::move(t)}; }); }},
    {0, [](const Source&) { return Read<Message>(Control::Ready{}); }},
    {2, read_segments},
    {0, [](const Source&) { return Read<Message>(Control::Cancel{}); }},
    {0, [](const Source&) { return Read<Message>(Control::PollProgress{}); }},
    {1,
     [](const Source& s) {
       return then(s.list<InjectFileMsg>("files", 0, read_file), [](auto f) { return Control::Inject{std::move(f)}; });
     }},
    {0, [](const Source&) { return Read<Message>(Control::Complete{}); }},
    {1, [](const Source& s) { return then(s.count("written", 0), [](auto n) { return Control::Progress{n}; }); }},
    {1, [](const Source& s) { return then(s.count("read", 0), [](auto n) { return Control::VerifyProgress{n}; }); }},
    {1,
     [](const Source& s) {
       return then(s.strings("hashes", 0), [](auto h) { return Control::SegmentHashes{std::move(h)}; });
     }},
    {1,
     [](const Source& s) {
       return then(s.list<InjectHashMsg>("files", 0, read_hash),
                   [](auto f) { return Control::InjectDone{std::move(f)}; });
     }},
    {3, read_result},
}};

Read<std::size_t> variant_index(const Value* tag) {
  if (!tag) return std::unexpected("missing field `msg`");
  if (!tag->is_string()) return std::unexpected(json::Fields::wrong_kind(*tag, "msg", "a string"));
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  std::string known;
  for (std::string_view n : names) known += (known.empty() ? "`" : ", `") + std::string(n) + "`";
  return std::unexpected("unknown variant `" + name + "`, expected one of " + known);
}

Read<Message> read_message(const Value& v) {
  if (v.is_object()) {
    auto tag = v.find("msg");
    auto index = variant_index(tag == v.end() ? nullptr : &*tag);
    if (!index) return std::unexpected(index.error());
    return variants[*index].read(Source::object(v));
  }
  if (v.is_array()) {
    auto index = variant_index(v.empty() ? nullptr : &v[0]);
    if (!index) return std::unexpected(index.error());
    auto source = Source::array(v, 1, variants[*index].fields, names[*index]);
    if (!source) return std::unexpected(source.error());
    return variants[*index].read(*source);
  }
  return std::unexpected("invalid type: " + json::kind_name(v) + ", expected a control message");
}

}  // namespace

std::string_view Control::name() const { return names[message.index()]; }

std::string encode_control(const Control& message) {
  Ordered out = Ordered::object();
  out["msg"] = std::string(message.name());
  std::visit(FieldWriter{out}, message.message);
  return json::write(out);
}

Result<Control> parse_control(std::string_view payload) {
  auto value = json::parse_strict(payload);
  if (!value) return fail("EF-HELPER-PROTOCOL", value.error());
  auto message = read_message(*value);
  if (!message) return fail("EF-HELPER-PROTOCOL", message.error());
  return Control{std::move(*message)};
}

Result<Control> parse_control(std::span<const std::uint8_t> payload) {
  return parse_control(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tarnwick_core::protocol
