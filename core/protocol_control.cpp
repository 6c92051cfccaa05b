/*
 * Encodes control messages as JSON text and parses them back. encode_control writes "msg" with the
 * alternative's name from the variants table, then FieldWriter adds that alternative's own fields.
 * parse_control accepts that object form, or an array whose first element is the name and whose
 * remaining elements are the fields in the table's key order. as_object turns such an array into
 * the equivalent object, so one read function per entry serves both forms. Every parse failure,
 * malformed JSON included, comes back under the code EF-HELPER-PROTOCOL.
 */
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

// Only the object form is written, although read_pair also accepts a two-element array of the same
// values.
Ordered file_json(const InjectFileMsg& f) { return Ordered{{"name", f.name}, {"text", f.text}}; }
Ordered file_json(const InjectHashMsg& f) { return Ordered{{"name", f.name}, {"sha256", f.sha256}}; }

template <class T>
Ordered list_json(const std::vector<T>& items) {
  // Starting from an explicit array means an empty list still goes out as an array, which
  // read_list expects on the way back in.
  Ordered out = Ordered::array();
  for (const T& item : items) out.push_back(file_json(item));
  return out;
}

// Adds the message's own fields, in wire order, after "msg".
struct FieldWriter {
  Ordered& out;
  void operator()(const Control::Hello& m) const { out["token"] = m.token; }
  void operator()(const Control::Segments& m) const {
    out["segment_len"] = m.segment_len;
    out["hashes"] = m.hashes;
  }
  void operator()(const Control::Inject& m) const { out["files"] = list_json(m.files); }
  void operator()(const Control::Progress& m) const { out["written"] = m.written; }
  void operator()(const Control::VerifyProgress& m) const { out["read"] = m.read; }
  void operator()(const Control::SegmentHashes& m) const { out["hashes"] = m.hashes; }
  void operator()(const Control::InjectDone& m) const { out["files"] = list_json(m.files); }
  void operator()(const Control::Result& m) const {
    out["status"] = m.status;
    // An absent code or detail is written as null, and read_result reads null back as absent, so
    // both survive a round trip unchanged.
    out["code"] = json::or_null(m.code);
    out["detail"] = json::or_null(m.detail);
  }
  // Alternatives without a dedicated overload above, such as Ready, Cancel, PollProgress and
  // Complete, carry nothing beyond "msg". This catch-all keeps the visit complete for them.
  template <class NoFields>
  void operator()(const NoFields&) const {}
};

// The array form read as the object it stands for: its values matched to `keys` in order.
Read<Value> as_object(const Value& array, std::size_t first, const std::vector<std::string_view>& keys,
                      std::string_view what) {
  // The count must match exactly. For ["progress", 512] with first 1 and keys {"written"}, the
  // size 2 equals 1 + 1, giving {"written": 512}. A third element would fail with "`progress`
  // takes 1 values, got 2".
  if (array.size() != first + keys.size()) {
    return std::unexpected("`" + std::string(what) + "` takes " + std::to_string(keys.size()) + " values, got " +
                           std::to_string(array.size() - first));
  }
  Value object = Value::object();
  // Position decides which key a value fills. The resulting object then goes through the same
  // field readers as the object form.
  for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = array[first + i];
  return object;
}

template <class T, class ReadItem>
Read<std::vector<T>> read_list(const json::Fields& f, std::string_view key, ReadItem read_item) {
  auto array = f.array(key);
  if (!array) return std::unexpected(array.error());
  std::vector<T> out;
  for (const Value& item : **array) {
    auto read = read_item(item);
    // The index counts the items already accepted, so a failing second record reads "files[1]:
    // ...". Reading stops at the first bad item.
    if (!read) return std::unexpected(std::string(key) + "[" + std::to_string(out.size()) + "]: " + read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

Read<std::vector<std::string>> read_strings(const json::Fields& f, std::string_view key) {
  return read_list<std::string>(f, key, [&](const Value& item) -> Read<std::string> {
    // Each element must already be a JSON string; other kinds are rejected, not converted.
    if (!item.is_string()) return std::unexpected(json::Fields::wrong_kind(item, key, "a string"));
    return item.get<std::string>();
  });
}

// A two-text record (InjectFileMsg, InjectHashMsg): an object with both keys, or an array of the two values.
template <class T>
Read<T> read_pair(const Value& v, std::string_view what, std::string_view second_key) {
  const std::vector<std::string_view> keys = {"name", second_key};
  // The object is copied so that an array value can be replaced by its converted object while an
  // object value is read as it stands.
  Value object = v;
  // For example, ["a.txt", "hello"] read as an InjectFileMsg becomes {"name": "a.txt", "text":
  // "hello"}.
  if (v.is_array()) {
    auto converted = as_object(v, 0, keys, what);
    if (!converted) return std::unexpected(converted.error());
    object = std::move(*converted);
  }
  auto f = json::Fields::of(object, what);
  if (!f) return std::unexpected(f.error());
  auto name = f->text("name");
  if (!name) return std::unexpected(name.error());
  auto second = f->text(second_key);
  if (!second) return std::unexpected(second.error());
  return T{std::move(*name), std::move(*second)};
}

// The `what` text labels count and kind errors for one record.
Read<InjectFileMsg> read_file(const Value& v) { return read_pair<InjectFileMsg>(v, "struct InjectFileMsg", "text"); }
Read<InjectHashMsg> read_hash(const Value& v) { return read_pair<InjectHashMsg>(v, "struct InjectHashMsg", "sha256"); }

// Wraps one successfully read field into its message.
template <class T, class Make>
Read<Message> then(Read<T> field, Make make) {
  // The field's error passes through unchanged; make runs only on success.
  if (!field) return std::unexpected(std::move(field.error()));
  return Message(make(std::move(*field)));
}

Read<Message> read_segments(const json::Fields& f) {
  // segment_len is read before hashes, so an error in segment_len is the one reported when both
  // fields are wrong.
  auto len = f.number<std::uint64_t>("segment_len");
  if (!len) return std::unexpected(len.error());
  return then(read_strings(f, "hashes"), [&](auto hashes) { return Control::Segments{*len, std::move(hashes)}; });
}

// "code" and "detail" may be absent or null.
Read<Message> read_result(const json::Fields& f) {
  auto status = f.text("status");
  if (!status) return std::unexpected(status.error());
  // Here an absent or null code is accepted as empty; only a value of the wrong kind fails.
  auto code = f.opt_text("code");
  if (!code) return std::unexpected(code.error());
  return then(f.opt_text("detail"), [&](auto detail) {
    return Control::Result{std::move(*status), std::move(*code), std::move(detail)};
  });
}

template <class T>
Read<Message> read_empty(const json::Fields&) {
  return Message(T{});
}

struct Variant {
  std::string_view name;               // the "msg" text
  std::vector<std::string_view> keys;  // the fields in wire order, also the array form's order
  // Always receives object-form fields, whichever form arrived on the wire.
  Read<Message> (*read)(const json::Fields&);
};

// One entry per alternative, in the order of Control::Message.
const std::array<Variant, std::variant_size_v<Message>> variants = {{
    {"hello",
     {"token"},
     [](const json::Fields& f) { return then(f.text("token"), [](auto t) { return Control::Hello{std::move(t)}; }); }},
    {"ready", {}, read_empty<Control::Ready>},
    {"segments", {"segment_len", "hashes"}, read_segments},
    {"cancel", {}, read_empty<Control::Cancel>},
    {"poll_progress", {}, read_empty<Control::PollProgress>},
    {"inject",
     {"files"},
     [](const json::Fields& f) {
       // Each file record may itself be an object or a two-element array, as read_pair allows.
       return then(read_list<InjectFileMsg>(f, "files", read_file),
                   [](auto files) { return Control::Inject{std::move(files)}; });
     }},
    {"complete", {}, read_empty<Control::Complete>},
    {"progress",
     {"written"},
     [](const json::Fields& f) {
       return then(f.number<std::uint64_t>("written"), [](auto n) { return Control::Progress{n}; });
     }},
    {"verify_progress",
     {"read"},
     [](const json::Fields& f) {
       return then(f.number<std::uint64_t>("read"), [](auto n) { return Control::VerifyProgress{n}; });
     }},
    {"segment_hashes",
     {"hashes"},
     [](const json::Fields& f) {
       return then(read_strings(f, "hashes"), [](auto h) { return Control::SegmentHashes{std::move(h)}; });
     }},
    {"inject_done",
     {"files"},
     [](const json::Fields& f) {
       // Same shape as "inject", but each record's second value is read under "sha256" instead of
       // "text".
       return then(read_list<InjectHashMsg>(f, "files", read_hash),
                   [](auto files) { return Control::InjectDone{std::move(files)}; });
     }},
    {"result", {"status", "code", "detail"}, read_result},
}};

Read<const Variant*> variant_of(const Value* tag) {
  if (!tag) return std::unexpected("missing field `msg`");
  if (!tag->is_string()) return std::unexpected(json::Fields::wrong_kind(*tag, "msg", "a string"));
  const auto& name = tag->get_ref<const std::string&>();
  for (const Variant& v : variants) {
    // The pointer refers into the static table, so it stays valid after this function returns.
    if (v.name == name) return &v;
  }
  std::string known;
  // The list of accepted names is built in table order, e.g. "`hello`, `ready`, `segments`, ...".
  for (const Variant& v : variants) known += (known.empty() ? "`" : ", `") + std::string(v.name) + "`";
  return std::unexpected("unknown variant `" + name + "`, expected one of " + known);
}

Read<Message> read_message(const Value& v) {
  if (v.is_object()) {
    auto tag = v.find("msg");
    auto variant = variant_of(tag == v.end() ? nullptr : &*tag);
    if (!variant) return std::unexpected(variant.error());
    // The returned Fields is dereferenced unchecked here because v has just been tested to be an
    // object. The entry's reader also sees the "msg" key among the fields.
    return (*variant)->read(*json::Fields::of(v, "a control message"));
  }
  if (v.is_array()) {
    // An empty array is reported as a missing `msg`, the same as an object without that key.
    auto variant = variant_of(v.empty() ? nullptr : &v[0]);
    if (!variant) return std::unexpected(variant.error());
    // Starting at 1 skips the name. The variant's own name labels any count mismatch.
    auto object = as_object(v, 1, (*variant)->keys, (*variant)->name);
    if (!object) return std::unexpected(object.error());
    return (*variant)->read(*json::Fields::of(*object, "a control message"));
  }
  return std::unexpected("invalid type: " + json::kind_name(v) + ", expected a control message");
}

}  // namespace

// The message's variant index selects the table entry, so the table must list its entries in the
// same order as the alternatives of Control::Message.
std::string_view Control::name() const { return variants[message.index()].name; }

std::string encode_control(const Control& message) {
  Ordered out = Ordered::object();
  // "msg" is set before FieldWriter runs, so in the ordered output it precedes the message's own
  // fields.
  out["msg"] = std::string(message.name());
  std::visit(FieldWriter{out}, message.message);
  return json::write(out);
}

Result<Control> parse_control(std::string_view payload) {
  // The message and its file records, in object or array form; ignored keys are not judged.
  static const std::vector<json::Path> records = {{}, {"files", "[]"}, {"[]", "[]"}};
  auto value = json::parse_strict(payload, records);
  if (!value) return fail("EF-HELPER-PROTOCOL", value.error());
  auto message = read_message(*value);
  if (!message) return fail("EF-HELPER-PROTOCOL", message.error());
  return Control{std::move(*message)};
}

Result<Control> parse_control(std::span<const std::uint8_t> payload) {
  // The bytes are viewed as characters without copying; all checking is left to the text overload.
  return parse_control(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tarnwick_core::protocol
