// Scanning stored records (reader.hpp). Pure byte walking up to the point where a field becomes
// a Python object; every read is checked against the end of the buffer first.
#include "reader.hpp"

#include "conversions.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quor {

namespace {

// Bytes that are no MessagePack at all (0xc1, or a record cut where the buffer says it is whole).
struct Malformed {
    // Offset from the start of the whole buffer, not from the record being read. Every cursor here
    // shares the buffer's first byte as its base, so the number can go straight into the error
    // message.
    size_t at;
};

// One value's head: its kind, its scalar, or where its payload lies (str, bin, ext) and how
// many items follow it (array, map).
struct Head {
    // Which members below mean anything depends on the kind: reading a head sets the ones its kind
    // uses and leaves the rest as they were. Check the kind before using a scalar or `length`,
    // above all when one Head is reused in a loop.
    enum Kind : uint8_t { nil, boolean, unsigned_int, signed_int, real, str, bin, ext, array, map };
    Kind kind = nil;
    bool flag = false;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double real_value = 0.0;
    // Points into the scanned buffer and owns nothing, so a Head, and each view `text()` gives, is
    // usable only while that buffer is held.
    const uint8_t* payload = nullptr;
    size_t length = 0;  // payload bytes, or the count of items (array) or pairs (map)

    bool is_container() const noexcept { return kind == array || kind == map; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(payload), length}; }
};

// Shifts the value up one byte per step, so the first byte ends up the most significant: bytes 01
// 02 give 0x0102, or 258. More than eight bytes would push the first ones out of the result.
uint64_t big_endian(const uint8_t* bytes, size_t size) noexcept {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
    return value;
}

// A position walking over memory it does not own. It relies on `position_` never passing `size_`;
// the reads keep this by testing before they advance, while the constructor and `seek` take the
// caller's word. Copying one gives an independent position over the same bytes, which serves for
// looking at a value again.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size, size_t position) noexcept
        : data_(data), size_(size), position_(position) {}

    size_t position() const noexcept { return position_; }
    // Unchecked: pass only positions this buffer has already yielded. One past the end would make
    // the subtraction in `has` wrap round and let later reads run out of bounds.
    void seek(size_t position) noexcept { position_ = position; }

    // Reads the head of the next value (and the payload of a str, bin or ext); false, with the
    // position unchanged, when the buffer ends before them.
    bool read_head(Head& head) {
        const size_t start = position_;
        if (!has(1)) return false;
        const uint8_t tag = data_[position_++];
        bool whole = true;
        // The one-byte forms are tested by range, and the order matters: 0xe0 and up is taken out
        // early so that the later tests need only an upper bound. Tag 0x93 becomes an array of 3
        // items, 0x82 a map of 2 pairs, and 0xa5 a str whose 5 bytes follow. What is left, 0xc0 to
        // 0xdf, goes to `read_tagged`.
        if (tag <= 0x7f) {
            head.kind = Head::unsigned_int;
            head.unsigned_value = tag;
        } else if (tag >= 0xe0) {
            head.kind = Head::signed_int;
            // The tag is itself the two's complement value: 0xff reads as -1 and 0xe0 as -32.
            head.signed_value = static_cast<int8_t>(tag);
        } else if (tag <= 0x8f) {
            head.kind = Head::map;
            head.length = tag & 0x0f;
        } else if (tag <= 0x9f) {
            head.kind = Head::array;
            head.length = tag & 0x0f;
        } else if (tag <= 0xbf) {
            head.kind = Head::str;
            whole = payload(head, tag & 0x1f);
        } else {
            whole = read_tagged(tag, head);
        }
        // A read can fail after the tag or the length has been consumed. Going back to the tag
        // lets the caller retry from here once more bytes have come. The members of `head` may
        // already have been changed by then.
        if (!whole) position_ = start;
        return whole;
    }

private:
    // Compares against what remains rather than adding to the position, so a huge length taken
    // from the data cannot overflow the sum and pass the test.
    bool has(size_t bytes) const noexcept { return size_ - position_ >= bytes; }

    // Reads a big-endian unsigned integer of the given width; on false neither the position nor
    // `value` has changed.
    bool number(size_t bytes, uint64_t& value) noexcept {
        if (!has(bytes)) return false;
        value = big_endian(data_ + position_, bytes);
        position_ += bytes;
        return true;
    }

    // Records where the payload lies and steps over it without copying. A length of zero succeeds
    // even at the very end of the buffer.
    bool payload(Head& head, size_t length) noexcept {
        if (!has(length)) return false;
        head.payload = data_ + position_;
        head.length = length;
        position_ += length;
        return true;
    }

    // For values with an explicit length: the length first, then that many bytes. If the payload
    // is cut the position stays behind the length, and it is `read_head` that winds it back.
    bool sized(Head& head, Head::Kind kind, size_t length_bytes) noexcept {
        uint64_t length = 0;
        if (!number(length_bytes, length)) return false;
        head.kind = kind;
        return payload(head, static_cast<size_t>(length));
    }

    // For array and map heads. Just the count is read; whether the items are there is not checked,
    // so a true result says nothing about the container being whole.
    bool counted(Head& head, Head::Kind kind, size_t count_bytes) noexcept {
        uint64_t count = 0;
        if (!number(count_bytes, count)) return false;
        head.kind = kind;
        head.length = static_cast<size_t>(count);
        return true;
    }

    bool read_tagged(uint8_t tag, Head& head) {
        uint64_t bits = 0;
        switch (tag) {
            case 0xc0: head.kind = Head::nil; return true;
            case 0xc2:
            case 0xc3:
                head.kind = Head::boolean;
                head.flag = tag == 0xc3;
                return true;
            case 0xc4: return sized(head, Head::bin, 1);
            case 0xc5: return sized(head, Head::bin, 2);
            case 0xc6: return sized(head, Head::bin, 4);
            // The length is tested without the type byte, then one more byte is claimed. The
            // payload therefore starts at the type byte, and an ext of stated length 3 ends up
            // with a `length` of 4.
            case 0xc7: return sized(head, Head::ext, 1) && payload_after_type(head);
            case 0xc8: return sized(head, Head::ext, 2) && payload_after_type(head);
            case 0xc9: return sized(head, Head::ext, 4) && payload_after_type(head);
            case 0xca: {
                if (!number(4, bits)) return false;
                float value = 0.0F;
                const auto narrow = static_cast<uint32_t>(bits);
                // Copies the bit pattern instead of converting the number. The four bytes must be
                // narrowed to 32 bits first, so that the copy takes the right half on machines of
                // either byte order. The float then widens to double exactly.
                std::memcpy(&value, &narrow, sizeof value);
                head.kind = Head::real;
                head.real_value = value;
                return true;
            }
            case 0xcb: {
                if (!number(8, bits)) return false;
                std::memcpy(&head.real_value, &bits, sizeof bits);
                head.kind = Head::real;
                return true;
            }
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf:
                head.kind = Head::unsigned_int;
                // The four tags run in order of width, so their distance from the first is the
                // exponent: 0xcc reads 1 byte, 0xcd 2, 0xce 4 and 0xcf 8.
                return number(size_t{1} << (tag - 0xcc), head.unsigned_value);
            case 0xd0:
            case 0xd1:
            case 0xd2:
            case 0xd3: {
                const size_t bytes = size_t{1} << (tag - 0xd0);
                if (!number(bytes, bits)) return false;
                // Sign-extend from the width read.
                const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
                head.kind = Head::signed_int;
                // Moves the sign bit of the narrow value up to bit 63, then shifts back
                // arithmetically. For 0xd1 with bytes ff fe, `bits` is 0xfffe and the shift 48,
                // which gives -2. At eight bytes the shift is 0 and the bits are taken as they
                // are.
                head.signed_value = static_cast<int64_t>(bits << shift) >> shift;
                return true;
            }
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8:
                head.kind = Head::ext;
                // The fixed sizes 1, 2, 4, 8 and 16 come from the tag, plus one for the type byte:
                // 0xd6 takes 1 + 4 = 5 bytes. `length` thus counts the type byte here as in the
                // sized forms.
                return payload(head, 1 + (size_t{1} << (tag - 0xd4)));
            case 0xd9: return sized(head, Head::str, 1);
            case 0xda: return sized(head, Head::str, 2);
            case 0xdb: return sized(head, Head::str, 4);
            case 0xdc: return counted(head, Head::array, 2);
            case 0xdd: return counted(head, Head::array, 4);
            case 0xde: return counted(head, Head::map, 2);
            case 0xdf: return counted(head, Head::map, 4);
            default: throw Malformed{position_ - 1};  // 0xc1, never used
        }
    }

    // An ext's length leaves out its type byte, read as part of the payload here.
    bool payload_after_type(Head& head) noexcept {
        if (!has(1)) return false;
        position_ += 1;
        head.length += 1;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_;
};

// Skips up to `pending` values, a container's items counting as values to skip too. Stops
// before the first value the buffer does not hold whole; returns how many are left.
uint64_t skip(Cursor& cursor, uint64_t pending) {
    Head head;
    while (pending != 0) {
        if (!cursor.read_head(head)) return pending;
        pending -= 1;
        if (head.kind == Head::array) pending += head.length;
        // A map's length counts pairs, and key and value are each a value to pass; the product is
        // formed in 64 bits.
        if (head.kind == Head::map) pending += 2 * static_cast<uint64_t>(head.length);
    }
    return 0;
}

// The fields handed to Python, in the order of the tuple (quor.viewer names the positions).
enum Field : size_t {
    type,
    event,
    frame_id,
    timestamp,
    qualname,
    co_name,
    path,
    thread,
    thread_native_id,
    caller_id,
    local_names,
    raw,
    arguments,  // a call's locals as texts, when asked for
    returned,   // a return's value as text, when asked for
    field_count,
    no_field = field_count,
    call_site,
    locals,
};

// Maps a record's key to its field by comparing with each known name in turn. A key that is not
// listed gives `no_field`, and its value is then skipped, so records may carry extra keys.
Field field_of(std::string_view key) noexcept {
    static constexpr std::array<std::pair<std::string_view, Field>, 11> known{{
        {"type", type},
        {"event", event},
        {"frame_id", frame_id},
        {"timestamp", timestamp},
        {"qualname", qualname},
        {"co_name", co_name},
        {"path", path},
        {"thread", thread},
        {"thread_native_id", thread_native_id},
        {"user_code_call_site", call_site},
        {"locals", locals},
    }};
    for (const auto& [name, field] : known) {
        if (name == key) return field;
    }
    return no_field;
}

// Texts that recur in every record (kinds, function names, paths, thread names, local names)
// become one str each, made once per process. Bounded: past the limit new texts are decoded
// each time they are met.
class TextCache {
public:
    // Looks up by the raw bytes and decodes only on a miss. The entry added keeps a reference of
    // its own, given up by `release`, besides the one returned. Texts over 200 bytes go round the
    // cache entirely, and once 16384 are stored nothing is added, though those already there are
    // still found.
    PyRef get(std::string_view text) {
        if (text.size() > kLongest) return decode(text);
        auto found = texts_.find(text);
        if (found != texts_.end()) return PyRef::borrow(found->second);
        PyRef value = decode(text);
        if (texts_.size() < kMostTexts) texts_.emplace(std::string(text), PyRef::borrow(value.get()).release());
        return value;
    }

    // Invalid UTF-8 does not fail: with "replace" the bad bytes become U+FFFD, so the str may
    // differ from the bytes stored in the record.
    static PyRef decode(std::string_view text) {
        return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    }

private:
    static constexpr size_t kLongest = 200;
    static constexpr size_t kMostTexts = 1 << 14;
    struct Hash {
        using is_transparent = void;
        // Hashing a view, together with the transparent equality, lets `find` take a string_view
        // directly; without both, each lookup would have to build a std::string first.
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    // The values stay referenced for the life of the process, like the module's names.
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> texts_;
};

TextCache& text_cache() {
    static TextCache* cache = new TextCache();  // never destroyed: its strings outlive finalization
    return *cache;
}

// A record whose fields are not the plain values this scanner turns into objects (a field
// holding a container, a key that is not text): Python decodes it whole instead.
struct Unusual {};

// A scalar as the object msgpack would decode it to; containers, bin and ext are Unusual.
PyRef scalar(const Head& head, bool shared_text) {
    switch (head.kind) {
        case Head::nil: return PyRef::borrow(Py_None);
        case Head::boolean: return PyRef::borrow(head.flag ? Py_True : Py_False);
        case Head::unsigned_int: return check(PyLong_FromUnsignedLongLong(head.unsigned_value));
        case Head::signed_int: return check(PyLong_FromLongLong(head.signed_value));
        case Head::real: return check(PyFloat_FromDouble(head.real_value));
        case Head::str: return shared_text ? text_cache().get(head.text()) : TextCache::decode(head.text());
        default: throw Unusual{};
    }
}

// Ids are left out of the cache. It never drops an entry, so texts that differ from record to
// record would use up its places and leave none for those that do recur.
bool shares_text(Field field) noexcept {
    return field != frame_id && field != caller_id;
}

// The names of a map of locals (its values skipped), as a tuple of str.
PyRef names_of(Cursor& cursor, const Head& map) {
    // The count comes from the data, so this allocation is bounded only because the caller has
    // already found the record to be whole: each pair then takes at least two bytes.
    PyRef names = check(PyTuple_New(static_cast<Py_ssize_t>(map.length)));
    Head key;
    for (size_t i = 0; i < map.length; ++i) {
        if (!cursor.read_head(key)) throw Malformed{cursor.position()};
        if (key.kind != Head::str) throw Unusual{};
        // SET_ITEM takes over the reference that `release` hands it. If a later key throws, the
        // places not yet filled are still null, which tuple deallocation allows for.
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), text_cache().get(key.text()).release());
        if (skip(cursor, 1) != 0) throw Malformed{cursor.position()};
    }
    // The tuple holds nothing but str objects and can be part of no reference cycle, so the
    // garbage collector has no reason to traverse it.
    PyObject_GC_UnTrack(names.get());
    return names;
}

// The caller's frame id from a call-site map; None for anything that is not a map.
PyRef caller_of(Cursor& cursor, const Head& site) {
    if (!site.is_container()) return PyRef::borrow(Py_None);
    if (site.kind == Head::array) {
        if (skip(cursor, site.length) != 0) throw Malformed{cursor.position()};
        return PyRef::borrow(Py_None);
    }
    PyRef caller = PyRef::borrow(Py_None);
    Head head;
    for (size_t i = 0; i < site.length; ++i) {
        if (!cursor.read_head(head)) throw Malformed{cursor.position()};
        if (head.kind != Head::str) throw Unusual{};
        if (head.text() != "call_frame_id") {
            if (skip(cursor, 1) != 0) throw Malformed{cursor.position()};
            continue;
        }
        if (!cursor.read_head(head)) throw Malformed{cursor.position()};
        // If the key occurs twice the last one wins. A container as the id makes `scalar` throw
        // Unusual, which sends the whole record to Python.
        caller = scalar(head, false);
    }
    return caller;
}

// A value's text as quor.viewer.format_value writes it (the export's arguments and return
// values), read from its bytes. What that function would show through Python's str() of a
// container, an ext, a map with keys that are not distinct text or integers, or nesting deeper
// than any recorded value throws Unusual: the record is then formatted in Python.
class Formatter {
public:
    // The text, cut to `limit` characters with "…" as format_value cuts it.
    static PyRef format(Cursor& cursor, size_t limit) {
        Formatter formatter;
        formatter.value(cursor, 0);
        PyRef text = TextCache::decode(formatter.out_);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
        if (static_cast<size_t>(length) <= limit) return text;
        PyRef head = check(PyUnicode_Substring(text.get(), 0, limit > 0 ? static_cast<Py_ssize_t>(limit) - 1 : 0));
        PyRef ellipsis = check(PyUnicode_FromString("\u2026"));
        return check(PyUnicode_Concat(head.get(), ellipsis.get()));
    }

    // str() of a key of the locals (text or an integer), as the export names an argument.
    static PyRef key_text(const Head& key) {
        if (key.kind == Head::str) return text_cache().get(key.text());
        Formatter formatter;
        formatter.scalar_str(key);
        return TextCache::decode(formatter.out_);
    }

private:
    // Bounds the recursion of `value`, and so the stack used on nested input. The outermost value
    // has depth 0; one inside 40 nested arrays reaches depth 40 and throws, even if it is a
    // scalar.
    static constexpr int kDeepest = 40;

    // The key is kept decoded, the value only as a position. `format_map` can thus look at the
    // entries in whatever order it needs and read a value more than once.
    struct Entry {
        Head key;
        size_t value = 0;  // where the value starts
    };

    // _format
    void value(Cursor& cursor, int depth) {
        if (depth >= kDeepest) throw Unusual{};
        Head head;
        read(cursor, head);
        if (head.kind == Head::map) return map(cursor, head, depth);
        if (head.kind == Head::array) {
            out_ += '[';
            items(cursor, head.length, depth + 1);
            out_ += ']';
            return;
        }
        repr(head);
    }

    // _format_item for `count` items joined by ", ".
    void items(Cursor& cursor, size_t count, int depth) {
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out_ += ", ";
            item(cursor, depth);
        }
    }

    void item(Cursor& cursor, int depth) {
        const size_t start = cursor.position();
        Head head;
        read(cursor, head);
        // A one-pair map with the key "__more__" stands for items that were cut: {"__more__": 3}
        // is written as "…+3". Another one-pair map is an ordinary value, so the cursor goes back
        // to its head and it is read again from there.
        if (head.kind == Head::map && head.length == 1) {
            Head key;
            read(cursor, key);
            if (key.kind == Head::str && key.text() == "__more__") {
                Head count;
                read(cursor, count);
                out_ += "\u2026+";
                scalar_str(count);
                return;
            }
        }
        cursor.seek(start);
        value(cursor, depth);
    }

    // Indexes the entries in a first pass, then formats from the index. Each key is compared with
    // all those before it, so the cost grows with the square of the size. Equal keys throw, since
    // Python's dict would keep only one of them.
    void map(Cursor& cursor, const Head& head, int depth) {
        std::vector<Entry> entries;
        entries.reserve(head.length);
        for (size_t i = 0; i < head.length; ++i) {
            Entry entry;
            read(cursor, entry.key);
            if (entry.key.kind != Head::str && !is_integer(entry.key)) throw Unusual{};
            for (const Entry& other : entries) {
                if (same_key(other.key, entry.key)) throw Unusual{};
            }
            entry.value = cursor.position();
            if (skip(cursor, 1) != 0) throw Malformed{cursor.position()};
            entries.push_back(entry);
        }
        // `format_map` seeks among the entries and may stop at any of them. The end is noted first
        // so that the cursor can be put behind the map for whoever reads the next value.
        const size_t end = cursor.position();
        format_map(cursor, entries, depth + 1);
        cursor.seek(end);
    }

    const Entry* find(const std::vector<Entry>& entries, std::string_view name) const noexcept {
        for (const Entry& entry : entries) {
            if (entry.key.kind == Head::str && entry.key.text() == name) return &entry;
        }
        return nullptr;
    }

    // The scalar at an entry (Unusual for a container), for str() of it.
    static Head scalar_at(Cursor& cursor, const Entry& entry) {
        Head head;
        cursor.seek(entry.value);
        read(cursor, head);
        if (head.is_container() || head.kind == Head::ext) throw Unusual{};
        return head;
    }

    // Chooses the form by the marker keys, and the order of the tests matters: cycle and depth
    // markers first, then plain dicts, then the special shapes of typed objects, then the general
    // form. The special shapes compare the number of entries as well, so a map with additional
    // entries falls through to the general form, where they are shown.
    void format_map(Cursor& cursor, const std::vector<Entry>& entries, int depth) {
        const Entry* cycle = find(entries, "__cycle__");
        if (cycle != nullptr && entries.size() == 1) {
            return marker_kind(scalar_at(cursor, *cycle), {"[...]", "(...)", "{...}"}, "<", " ...>");
        }
        const Entry* deep = find(entries, "__deep__");
        if (deep != nullptr) return marker_kind(scalar_at(cursor, *deep), {"[…]", "(…)", "{…}"}, "", "(…)");
        const Entry* more = find(entries, "__more__");
        const Entry* type_entry = find(entries, "__type__");
        Head type_name;
        if (type_entry != nullptr) {
            cursor.seek(type_entry->value);
            read(cursor, type_name);
        }
        // Without a type name in text form the map is a dict: {"a": 1, "b": 2} gives "{'a': 1,
        // 'b': 2}". A "__type__" key with a number or a container as value is then an ordinary
        // entry.
        if (type_entry == nullptr || type_name.kind != Head::str) {
            if (type_name.kind == Head::ext) throw Unusual{};  // the Python side would read it
            out_ += '{';
            bool first = true;
            for (const Entry& entry : entries) {
                // Compares addresses: `more` points into this same vector, or is null and matches
                // no entry. Its count is written at the end by `more_suffix`.
                if (&entry == more) continue;
                if (!first) out_ += ", ";
                first = false;
                repr(entry.key);
                out_ += ": ";
                cursor.seek(entry.value);
                value(cursor, depth);
            }
            more_suffix(cursor, more);
            out_ += '}';
            return;
        }
        // The view points into the scanned buffer, so it stays usable while the cursor moves. The
        // short name is what follows the last dot: "app.models.Node" gives "Node".
        const std::string_view full = type_name.text();
        const size_t dot = full.rfind('.');
        const std::string_view short_name = dot == std::string_view::npos ? full : full.substr(dot + 1);
        const Entry* repr_entry = find(entries, "repr");
        // A stored repr is shown as it stands, without quotes, hence `scalar_str` and not `repr`.
        if (repr_entry != nullptr && entries.size() == 2) return scalar_str(scalar_at(cursor, *repr_entry));
        const Entry* id = find(entries, "id");
        if (id != nullptr && entries.size() == 2) {
            // A type "app.Node" with an id of 7 gives "<Node at 7>".
            out_.append("<").append(short_name).append(" at ");
            scalar_str(scalar_at(cursor, *id));
            out_ += '>';
            return;
        }
        const Entry* shown = find(entries, "value");
        const Entry* length = find(entries, "length");
        // The entries expected are the type and the value, plus the length if there is one.
        // Anything more means this is not a wrapped scalar.
        const size_t plain = 2 + (length != nullptr ? 1 : 0);
        if (shown != nullptr && entries.size() == plain) {
            const Head head = scalar_at(cursor, *shown);
            // Bytes are written as repr, followed by the stored length if given: two bytes with a
            // length of 500 give "b'ab'…(500 bytes)".
            if (head.kind == Head::bin) {
                repr(head);
                if (length != nullptr) {
                    out_ += "\u2026(";
                    scalar_str(scalar_at(cursor, *length));
                    out_ += " bytes)";
                }
                return;
            }
            const size_t start = out_.size();
            scalar_str(head);
            const std::string_view text = std::string_view(out_).substr(start);
            // The text is left alone for an int, or when it already begins with the type's name:
            // "Decimal('1.5')" of type "decimal.Decimal" stays as it is, while 3 of type
            // "app.Level" becomes "Level(3)".
            if (short_name == "int" || text.starts_with(short_name)) return;
            // Built as a separate string before `out_` is shortened, because `text` is a view into
            // `out_` and would not survive the change.
            std::string wrapped = std::string(short_name) + "(" + std::string(text) + ")";
            out_.resize(start);
            out_ += wrapped;
            return;
        }
        const Entry* items_entry = find(entries, "items");
        if (items_entry != nullptr && entries.size() == 2) {
            Head list;
            cursor.seek(items_entry->value);
            read(cursor, list);
            if (list.kind == Head::array) {
                // Compares the full name, so a class called "tuple" in some module is not written
                // with bare parentheses. If `items` is no array, or the name fits neither case,
                // the general form below reads the entries afresh.
                if (full == "tuple") return tuple(cursor, list.length, depth);
                if (contains_set(short_name)) {
                    const size_t start = out_.size();
                    items(cursor, list.length, depth);
                    // Whether there are braces depends on there being any items, so these are
                    // written first, lifted out and wrapped. A set gives "{1, 2}" or, when empty,
                    // "set()"; a frozenset gives "frozenset({1, 2})" or "frozenset()".
                    const std::string inside = out_.substr(start);
                    out_.resize(start);
                    if (short_name == "set") {
                        out_ += inside.empty() ? std::string("set()") : "{" + inside + "}";
                    } else {
                        out_.append(short_name);
                        out_ += inside.empty() ? std::string("()") : "({" + inside + "})";
                    }
                    return;
                }
            }
        }
        // The general form, such as "Node(name='a', size=2)": keys are written bare and values as
        // repr, or recursively for containers.
        out_.append(short_name).append("(");
        bool first = true;
        for (const Entry& entry : entries) {
            if (&entry == type_entry || &entry == more) continue;
            if (!first) out_ += ", ";
            first = false;
            scalar_str(entry.key);
            out_ += '=';
            cursor.seek(entry.value);
            value(cursor, depth);
        }
        more_suffix(cursor, more);
        out_ += ')';
    }

    // Expects the cursor at the first item. Python writes a one-item tuple as "(5,)", so the comma
    // depends on what that item is. It is examined through a copy of the cursor, which leaves the
    // original behind the items.
    void tuple(Cursor& cursor, size_t count, int depth) {
        out_ += '(';
        const size_t start = cursor.position();
        items(cursor, count, depth);
        if (count == 1) {
            // "(x,)" unless the one item is the cut marker.
            Cursor again = cursor;
            again.seek(start);
            Head head;
            read(again, head);
            bool cut = false;
            if (head.kind == Head::map && head.length == 1) {
                Head key;
                read(again, key);
                cut = key.kind == Head::str && key.text() == "__more__";
            }
            if (!cut) out_ += ',';
        }
        out_ += ')';
    }

    void more_suffix(Cursor& cursor, const Entry* more) {
        if (more == nullptr) return;
        out_ += ", \u2026+";
        scalar_str(scalar_at(cursor, *more));
    }

    // A cycle's or depth marker's kind: the bracket form for list, tuple and dict, else the
    // type's short name between `before` and `after`.
    void marker_kind(const Head& kind, std::array<const char*, 3> forms, const char* before, const char* after) {
        // Writes the kind through `scalar_str` and takes it back out, so a kind that is not text
        // gets its str() like any other scalar. For "app.Node" a cycle gives "<Node ...>" and a
        // depth marker "Node(…)"; for "list" they give "[...]" and "[…]".
        const size_t start = out_.size();
        scalar_str(kind);
        const std::string text = out_.substr(start);
        out_.resize(start);
        if (text == "list") {
            out_ += forms[0];
        } else if (text == "tuple") {
            out_ += forms[1];
        } else if (text == "dict") {
            out_ += forms[2];
        } else {
            const size_t dot = text.rfind('.');
            out_.append(before).append(dot == std::string::npos ? text : text.substr(dot + 1)).append(after);
        }
    }

    // Finds "set" anywhere in the name regardless of case, so "OrderedSet" matches as well as
    // "frozenset". Only ASCII letters are lowered here.
    static bool contains_set(std::string_view name) {
        std::string lower;
        for (const char c : name) {
            if (static_cast<unsigned char>(c) >= 0x80) throw Unusual{};  // Unicode lower-casing
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        return lower.find("set") != std::string::npos;
    }

    static bool is_integer(const Head& head) noexcept {
        return head.kind == Head::unsigned_int || head.kind == Head::signed_int;
    }

    // Equality as Python's dict sees it, for the text and integer keys `map` lets through. The
    // same number can be stored in two kinds: 5 may come as unsigned or, under a signed tag, as
    // signed. Negative values are therefore separated first and the rest compared as unsigned,
    // which also covers numbers beyond the signed range.
    static bool same_key(const Head& a, const Head& b) noexcept {
        if (a.kind == Head::str || b.kind == Head::str) {
            return a.kind == b.kind && a.text() == b.text();
        }
        const bool a_negative = a.kind == Head::signed_int && a.signed_value < 0;
        const bool b_negative = b.kind == Head::signed_int && b.signed_value < 0;
        if (a_negative != b_negative) return false;
        if (a_negative) return a.signed_value == b.signed_value;
        const auto magnitude = [](const Head& h) {
            return h.kind == Head::unsigned_int ? h.unsigned_value : static_cast<uint64_t>(h.signed_value);
        };
        return magnitude(a) == magnitude(b);
    }

    // repr() of a scalar, as Python writes it.
    void repr(const Head& head) {
        switch (head.kind) {
            // The quotes and escapes are left to Python's own repr, whose choice of quote and of
            // printable characters would be hard to match by hand.
            case Head::str: return append_object(check(PyObject_Repr(TextCache::decode(head.text()).get())));
            case Head::bin: {
                PyRef bytes = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(head.payload),
                                                              static_cast<Py_ssize_t>(head.length)));
                return append_object(check(PyObject_Repr(bytes.get())));
            }
            default: return scalar_str(head);
        }
    }

    // str() of a scalar.
    void scalar_str(const Head& head) {
        switch (head.kind) {
            case Head::nil: out_ += "None"; return;
            case Head::boolean: out_ += head.flag ? "True" : "False"; return;
            case Head::unsigned_int: out_ += std::to_string(head.unsigned_value); return;
            case Head::signed_int: out_ += std::to_string(head.signed_value); return;
            case Head::real: {
                // The 'r' format gives the shortest digits that read back as the same double, and
                // the flag adds ".0" where there would be no point: 1 is written as "1.0". The
                // text belongs to Python's allocator and must go back through PyMem_Free.
                char* text = PyOS_double_to_string(head.real_value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                if (text == nullptr) throw PythonError{};
                out_ += text;
                PyMem_Free(text);
                return;
            }
            case Head::str: append_object(TextCache::decode(head.text())); return;
            case Head::bin: repr(head); return;
            default: throw Unusual{};
        }
    }

    void append_object(const PyRef& text) { out_ += utf8_view(text.get()); }

    static void read(Cursor& cursor, Head& head) {
        if (!cursor.read_head(head)) throw Malformed{cursor.position()};
    }

    std::string out_;
};

bool is_text(PyObject* object, const char* text) {
    // The type check comes first because the comparison may be used on str objects only, and a
    // field can just as well hold a number or None.
    return PyUnicode_Check(object) && PyUnicode_CompareWithASCIIString(object, text) == 0;
}

// The limit that asks for no texts of arguments and values.
constexpr size_t kNoTexts = SIZE_MAX;

// Text as a JSON string, as Python's json module writes it without escaping beyond ASCII.
void append_json_text(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // A plain char may be signed, so bytes of 0x80 and up could be negative and look like
        // control characters. As unsigned they pass the test below and are copied, which keeps
        // multi-byte UTF-8 sequences intact.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (byte < 0x20) {
                    out.append("\\u00").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0x0f]);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// A call's locals as the export shows them: the JSON object {str(name): text of the value}.
PyRef argument_texts(Cursor& cursor, size_t limit) {
    Head map;
    if (!cursor.read_head(map)) throw Malformed{cursor.position()};
    if (map.kind != Head::map) return PyRef::borrow(Py_None);
    std::vector<std::string> names;
    std::string json = "{";
    for (size_t i = 0; i < map.length; ++i) {
        Head key;
        if (!cursor.read_head(key)) throw Malformed{cursor.position()};
        if (key.kind != Head::str && key.kind != Head::unsigned_int && key.kind != Head::signed_int) throw Unusual{};
        // Copied within the same statement, because the str behind the view may be released when
        // the statement ends.
        std::string name(utf8_view(Formatter::key_text(key).get()));
        // Names that are one in Python (a key given twice, or 1 and "1") are left to it.
        for (const std::string& other : names) {
            if (other == name) throw Unusual{};
        }
        PyRef text = Formatter::format(cursor, limit);
        if (i > 0) json += ',';
        append_json_text(json, name);
        json += ':';
        append_json_text(json, utf8_view(text.get()));
        names.push_back(std::move(name));
    }
    json += '}';
    return TextCache::decode(json);
}

// The fields of one record known to lie whole in the buffer, as the tuple of `Field`s; with a
// `limit`, also its arguments (a call) or its value (any other frame record) as text.
PyRef record_fields(Cursor& cursor, PyObject* raw_bytes, size_t limit) {
    const bool texts = limit != kNoTexts;
    // Places not filled stay null and become None in the tuple, so a record may lack any of its
    // keys.
    std::array<PyRef, field_count> fields;
    // Zero means not met: the map's head and at least one key come before any value, so no value
    // can start at 0.
    size_t locals_at = 0;
    size_t arg_at = 0;
    Head head;
    if (!cursor.read_head(head)) throw Malformed{cursor.position()};
    if (head.kind != Head::map) throw Unusual{};
    for (size_t i = 0; i < head.length; ++i) {
        Head key;
        if (!cursor.read_head(key)) throw Malformed{cursor.position()};
        if (key.kind != Head::str) throw Unusual{};
        const Field field = field_of(key.text());
        // Noted before the value is skipped. The key "arg" is no field of its own, so the general
        // skip below passes over it.
        if (texts && key.text() == "arg") arg_at = cursor.position();
        if (field == no_field) {
            if (skip(cursor, 1) != 0) throw Malformed{cursor.position()};
            continue;
        }
        if (field == locals) locals_at = cursor.position();
        Head value;
        if (!cursor.read_head(value)) throw Malformed{cursor.position()};
        if (field == call_site) {
            fields[caller_id] = caller_of(cursor, value);
        } else if (field == locals) {
            if (value.kind == Head::map) {
                fields[local_names] = names_of(cursor, value);
            } else {
                // Drops names left by an earlier "locals" key, so the last one counts. For a
                // scalar the head was the whole value; only an array has items still to be passed.
                fields[local_names].reset();
                if (value.kind == Head::array && skip(cursor, value.length) != 0) throw Malformed{cursor.position()};
            }
        } else {
            fields[field] = scalar(value, shares_text(field));
        }
    }
    if (texts && fields[type] && is_text(fields[type].get(), "frame")) {
        // A frame record with any other event, or with none, is treated as carrying a value.
        const bool call = fields[event] && is_text(fields[event].get(), "call");
        if (call && locals_at != 0) {
            cursor.seek(locals_at);
            fields[arguments] = argument_texts(cursor, limit);
        } else if (!call && arg_at != 0) {
            cursor.seek(arg_at);
            fields[returned] = Formatter::format(cursor, limit);
        } else if (!call) {
            // A record without "arg" shows the same text as one whose value is nil.
            fields[returned] = check(PyUnicode_FromString("None"));
        }
    }
    PyRef tuple = check(PyTuple_New(field_count));
    for (size_t i = 0; i < field_count; ++i) {
        // The raw bytes are the caller's and never enter `fields`. The tuple takes a new reference
        // for each item, since SET_ITEM takes ownership while the array and the caller keep
        // theirs.
        PyObject* item = i == raw ? raw_bytes : fields[i] ? fields[i].get() : Py_None;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
    }
    // It holds no container that could lead back to it: the collector need not visit it.
    PyObject_GC_UnTrack(tuple.get());
    return tuple;
}

// Holds the buffer view for the length of a call. The memory then stays put even while Python code
// runs in between, for instance in the `unusual` callback; a bytearray refuses to be resized
// meanwhile. If the constructor throws, the destructor does not run and nothing is released that
// was not obtained.
class Buffer {
public:
    explicit Buffer(PyObject* object) { check_status(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE)); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyBuffer_Release(&view_); }

    const uint8_t* data() const noexcept { return static_cast<const uint8_t*>(view_.buf); }
    size_t size() const noexcept { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

size_t to_size(PyObject* object, const char* what) {
    const Py_ssize_t value = PyLong_AsSsize_t(object);
    // -1 is both a possible value and the sign of an error, so the error indicator has to tell
    // them apart. A real -1 goes on to the ValueError below.
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", what);
        throw PythonError{};
    }
    return static_cast<size_t>(value);
}

size_t start_position(PyObject* object, const Buffer& buffer) {
    const size_t position = to_size(object, "position");
    // A position equal to the size is allowed and simply finds nothing to read. This check is what
    // sets up the rule that a Cursor's position never passes its size.
    if (position > buffer.size()) {
        PyErr_SetString(PyExc_ValueError, "position lies past the end of the buffer");
        throw PythonError{};
    }
    return position;
}

[[noreturn]] void raise_malformed(const Malformed& error) {
    PyErr_Format(PyExc_ValueError, "malformed MessagePack at byte %zu of the buffer", error.at);
    throw PythonError{};
}

// Takes each record in two steps: `skip` finds its end, then `record_fields` reads it through a
// cursor that stops at that end. Reading therefore begins only on records that are whole, and a
// cut one at the end of the buffer is left for a later call.
PyObject* scan_records(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry([&]() -> PyObject* {
        static constexpr const char* parameters[] = {"buffer", "position", "count", "raw", "unusual", "limit"};
        PyObject* bound[6];
        bind_arguments("scan_records", parameters, args, nargs, kwnames, bound);
        const Buffer buffer(bound[0]);
        const size_t start = start_position(bound[1], buffer);
        const size_t count = to_size(bound[2], "count");
        const bool with_raw = to_bool(bound[3]);
        PyObject* unusual = bound[4];
        // A limit given by the caller fits in Py_ssize_t, so it can never equal `kNoTexts`.
        const size_t limit = bound[5] == Py_None ? kNoTexts : to_size(bound[5], "limit");
        PyRef items = check(PyList_New(0));
        Cursor cursor(buffer.data(), buffer.size(), start);
        size_t scanned = 0;
        try {
            for (; scanned < count; ++scanned) {
                const size_t begin = cursor.position();
                if (skip(cursor, 1) != 0) {
                    // `skip` may have passed part of the record already. The position returned
                    // must be the record's first byte, so that the next call can read it whole.
                    cursor.seek(begin);
                    break;
                }
                const size_t end = cursor.position();
                const auto* first = reinterpret_cast<const char*>(buffer.data() + begin);
                const auto length = static_cast<Py_ssize_t>(end - begin);
                PyRef raw_bytes = with_raw ? check(PyBytes_FromStringAndSize(first, length)) : PyRef::borrow(Py_None);
                PyRef item;
                try {
                    Cursor record(buffer.data(), end, begin);
                    item = record_fields(record, raw_bytes.get(), limit);
                } catch (const Unusual&) {
                    // `record_fields` is over by now, so the bytes object can be moved from;
                    // without `with_raw` it is made here, just for the records that need it.
                    PyRef whole = with_raw ? std::move(raw_bytes) : check(PyBytes_FromStringAndSize(first, length));
                    item = check(PyObject_CallOneArg(unusual, whole.get()));
                }
                cursor.seek(end);
                // A None from the callback leaves the record out of the list, but it still counts
                // in `scanned`. The list can thus be shorter than the number of records passed.
                if (item.get() != Py_None) check_status(PyList_Append(items.get(), item.get()));
            }
        } catch (const Malformed& error) {
            raise_malformed(error);
        }
        PyRef position = check(PyLong_FromSize_t(cursor.position()));
        PyRef done = check(PyLong_FromSize_t(scanned));
        return check(PyTuple_Pack(3, items.get(), position.get(), done.get())).release();
    });
}

// Shares `skip` with the scan but does not return to the start of a cut value. For a count of 1 on
// an array of 3 items with just the first in the buffer, it returns the position after that item
// and 2 values left, ready to be passed in again with more data.
PyObject* skip_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry([&]() -> PyObject* {
        static constexpr const char* parameters[] = {"buffer", "position", "count"};
        PyObject* bound[3];
        bind_arguments("skip_values", parameters, args, nargs, kwnames, bound);
        const Buffer buffer(bound[0]);
        Cursor cursor(buffer.data(), buffer.size(), start_position(bound[1], buffer));
        uint64_t left = 0;
        try {
            left = skip(cursor, to_size(bound[2], "count"));
        } catch (const Malformed& error) {
            raise_malformed(error);
        }
        PyRef position = check(PyLong_FromSize_t(cursor.position()));
        PyRef remaining = check(PyLong_FromUnsignedLongLong(left));
        return check(PyTuple_Pack(2, position.get(), remaining.get())).release();
    });
}

// The function object keeps a pointer to this definition, so it must have static lifetime. The
// flags promise the four-parameter signature of `scan_records`, which the cast hides from the
// compiler; change them together. The first line of the text, up to the "--", is what Python reads
// as the signature.
PyMethodDef scan_records_def = {
    "scan_records", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_records)),
    METH_FASTCALL | METH_KEYWORDS,
    "scan_records(buffer, position, count, raw, unusual, limit)\n--\n\n"
    "The fields of up to `count` records from `position`, up to the last record whole in the "
    "buffer: (tuples, position after them, records passed). A record that is not a map of plain "
    "fields is handed to `unusual` as bytes; its result is the record's tuple, or None to leave "
    "it out. With a `limit` (not None), a call's arguments and a return's value come as text too, "
    "as the export shows them."};
PyMethodDef skip_values_def = {
    "skip_values", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(skip_values)),
    METH_FASTCALL | METH_KEYWORDS,
    "skip_values(buffer, position, count)\n--\n\n"
    "Passes over up to `count` values from `position` (a container's items count as values): "
    "(position reached, values still to pass)."};

}  // namespace

// Creates the function objects at run time and sets each on the module under its own `ml_name`, so
// a further function needs its definition added to this list.
void add_reader_functions(PyObject* module) {
    for (PyMethodDef* def : {&scan_records_def, &skip_values_def}) {
        PyRef function = check(PyCFunction_NewEx(def, module, nullptr));
        check_status(PyObject_SetAttrString(module, def->ml_name, function.get()));
    }
}

}  // namespace quor
