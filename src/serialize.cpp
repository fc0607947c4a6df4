// quor._serialize: the host serialiser's fast path.
//
// quor.serialize turns every recorded argument, return value and locals mapping into MessagePack.
// Its Python converter defines what every value becomes; the dumpers here write the values a
// trace is mostly made of straight to MessagePack, byte for byte as the converter would, by the
// converter's own rules for these kinds:
//
//   * plain leaves: None, bools, floats, ints (those beyond MessagePack's range as their digits),
//     texts (cut after 1,000 characters); bytes (cut after 256);
//   * lists, tuples and dicts, keyed by plain leaves, cut after 100 items (a tuple marked as one);
//   * sets and frozensets: their first items in the set's own order;
//   * values of classes derived from those containers, from str or from float, read from the
//     built-in storage;
//   * objects: opened up by their fields (a dataclass's fields, or the instance `__dict__`, or
//     its slots), read from the instance's own storage, and named by type and identity inside
//     another opened object; shown by the interpreter's own repr when they are code, classes and
//     the like (a module and a bound method by the converter's own texts), and by the default
//     "<module.QualName object at 0x...>" when they have no fields;
//   * complex numbers and ranges by their repr (the C function), Decimals by theirs (in a thread
//     without a decimal context as the default context writes it, from the value's digits and
//     exponent), Fractions by theirs,
//     made from their two ints;
//   * the markers of the depth and size limits and of cycles;
//   * in lightweight mode, objects and named tuples, named by type and identity.
//
// How values of a class are shown is worked out once per class: here for the plain classes and
// the ones derived from the kinds above (plain_class_facts, by the converter's rules), by asking
// the converter (`facts`) for the rest. Anything else, or anything unusual on the way, goes to
// the converter (`fallback`), which then does the whole value again. Neither runs any of the
// program's code.
#include "pyref.hpp"
// (Python.h first)
#include <structmember.h>

#include "dumper.hpp"
#include "msgpack.hpp"

#include <descrobject.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quor {
namespace {

// The value limits. The converter (quor/serialize.py) reads them from this module, so both paths
// cut values at the same places.
constexpr Py_ssize_t kMaxString = 1000;   // characters of a text kept whole
constexpr size_t kMaxBytes = 256;         // bytes of binary data kept whole
constexpr Py_ssize_t kMaxItems = 100;     // items of a container, fields of an object
constexpr Py_ssize_t kMaxInnerItems = 3;  // items of a container inside an opened object
constexpr int kMaxDepth = 6;              // containers and objects nested in one another
constexpr Py_ssize_t kMaxNodes = 500;     // values converted for one dump

// The keys that mark a converted value's shape; exported as MARKERS, which the tests compare
// with quor/document.py, where the readers take them from.
constexpr FixedStr kTypeMarker{"__type__"};    // an object's or special value's type name
constexpr FixedStr kMoreMarker{"__more__"};    // the number of items cut
constexpr FixedStr kCycleMarker{"__cycle__"};  // a container met again inside itself
constexpr FixedStr kDeepMarker{"__deep__"};    // a container nested too deeply

template <size_t N>
std::string_view marker_text(const FixedStr<N>& marker) noexcept {
    return {reinterpret_cast<const char*>(marker.bytes + 1), N - 1};
}

// The value is not one this path writes: the converter takes it.
struct Unhandled {};

// How the converter shows values of a class it knows.
enum class Shown {
    other,      // in a way this path does not write
    fields,     // opened up by their fields
    repr,       // by their repr (code, classes and the like)
    identity,   // in lightweight mode: by type and identity
    container,  // as the built-in container the class derives from
    text,       // as the text a str subclass holds
    number,     // as the float a float subclass holds
    c_repr,     // by a text form that is the class's own repr, C code reading the value alone
    decimal,    // by Decimal's repr as the default context writes it, made from its as_tuple()
    fraction,   // by Fraction's text form, "Fraction(numerator, denominator)"
};

struct ClassFacts {
    PyRef class_ref;  // weak reference: the entry is only used while the class is alive
    Shown shown = Shown::other;
    std::optional<std::vector<PyRef>> fields;  // a dataclass's field names
    std::vector<PyRef> slots;
    bool has_dict = false;
    PyRef repr_function;  // Shown::fraction: the class's __repr__ the facts were given for
    // Written once per class rather than once per value, in one piece: the whole
    // {"__type__": name, "id": ...} form up to the address, which holds the "__type__" entry and,
    // after that entry's text header, the name ("module.QualName"). Empty for a class whose values
    // this path does not write.
    class Head {
    public:
        Head() = default;
        Head(const Head&) = delete;
        Head& operator=(const Head&) = delete;
        Head(Head&& other) noexcept { take(std::move(other)); }
        Head& operator=(Head&& other) noexcept {
            take(std::move(other));
            return *this;
        }
        ~Head() = default;

        // Room for `size` bytes, in place when they fit (nearly every name).
        char* make(size_t size) {
            char* room = short_.data();
            if (size > kShort) {
                long_.resize(size);
                room = long_.data();
            }
            data_ = room;
            size_ = size;
            return room;
        }
        const char* data() const noexcept { return data_; }
        size_t size() const noexcept { return size_; }

    private:
        static constexpr size_t kShort = 72;
        void take(Head&& other) noexcept {
            short_ = other.short_;
            long_ = std::move(other.long_);
            size_ = other.size_;
            data_ = size_ > kShort ? long_.data() : short_.data();
        }

        std::array<char, kShort> short_{};
        std::string long_;
        const char* data_ = short_.data();  // where the bytes are: one of the two above
        size_t size_ = 0;
    };
    Head head;
    uint32_t name_start = 0;
    uint32_t name_size = 0;

    std::string_view identity_head() const noexcept { return {head.data(), head.size()}; }
    std::string_view name() const noexcept { return {head.data() + name_start, name_size}; }
    // The map's "__type__" entry: the head without its map header and its "id" key (empty facts
    // are never written, but have none).
    std::string_view type_entry() const noexcept {
        return head.size() == 0 ? std::string_view() : std::string_view(head.data() + 1, head.size() - 1 - 3);
    }
    // Where each slot's value sits in an instance, found through the member descriptors as
    // read_slot finds it, and valid while the class's version tag is `slots_version` (any change
    // to the class or its bases gives it a new one).
    mutable std::vector<Py_ssize_t> slot_offsets;
    mutable unsigned int slots_version = 0;
    mutable bool slot_offsets_known = false;
    // The field names met last at each of the first places of an opened value, with their
    // MessagePack (the names of one class's values recur in the same order).
    struct FieldName {
        PyRef name;
        std::string encoded;
    };
    mutable std::vector<FieldName> field_names;
};

// The classes of `special_bases` and `opaque_bases` (see Dumper), found by address: every class
// of a new class's MRO is looked for there. Their addresses sorted, each with a mark for the
// opaque ones in its low bit (a class's address is aligned): a few lines, searched in halves.
class BaseKinds {
public:
    enum class Kind : uint8_t { none, special, opaque };

    BaseKinds(PyObject* special, PyObject* opaque) {
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(special); ++j) {
            keys_.push_back(address(PyTuple_GET_ITEM(special, j)));
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(opaque); ++j) {
            keys_.push_back(address(PyTuple_GET_ITEM(opaque, j)) | kOpaque);
        }
        // Opaque ones first among equal addresses: the opaque mark wins.
        std::sort(keys_.begin(), keys_.end(), [](uintptr_t a, uintptr_t b) {
            const uintptr_t first = a & ~kOpaque;
            const uintptr_t second = b & ~kOpaque;
            return first != second ? first < second : (a & kOpaque) > (b & kOpaque);
        });
    }

    Kind of(PyObject* base) const noexcept {
        const uintptr_t wanted = address(base);
        const auto below = [](uintptr_t key, uintptr_t value) { return (key & ~kOpaque) < value; };
        const auto found = std::lower_bound(keys_.begin(), keys_.end(), wanted, below);
        if (found == keys_.end() || (*found & ~kOpaque) != wanted) return Kind::none;
        return (*found & kOpaque) != 0 ? Kind::opaque : Kind::special;
    }

private:
    static constexpr uintptr_t kOpaque = 1;
    static uintptr_t address(PyObject* base) noexcept { return reinterpret_cast<uintptr_t>(base); }

    std::vector<uintptr_t> keys_;
};

bool describes(const ClassFacts& facts, PyTypeObject* type) noexcept {
    // A freed class's address may be reused by a new class: its dead reference tells.
    return PyWeakref_GET_OBJECT(facts.class_ref.get()) == reinterpret_cast<PyObject*>(type);
}

// The facts of the classes met, by the class's address: a table of open addressing whose entries
// point into blocks of facts the cache keeps, so that a new class costs no allocation of its own
// but now and then a block's. An entry is replaced or removed only once its class is gone, so a
// conversion, which holds a value of every class it asks about, can keep plain pointers to the
// entries it uses.
class FactsCache {
public:
    FactsCache() = default;
    FactsCache(const FactsCache&) = delete;
    FactsCache& operator=(const FactsCache&) = delete;
    ~FactsCache() {
        for (size_t b = 0; b < blocks_.size(); ++b) {
            const size_t made = b + 1 == blocks_.size() ? used_ : kBlock;
            for (size_t i = 0; i < made; ++i) blocks_[b]->made(i)->~ClassFacts();
        }
    }

    // The entry of the class at `type`'s address (it may be a freed class's), or null.
    ClassFacts* find(PyTypeObject* type) const noexcept {
        for (size_t i = start(type);; i = next(i)) {
            if (table_[i].type == type) return table_[i].facts;
            if (table_[i].type == nullptr) return nullptr;
        }
    }

    // Keeps `facts` for `type`, in place of the entry of a freed class at the same address.
    ClassFacts* store(PyTypeObject* type, ClassFacts&& facts) {
        if (ClassFacts* entry = find(type)) {
            *entry = std::move(facts);
            return entry;
        }
        if (2 * (count_ + 1) > table_.size()) grow();
        ClassFacts* entry = nullptr;
        if (!unused_.empty()) {
            entry = unused_.back();
            unused_.pop_back();
            *entry = std::move(facts);
        } else {
            if (blocks_.empty() || used_ == kBlock) {
                blocks_.push_back(std::unique_ptr<Block>(new Block));  // left unwritten until used
                used_ = 0;
            }
            // Made in place, so that memory nobody touched yet is written, never read.
            entry = new (blocks_.back()->at(used_)) ClassFacts(std::move(facts));
            ++used_;
        }
        insert(type, entry);
        ++count_;
        return entry;
    }

    size_t size() const noexcept { return count_; }

    // Drops the entries of freed classes (their places are used again).
    void drop_dead() {
        std::vector<Entry> old(table_.size());
        unused_.reserve(unused_.size() + count_);  // nothing below can fail then
        old.swap(table_);
        count_ = 0;
        for (const Entry& entry : old) {
            if (entry.type == nullptr) continue;
            if (describes(*entry.facts, entry.type)) {
                insert(entry.type, entry.facts);
                ++count_;
            } else {
                *entry.facts = ClassFacts();
                unused_.push_back(entry.facts);
            }
        }
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;
        ClassFacts* facts = nullptr;
    };
    static constexpr size_t kBlock = 32;  // facts per block
    // Room for kBlock facts, made one at a time.
    struct Block {
        alignas(ClassFacts) unsigned char room[kBlock][sizeof(ClassFacts)];
        void* at(size_t i) noexcept { return room[i]; }
        ClassFacts* made(size_t i) noexcept { return std::launder(reinterpret_cast<ClassFacts*>(room[i])); }
    };

    size_t start(PyTypeObject* type) const noexcept {
        const auto mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(type)) * 0x9e3779b97f4a7c15u;
        return static_cast<size_t>(mixed >> 32) & (table_.size() - 1);
    }
    size_t next(size_t i) const noexcept { return (i + 1) & (table_.size() - 1); }

    void insert(PyTypeObject* type, ClassFacts* facts) noexcept {
        size_t i = start(type);
        while (table_[i].type != nullptr) i = next(i);
        table_[i] = {type, facts};
    }

    void grow() {
        std::vector<Entry> old(2 * table_.size());
        old.swap(table_);
        for (const Entry& entry : old) {
            if (entry.type != nullptr) insert(entry.type, entry.facts);
        }
    }

    std::vector<Entry> table_ = std::vector<Entry>(64);  // a power of two, at most half full
    size_t count_ = 0;
    std::vector<std::unique_ptr<Block>> blocks_;
    size_t used_ = 0;  // facts made in the last block
    std::vector<ClassFacts*> unused_;  // facts of dropped entries, emptied
};

struct Dumper {
    PyObject ob_base;  // PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* fallback;  // the converter: value -> bytes
    PyObject* facts;     // class -> its facts or False, settling a class it meets first (see _object_facts)
    PyObject* leaf;  // value -> its bytes when its form does not depend on where it is, or None; may be null
    // A tuple of the classes whose subclasses the converter shows in ways of their own (enums,
    // numbers, containers, code, exceptions, dates...); a class deriving from none of them is
    // settled here without asking `facts`, and so is one deriving only from those of them in
    // `opaque_bases` (code, classes, exceptions and the like, shown by their repr). Either may
    // be null: then every class is asked about.
    PyObject* special_bases;
    PyObject* opaque_bases;
    // (dataclasses.Field, dataclasses._FIELD): a dataclass's fields are those of its
    // `__dataclass_fields__` entries that are Fields of that kind. May be null: then dataclasses
    // are asked about.
    PyObject* dataclass_field;
    // The classes of the two tuples above, by address (null when either tuple is).
    BaseKinds* base_kinds;
    // The context variable that holds a thread's decimal context (may be null: then every Decimal
    // is written as in a thread without one).
    PyObject* decimal_context;
    bool lightweight;
    FactsCache* cache;
    // The buffer calls from Python write into, kept from one call to the next (see dump), and
    // whether a call is writing into it.
    ByteBuffer* scratch;
    bool scratch_taken;
    // The entries asked for lately, by a hash of their class's address: a value's classes recur
    // from one event to the next. Emptied whenever the cache drops or replaces an entry.
    std::array<const ClassFacts*, 8> recent;
};

struct Names {
    PyObject* dunder_module;
    PyObject* dunder_repr;
    PyObject* dunder_slots;
    PyObject* dunder_name;
    PyObject* fields;
    PyObject* field_type;
    PyObject* dunder_dataclass_fields;
    PyObject* as_tuple;
};
Names names;

// ---------------------------------------------------------------------------------------------
// Leaves

// A text's UTF-8: compact ASCII text (nearly every name) is its own, read without a call.
std::string_view text_view(PyObject* text) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        return {static_cast<const char*>(PyUnicode_DATA(text)),
                static_cast<size_t>(PyUnicode_GET_LENGTH(text))};
    }
    return utf8_view(text);
}

// A text over kMaxString characters: its first kMaxString and how many were cut,
// "<first characters>…[+N chars]", made without copying the rest.
void write_cut_text(ByteBuffer& out, PyObject* text) {
    std::string_view kept;
    PyRef head;
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        kept = {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(kMaxString)};
    } else {
        head = check(PyUnicode_Substring(text, 0, kMaxString));
        kept = utf8_view(head.get());
    }
    std::array<char, 48> tail{};
    const int tail_size = std::snprintf(tail.data(), tail.size(), "\xe2\x80\xa6[+%zd chars]",
                                        PyUnicode_GET_LENGTH(text) - kMaxString);
    if (tail_size <= 0 || static_cast<size_t>(tail_size) >= tail.size()) throw Unhandled{};
    msgpack::write_str_header(out, kept.size() + static_cast<size_t>(tail_size));
    out.append(kept);
    out.append(std::string_view(tail.data(), static_cast<size_t>(tail_size)));
}

// A text, cut after kMaxString characters as the converter cuts it.
void write_text(ByteBuffer& out, PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) > kMaxString) return write_cut_text(out, text);
    // A text that is not valid UTF-8 (lone surrogates) is escaped by the converter's packer.
    msgpack::write_str(out, text_view(text));
}

// Writes an int within MessagePack's range (64 bits, signed or not); false for any other, which
// the converter writes as text. No Python error is raised either way: an error made and cleared
// for every large int would cost more than the int.
bool write_integer(ByteBuffer& out, PyObject* number) {
    long long small = 0;
    if (compat::small_int_value(number, small)) {
        msgpack::write_int(out, small);
        return true;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        msgpack::write_int(out, value);
        return true;
    }
    if (overflow < 0) return false;
    const size_t bits = _PyLong_NumBits(number);
    if (bits == static_cast<size_t>(-1)) {
        PyErr_Clear();  // more bits than a size_t counts
        return false;
    }
    if (bits > 64) return false;
    msgpack::write_uint(out, PyLong_AsUnsignedLongLong(number));  // fits: cannot fail
    return true;
}

// Writes a plain leaf; false for a value of any other kind (an int beyond 64 bits among them).
[[gnu::always_inline]] inline bool write_leaf(ByteBuffer& out, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        write_text(out, value);
    } else if (type == &PyLong_Type) {
        return write_integer(out, value);
    } else if (type == &PyFloat_Type) {
        msgpack::write_f64(out, PyFloat_AS_DOUBLE(value));
    } else if (type == &PyBool_Type) {
        msgpack::write_bool(out, value == Py_True);
    } else if (value == Py_None) {
        msgpack::write_nil(out);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Memory read ahead
//
// The values of an event late in a long run often sit in memory nobody touched for a long while:
// each object, text and class namespace read then misses the caches (and, spread over the heap,
// the address translation caches), and read one after the other the misses wait for each other.
// Where the addresses of many are known at once (a long container's items, a class's bases),
// they are read together first, in a loop that does nothing else, so that their misses overlap.
// Only memory that writing the value reads anyway is read there, and nothing is written. A first
// word of each is loaded for real: a prefetch hint whose address misses the translation caches
// may be dropped, which is what these addresses do. The lines after it, on the same page by then,
// are only hinted.

void touch(const void* address) noexcept {
    static_cast<void>(*static_cast<const volatile char*>(address));
}
void hint(const void* address) noexcept {
    __builtin_prefetch(address, 0, 3);
}

// The lines of a text's characters after the header's (already read).
void hint_text(PyObject* text) noexcept {
    if (!PyUnicode_IS_COMPACT_ASCII(text)) return;
    const auto* start = static_cast<const char*>(static_cast<const void*>(text));
    const char* end =
        static_cast<const char*>(PyUnicode_DATA(text)) + std::min(PyUnicode_GET_LENGTH(text), kMaxString);
    for (const char* line = start + 64; line < end; line += 64) hint(line);
}

// Containers with fewer items are written without reading ahead: their misses are few, and the
// common small container pays nothing for it.
constexpr Py_ssize_t kReadAheadFrom = 16;

// The first `count` items of a list or tuple, then what writing each reads next: a text's
// characters, a tuple's first items and theirs.
void read_items_ahead(PyObject* const* items, Py_ssize_t count) noexcept {
    constexpr Py_ssize_t kInner = 4;
    for (Py_ssize_t i = 0; i < count; ++i) touch(items[i]);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = items[i];
        if (Py_IS_TYPE(item, &PyTuple_Type)) {
            const Py_ssize_t inner = std::min(PyTuple_GET_SIZE(item), kInner);
            for (Py_ssize_t j = 0; j < inner; ++j) touch(PyTuple_GET_ITEM(item, j));
        } else if (Py_IS_TYPE(item, &PyUnicode_Type)) {
            hint_text(item);
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = items[i];
        if (!Py_IS_TYPE(item, &PyTuple_Type)) continue;
        const Py_ssize_t inner = std::min(PyTuple_GET_SIZE(item), kInner);
        for (Py_ssize_t j = 0; j < inner; ++j) {
            PyObject* element = PyTuple_GET_ITEM(item, j);
            if (Py_IS_TYPE(element, &PyUnicode_Type)) hint_text(element);
        }
    }
}

// Of the objects read ahead, at most this many of their values are.
constexpr size_t kMostValuesAhead = 512;

// Attribute dicts (null-free): each one's header, then its values' or entries' first line, then
// the first of its values, appended to `values` from `count` on. Returns the new count.
size_t read_dicts_ahead(std::span<PyObject* const> dicts, std::span<PyObject*> values, size_t count) noexcept {
    constexpr Py_ssize_t kFieldsAhead = 8;
    for (PyObject* dict : dicts) touch(dict);
    for (PyObject* dict : dicts) {
        if (!Py_IS_TYPE(dict, &PyDict_Type)) continue;
        const auto* table = reinterpret_cast<const PyDictObject*>(dict);
        if (table->ma_values != nullptr) {
            touch(table->ma_values);
        } else {
            touch(table->ma_keys);
        }
    }
    for (PyObject* dict : dicts) {
        if (!Py_IS_TYPE(dict, &PyDict_Type)) continue;
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* found = nullptr;
        for (Py_ssize_t n = 0; n < kFieldsAhead && count < values.size() &&
                               PyDict_Next(dict, &position, &name, &found);
             ++n) {
            values[count++] = found;
        }
    }
    return count;
}

// Values of opened objects (null-free): each one's first line, then what writing it inside an
// opened object reads next: a text's characters, a container's first few items.
void read_values_ahead(std::span<PyObject* const> values) noexcept {
    std::array<PyObject*, kMaxItems> lists;
    size_t list_count = 0;
    for (PyObject* value : values) touch(value);
    for (PyObject* value : values) {
        if (Py_IS_TYPE(value, &PyList_Type)) {
            if (PyList_GET_SIZE(value) == 0 || list_count == lists.size()) continue;
            touch(reinterpret_cast<PyListObject*>(value)->ob_item);
            lists[list_count++] = value;
        } else if (Py_IS_TYPE(value, &PyTuple_Type)) {
            const Py_ssize_t inner = std::min(PyTuple_GET_SIZE(value), kMaxInnerItems);
            for (Py_ssize_t j = 0; j < inner; ++j) touch(PyTuple_GET_ITEM(value, j));
        } else if (Py_IS_TYPE(value, &PyUnicode_Type)) {
            hint_text(value);
        }
    }
    for (PyObject* list : std::span(lists).first(list_count)) {
        const Py_ssize_t inner = std::min(PyList_GET_SIZE(list), kMaxInnerItems);
        for (Py_ssize_t j = 0; j < inner; ++j) touch(PyList_GET_ITEM(list, j));
    }
}

// The lines of a dict's table hinted after its first: its index, where a name that is absent is
// found absent, and its entries, which a look-up compares on its way. Where the table's length is
// not known, a fixed number of lines. A hint never faults, so a wrong length costs time, never more.
constexpr size_t kTableLines = 12;
constexpr size_t kMostTableLines = 64;

size_t table_lines(const PyDictKeysObject* table) noexcept {
    const size_t bytes = compat::dict_table_bytes(table);
    return bytes == 0 ? kTableLines : std::min((bytes + 63) / 64, kMostTableLines);
}

// The namespaces of the classes of an MRO (a tuple of classes), which settling the class's facts
// looks names up in: each class's dict (but object's, where nothing is looked for), then the
// first lines of the dict's table; and the qualified name of the class itself (the MRO's first),
// which names it.
void read_mro_ahead(PyObject* mro) noexcept {
    const std::span<PyTypeObject* const> classes(
        reinterpret_cast<PyTypeObject* const*>(reinterpret_cast<PyTupleObject*>(mro)->ob_item),
        static_cast<size_t>(PyTuple_GET_SIZE(mro)));
    const auto searched = [](PyTypeObject* type) { return type != &PyBaseObject_Type; };
    for (PyTypeObject* type : classes) {
        if (searched(type)) touch(&type->tp_dict);
    }
    if (!classes.empty() && (classes.front()->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(classes.front())->ht_qualname;
        if (qualname != nullptr) touch(qualname);
    }
    for (PyTypeObject* type : classes) {
        if (PyObject* namespace_ = type->tp_dict; namespace_ != nullptr && searched(type))
            touch(&reinterpret_cast<PyDictObject*>(namespace_)->ma_keys);
    }
    for (PyTypeObject* type : classes) {
        PyObject* namespace_ = type->tp_dict;
        if (namespace_ == nullptr || !searched(type) || !PyDict_CheckExact(namespace_)) continue;
        const PyDictKeysObject* keys = reinterpret_cast<PyDictObject*>(namespace_)->ma_keys;
        const auto* table = reinterpret_cast<const char*>(keys);
        touch(table);
        const size_t lines = table_lines(keys);
        for (size_t line = 1; line < lines; ++line) hint(table + 64 * line);
    }
}

// ---------------------------------------------------------------------------------------------
// Class facts

bool is_exact_str(PyObject* object) {
    return object != nullptr && PyUnicode_CheckExact(object);
}

// Field names as written: exact texts, each once.
std::vector<PyRef> names_of(PyObject* tuple) {
    if (!PyTuple_CheckExact(tuple)) throw Unhandled{};
    std::vector<PyRef> result;
    result.reserve(static_cast<size_t>(PyTuple_GET_SIZE(tuple)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* name = PyTuple_GET_ITEM(tuple, i);
        if (!is_exact_str(name) || utf8_view(name) == marker_text(kTypeMarker)) throw Unhandled{};
        for (const PyRef& earlier : result) {
            if (PyUnicode_Compare(earlier.get(), name) == 0) throw Unhandled{};
        }
        result.push_back(PyRef::borrow(name));
    }
    return result;
}

// Writes bytes into room made beforehand (msgpack.hpp's header writers take it).
struct RoomOut {
    char* place;
    void push(uint8_t byte) noexcept { *place++ = static_cast<char>(byte); }
    void append(const void* bytes, size_t count) noexcept {
        std::memcpy(place, bytes, count);
        place += count;
    }
    void append(std::string_view text) noexcept { append(text.data(), text.size()); }
};

// The identity form's head, made once for the class named `module` "." `name` (`name` alone when
// `module` is empty): a map header of one byte, the "__type__" entry, "id".
void encode_heads(ClassFacts& facts, std::string_view module, std::string_view name) {
    const size_t size = module.empty() ? name.size() : module.size() + 1 + name.size();
    if (size > UINT32_MAX / 2) throw Unhandled{};
    constexpr FixedStr kIdKey{"id"};
    const size_t text_header = size <= 31 ? 1 : size <= 0xff ? 2 : size <= 0xffff ? 3 : 5;
    const size_t total = 1 + sizeof kTypeMarker.bytes + text_header + size + sizeof kIdKey.bytes;
    char* start = facts.head.make(total);
    RoomOut out{start};
    out.push(0x82);  // a map of two entries
    out.append(kTypeMarker.bytes, sizeof kTypeMarker.bytes);
    msgpack::write_str_header(out, size);
    facts.name_start = static_cast<uint32_t>(out.place - start);
    facts.name_size = static_cast<uint32_t>(size);
    if (!module.empty()) {
        out.append(module);
        out.push('.');
    }
    out.append(name);
    out.append(kIdKey.bytes, sizeof kIdKey.bytes);
}

// The facts of an answer from `facts`: a quor.serialize.ClassFacts, the named tuple (how, name,
// fields or None, slots, has_dict), for a
// class whose values are shown by their fields ("fields"), their repr ("repr") or, in lightweight
// mode, their type and identity ("identity"); False for a class whose values are shown another way.
ClassFacts facts_from_answer(PyObject* answer) {
    ClassFacts facts;
    if (answer == Py_False) return facts;
    if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) != 5) throw Unhandled{};
    PyObject* how = PyTuple_GET_ITEM(answer, 0);
    PyObject* name = PyTuple_GET_ITEM(answer, 1);
    PyObject* fields = PyTuple_GET_ITEM(answer, 2);
    if (!is_exact_str(name)) throw Unhandled{};
    try {
        encode_heads(facts, {}, utf8_view(name));
        if (fields != Py_None) facts.fields = names_of(fields);
        facts.slots = names_of(PyTuple_GET_ITEM(answer, 3));
    } catch (const Unhandled&) {
        return ClassFacts();  // names this path cannot write as they are
    } catch (const PythonError&) {
        PyErr_Clear();
        return ClassFacts();
    }
    facts.has_dict = PyTuple_GET_ITEM(answer, 4) == Py_True;
    if (!PyUnicode_CheckExact(how)) return facts;
    // The converter's names for how a class is shown; any other leaves it to the converter.
    static constexpr std::pair<const char*, Shown> kWays[] = {
        {"fields", Shown::fields},       {"repr", Shown::repr},     {"identity", Shown::identity},
        {"container", Shown::container}, {"str", Shown::text},      {"float", Shown::number},
        {"c_repr", Shown::c_repr},       {"decimal", Shown::decimal},   {"fraction", Shown::fraction},
    };
    for (const auto& [text, shown] : kWays) {
        if (PyUnicode_CompareWithASCIIString(how, text) == 0) {
            facts.shown = shown;
            break;
        }
    }
    return facts;
}

// The value of `name` in a class's own namespace (borrowed), or null. (From 3.12 the interpreter
// keeps the namespaces of its static built-in classes elsewhere: none holds the names asked here.)
PyObject* own_entry(PyTypeObject* type, PyObject* name) {
    if (type->tp_dict == nullptr) {
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) throw Unhandled{};
        return nullptr;
    }
    PyObject* entry = PyDict_GetItemWithError(type->tp_dict, name);
    if (entry == nullptr && PyErr_Occurred()) throw PythonError{};
    return entry;
}

// A slot's attribute name as the class that declares it gives it (private names mangled, as the
// compiler and the converter's _mangled do: not at all in a class named only by underscores).
PyRef mangled(PyTypeObject* base, PyObject* name) {
    const std::string_view text = utf8_view(name);
    if (!text.starts_with("__") || text.ends_with("__")) return PyRef::borrow(name);
    PyObject* short_name = reinterpret_cast<PyHeapTypeObject*>(base)->ht_name;
    if (!is_exact_str(short_name)) throw Unhandled{};
    std::string_view class_name = utf8_view(short_name);
    class_name.remove_prefix(std::min(class_name.find_first_not_of('_'), class_name.size()));
    if (class_name.empty()) return PyRef::borrow(name);
    std::string result = "_";
    result.append(class_name).append(text);
    return check(PyUnicode_FromStringAndSize(result.data(), static_cast<Py_ssize_t>(result.size())));
}

Py_ssize_t slot_offset(PyTypeObject* type, PyObject* name);
PyObject* slot_at(PyObject* value, Py_ssize_t offset) noexcept;

// The names of a dataclass's fields as _examine_object_class lists them: the text keys of its
// `__dataclass_fields__` whose entries are exactly dataclasses.Field with the field kind
// `_FIELD` (read from the Field's slot), in the dict's order.
PyRef dataclass_field_names(const Dumper& dumper, PyObject* fields) {
    PyObject* known = dumper.dataclass_field;
    if (known == nullptr || !PyTuple_CheckExact(known) || PyTuple_GET_SIZE(known) != 2 ||
        !PyType_Check(PyTuple_GET_ITEM(known, 0))) {
        throw Unhandled{};
    }
    auto* field_type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(known, 0));
    PyObject* field_kind = PyTuple_GET_ITEM(known, 1);
    const Py_ssize_t kind_offset = slot_offset(field_type, names.field_type);
    PyRef result = check(PyList_New(0));
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* field = nullptr;
    while (PyDict_Next(fields, &position, &name, &field)) {
        if (!PyUnicode_CheckExact(name) || !Py_IS_TYPE(field, field_type)) continue;
        if (slot_at(field, kind_offset) != field_kind) continue;
        if (PyList_Append(result.get(), name) < 0) throw PythonError{};
    }
    return check(PyList_AsTuple(result.get()));
}

// The facts of a class that derives from none of the special bases (or only from opaque ones),
// worked out here exactly as the converter works them out on first sight (quor/serialize.py's
// _learn_class and _examine_object_class): named "module.QualName", opened up by its instance
// `__dict__` and slots (an opaque one: shown by its repr), or named by identity in lightweight
// mode. Reads only the class's MRO and namespaces.
// Unhandled for anything less plain (a dataclass, an unusual `__slots__`, `__module__` or name):
// the converter is asked then.
ClassFacts plain_class_facts(const Dumper& dumper, PyTypeObject* type) {
    // The two tuples hold the classes `kinds` knows by address: once they are cleared (the
    // collector breaking a cycle), it is not consulted.
    const BaseKinds* kinds = dumper.base_kinds;
    PyObject* mro = type->tp_mro;
    if (kinds == nullptr || dumper.special_bases == nullptr || dumper.opaque_bases == nullptr ||
        mro == nullptr || !PyTuple_CheckExact(mro))
        throw Unhandled{};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (!PyType_Check(PyTuple_GET_ITEM(mro, i))) throw Unhandled{};
    }
    read_mro_ahead(mro);
    bool opaque = false;
    PyObject* dataclass_fields = nullptr;  // the first `__dataclass_fields__` of the MRO
    // A `_fields` entry: a tuple subclass with one is a named tuple (only a tuple's is looked for).
    const bool tuple_kind = PyType_IsSubtype(type, &PyTuple_Type) != 0;
    bool named_fields = false;
    Shown derived = Shown::other;  // a class derived from str, float or a container: as that
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        const Shown kind = base == reinterpret_cast<PyObject*>(&PyUnicode_Type) ? Shown::text
                           : base == reinterpret_cast<PyObject*>(&PyFloat_Type) ? Shown::number
                           : base == reinterpret_cast<PyObject*>(&PyList_Type) ||
                                   base == reinterpret_cast<PyObject*>(&PyTuple_Type) ||
                                   base == reinterpret_cast<PyObject*>(&PyDict_Type) ||
                                   base == reinterpret_cast<PyObject*>(&PySet_Type) ||
                                   base == reinterpret_cast<PyObject*>(&PyFrozenSet_Type)
                               ? Shown::container
                               : Shown::other;
        if (kind != Shown::other) {
            if (derived != Shown::other) throw Unhandled{};
            derived = kind;
        } else if (const BaseKinds::Kind known = kinds->of(base); known == BaseKinds::Kind::opaque) {
            opaque = true;
        } else if (known == BaseKinds::Kind::special) {
            throw Unhandled{};
        }
        // object's namespace, which cannot be changed, holds none of the names looked for here.
        if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
        auto* base_type = reinterpret_cast<PyTypeObject*>(base);
        if (tuple_kind) named_fields = named_fields || own_entry(base_type, names.fields) != nullptr;
        if (base_type->tp_dict == nullptr && (base_type->tp_flags & Py_TPFLAGS_HEAPTYPE)) throw Unhandled{};
        if (dataclass_fields == nullptr) {
            dataclass_fields = own_entry(base_type, names.dunder_dataclass_fields);
        }
    }
    if (derived != Shown::other && (opaque || (named_fields && tuple_kind))) {
        throw Unhandled{};
    }
    ClassFacts facts;
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject* module = own_entry(type, names.dunder_module);
        PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
        if (module == nullptr || !is_exact_str(module) || !is_exact_str(qualname)) throw Unhandled{};
        const std::string_view module_text = utf8_view(module);
        const std::string_view shown_module = module_text == "builtins" ? std::string_view() : module_text;
        encode_heads(facts, shown_module, utf8_view(qualname));
    } else {
        // A static type's module and qualified name are the parts of its tp_name around the last
        // dot ("builtins" when there is none), so "module.QualName" is tp_name itself.
        encode_heads(facts, {}, type->tp_name);
    }
    if (derived != Shown::other || dumper.lightweight || opaque) {
        facts.shown = derived != Shown::other ? derived : dumper.lightweight ? Shown::identity : Shown::repr;
        return facts;
    }
    // Slots as _slots lists them: every class of the MRO, `__dict__` and `__weakref__` left out.
    PyRef names_found;  // made at the first `__slots__`
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (base == &PyBaseObject_Type) continue;
        PyObject* slots = own_entry(base, names.dunder_slots);
        if (slots == nullptr) continue;
        if (!names_found) names_found = check(PyList_New(0));
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) throw Unhandled{};
        PyRef items;
        if (PyUnicode_CheckExact(slots)) {
            items = check(PyTuple_Pack(1, slots));
        } else if (PyTuple_CheckExact(slots) || PyList_CheckExact(slots)) {
            items = check(PySequence_Tuple(slots));
        } else {
            throw Unhandled{};
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(items.get()); ++j) {
            PyObject* name = PyTuple_GET_ITEM(items.get(), j);
            if (!is_exact_str(name)) throw Unhandled{};
            const std::string_view text = utf8_view(name);
            if (text == "__dict__" || text == "__weakref__") continue;
            PyRef attribute = mangled(base, name);
            if (PyList_Append(names_found.get(), attribute.get()) < 0) throw PythonError{};
        }
    }
    if (names_found) {
        PyRef slots = check(PyList_AsTuple(names_found.get()));
        facts.slots = names_of(slots.get());  // Unhandled for names this path does not write
    }
    if (dataclass_fields != nullptr && PyDict_CheckExact(dataclass_fields)) {
        PyRef held = PyRef::borrow(dataclass_fields);
        PyRef fields = dataclass_field_names(dumper, dataclass_fields);
        facts.fields = names_of(fields.get());
    }
    facts.has_dict = type->tp_dictoffset != 0;
    facts.shown = Shown::fields;
    return facts;
}

size_t recent_slot(PyTypeObject* type) noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(type) * 0x9e3779b97f4a7c15u) >> 61);
}

// The facts of `type` where they are known already, else null; asks nothing.
const ClassFacts* known_facts(Dumper& dumper, PyTypeObject* type) noexcept {
    const ClassFacts* recent = dumper.recent[recent_slot(type)];
    if (recent != nullptr && describes(*recent, type)) return recent;
    const ClassFacts* found = dumper.cache->find(type);
    return found != nullptr && describes(*found, type) ? found : nullptr;
}

// The facts of `type`, asked once per class: worked out here for a plain class, else asked of
// the converter; Unhandled when the converter has not settled the class.
const ClassFacts& class_facts(Dumper& dumper, PyTypeObject* type) {
    if (const ClassFacts* known = known_facts(dumper, type)) {
        dumper.recent[recent_slot(type)] = known;
        return *known;
    }
    FactsCache& cache = *dumper.cache;
    std::optional<ClassFacts> facts;
    try {
        facts.emplace(plain_class_facts(dumper, type));
    } catch (const Unhandled&) {
    }
    if (!facts) {
        PyRef answer = check(PyObject_CallOneArg(dumper.facts, reinterpret_cast<PyObject*>(type)));
        if (answer.get() == Py_None) throw Unhandled{};
        facts.emplace(facts_from_answer(answer.get()));
    }
    // The repr the answer was given for (nothing has run since that could change it).
    if (facts->shown == Shown::fraction) {
        facts->repr_function = PyRef::borrow(_PyType_Lookup(type, names.dunder_repr));
    }
    facts->class_ref = check(PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr));
    // The call above may have run other threads, which may have filled the entry meanwhile.
    const ClassFacts* result = cache.find(type);
    if (result == nullptr || !describes(*result, type)) {
        dumper.recent.fill(nullptr);  // one may be the entry replaced
        result = cache.store(type, std::move(*facts));
    }
    if (cache.size() > 4096) {
        dumper.recent.fill(nullptr);
        cache.drop_dead();  // `result` stays put: only entries of freed classes go
    }
    dumper.recent[recent_slot(type)] = result;
    return *result;
}

// ---------------------------------------------------------------------------------------------
// Objects

// An object's fields, read as the converter reads them: strong references to the names and
// values, only as many as there are (this sits on the stack of every opened object).
class Fields {
public:
    Fields() = default;
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;
    [[gnu::always_inline]] ~Fields() {
        for (size_t i = 0; i < count_; ++i) {
            release_reference(names_[i]);
            release_reference(items_[i]);
        }
    }

    // Keeps the first kMaxItems fields; the converter writes only those, then the number of the rest.
    // `counted`: false for fields whose number was given beforehand by expect().
    void add(PyObject* name, PyRef item, bool counted = true) {
        const std::string_view more = marker_text(kMoreMarker);
        if (PyUnicode_GET_LENGTH(name) == static_cast<Py_ssize_t>(more.size()) && utf8_view(name) == more) {
            more_named_ = true;
        }
        if (counted) ++total_;
        if (count_ == kMaxItems) return;
        names_[count_] = Py_NewRef(name);
        items_[count_] = item.release();
        ++count_;
    }
    void expect(size_t count) noexcept { total_ += count; }
    size_t size() const noexcept { return count_; }
    size_t total() const noexcept { return total_; }
    bool more_named() const noexcept { return more_named_; }
    PyObject* name(size_t i) const noexcept { return names_[i]; }
    PyObject* item(size_t i) const noexcept { return items_[i]; }

private:
    PyObject* names_[kMaxItems];
    PyObject* items_[kMaxItems];
    size_t count_ = 0;
    size_t total_ = 0;
    bool more_named_ = false;
};

// The instance's own `__dict__` through the object's dict pointer (borrowed; null when it has
// none), never through a `__dict__` attribute the class may define. A `__dict__` the program
// replaced by an instance of a dict subclass counts as none: its class's methods are the
// program's, and no reader of the result is to call them.
PyObject* instance_dict(PyObject* value) {
    PyObject** pointer = compat::dict_slot(value);
    if (pointer == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return *pointer != nullptr && PyDict_CheckExact(*pointer) ? *pointer : nullptr;
}

// Where a slot's value sits in instances of `type`: the offset given by the member descriptor of
// the class that declares it (the first class of the MRO holding a slot descriptor of that name),
// so that the value is read straight from the instance and no property or other descriptor
// further down the MRO is asked. Unhandled when there is no such slot (the converter then decides).
Py_ssize_t slot_offset(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) throw Unhandled{};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (base->tp_dict == nullptr) continue;
        PyObject* descriptor = PyDict_GetItemWithError(base->tp_dict, name);  // borrowed
        if (descriptor == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            continue;
        }
        if (!Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) continue;
        auto* member = reinterpret_cast<PyMemberDescrObject*>(descriptor);
        const PyMemberDef* definition = member->d_member;
        if (PyDescr_TYPE(member) != base || definition->type != T_OBJECT_EX ||
            (definition->flags & READ_RESTRICTED)) {
            throw Unhandled{};
        }
        return definition->offset;
    }
    throw Unhandled{};
}

PyObject* slot_at(PyObject* value, Py_ssize_t offset) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) + offset);
}

// A slot's value (nothing when it is unset), read as slot_offset says.
PyRef read_slot(PyObject* value, PyObject* name) {
    return PyRef::borrow(slot_at(value, slot_offset(Py_TYPE(value), name)));
}

// The offsets of the slots of the class's instances, worked out again only when the class (or a
// base) changed since.
const std::vector<Py_ssize_t>& slot_offsets(const ClassFacts& facts, PyTypeObject* type) {
    unsigned int version = 0;
    const bool versioned = compat::type_version(type, version);
    if (facts.slot_offsets_known && versioned && version == facts.slots_version) return facts.slot_offsets;
    std::vector<Py_ssize_t> offsets;
    offsets.reserve(facts.slots.size());
    for (const PyRef& name : facts.slots) offsets.push_back(slot_offset(type, name.get()));
    facts.slot_offsets = std::move(offsets);
    facts.slots_version = version;
    facts.slot_offsets_known = versioned;
    return facts.slot_offsets;
}

// Whether read_fields would find a field, without reading them.
bool has_fields(PyObject* value, const ClassFacts& facts) {
    PyObject* namespace_ = facts.has_dict ? instance_dict(value) : nullptr;
    PyRef held = PyRef::borrow(namespace_);
    if (facts.fields) {
        for (const PyRef& name : *facts.fields) {
            if (namespace_ != nullptr) {
                if (PyDict_GetItemWithError(namespace_, name.get()) != nullptr) return true;
                if (PyErr_Occurred()) throw PythonError{};
            }
            for (const PyRef& slot : facts.slots) {
                if (PyUnicode_Compare(slot.get(), name.get()) == 0 && read_slot(value, name.get())) return true;
            }
        }
        return false;
    }
    if (namespace_ != nullptr && PyDict_GET_SIZE(namespace_) != 0) return true;
    if (facts.slots.empty()) return false;
    for (const Py_ssize_t offset : slot_offsets(facts, Py_TYPE(value))) {
        if (slot_at(value, offset) != nullptr) return true;
    }
    return false;
}

void read_fields(PyObject* value, const ClassFacts& facts, Fields& fields) {
    PyObject* namespace_ = facts.has_dict ? instance_dict(value) : nullptr;
    PyRef held = PyRef::borrow(namespace_);
    if (facts.fields) {
        for (const PyRef& name : *facts.fields) {
            PyObject* item = nullptr;
            if (namespace_ != nullptr) {
                item = PyDict_GetItemWithError(namespace_, name.get());
                if (item == nullptr && PyErr_Occurred()) throw PythonError{};
            }
            if (item != nullptr) {
                fields.add(name.get(), PyRef::borrow(item));
                continue;
            }
            bool is_slot = false;
            for (const PyRef& slot : facts.slots) {
                is_slot = is_slot || PyUnicode_Compare(slot.get(), name.get()) == 0;
            }
            if (!is_slot) continue;
            if (PyRef found = read_slot(value, name.get())) fields.add(name.get(), std::move(found));
        }
        return;
    }
    if (namespace_ != nullptr) {
        // Only the fields written are looked at; the rest are counted.
        fields.expect(static_cast<size_t>(PyDict_GET_SIZE(namespace_)));
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* item = nullptr;
        while (fields.size() < static_cast<size_t>(kMaxItems) &&
               PyDict_Next(namespace_, &position, &name, &item)) {
            if (!is_exact_str(name)) throw Unhandled{};
            fields.add(name, PyRef::borrow(item), false);
        }
    }
    if (!facts.slots.empty()) {
        if (fields.total() != 0) throw Unhandled{};  // a slot and a `__dict__` entry may share a name
        const std::vector<Py_ssize_t>& offsets = slot_offsets(facts, Py_TYPE(value));
        for (size_t i = 0; i < offsets.size(); ++i) {
            PyObject* item = slot_at(value, offsets[i]);
            if (item != nullptr) fields.add(facts.slots[i].get(), PyRef::borrow(item));
        }
    }
}

// Whether repr() of the value is one of the interpreter's own that read only the value's type,
// identity and the interpreter's objects (the converter's _BUILTIN_REPRS).
bool has_builtin_repr(PyObject* value) {
    static const std::array<PyTypeObject*, 16> kinds = {
        &PyBaseObject_Type,
        &PyType_Type,
        &PyFunction_Type,
        &PyCFunction_Type,
        &PyCode_Type,
        &PyFrame_Type,
        &PyGen_Type,
        &PyCoro_Type,
        &PyAsyncGen_Type,
        &PyCell_Type,
        compat::method_wrapper_type(),
        &PyWrapperDescr_Type,
        &PyMethodDescr_Type,
        &PyClassMethodDescr_Type,
        &PyGetSetDescr_Type,
        &PyMemberDescr_Type,
    };
    const reprfunc repr = Py_TYPE(value)->tp_repr;
    return std::any_of(kinds.begin(), kinds.end(),
                       [repr](PyTypeObject* kind) { return kind->tp_repr == repr; });
}

// The built-in container a value's class derives from (read from the type's flags and bases,
// asking the class nothing), or null.
PyTypeObject* built_in_container(PyObject* value) {
    if (PyList_Check(value)) return &PyList_Type;
    if (PyTuple_Check(value)) return &PyTuple_Type;
    if (PyDict_Check(value)) return &PyDict_Type;
    if (PySet_Check(value)) return &PySet_Type;
    if (PyFrozenSet_Check(value)) return &PyFrozenSet_Type;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Decimals

// Texts of decimals made without a Python call, their coefficient no longer than this: three
// words of the value's own storage, every price and quantity a program keeps.
constexpr int64_t kShortDecimal = 57;

// A text made in a fixed array (`fits` false once more was asked of it than it holds).
template <size_t N>
struct FixedText {
    std::array<char, N> data;
    size_t size = 0;
    bool fits = true;
    bool exponent = false;

    void push_back(char c) noexcept { append(std::string_view(&c, 1)); }
    void append(std::string_view text) noexcept {
        if (!fits || text.size() > N - size) {
            fits = false;
            return;
        }
        std::memcpy(data.data() + size, text.data(), text.size());
        size += text.size();
    }
    void append(size_t count, char c) noexcept {
        if (!fits || count > N - size) {
            fits = false;
            return;
        }
        std::memset(data.data() + size, c, count);
        size += count;
    }
    std::string_view view() const noexcept { return {data.data(), size}; }
};

// The same for a coefficient of any length.
struct GrowingText {
    std::string text;
    bool exponent = false;

    void push_back(char c) { text.push_back(c); }
    void append(std::string_view more) { text.append(more); }
    void append(size_t count, char c) { text.append(count, c); }
};

// repr() of a finite Decimal as the default context writes it, from its sign, coefficient digits
// and exponent: the standard scientific form, with no exponent while the value needs no more
// than six leading zeros after the point, else one digit before the point (a capital "E").
template <class Text>
void decimal_text(bool negative, std::string_view coefficient, long long power, Text& text) {
    text.append(negative ? "Decimal('-" : "Decimal('");
    const auto count = static_cast<long long>(coefficient.size());
    const long long left = power + count;  // the coefficient's digits before the point
    const long long point = power <= 0 && left > -6 ? left : 1;
    if (point <= 0) {
        text.append("0.");
        text.append(static_cast<size_t>(-point), '0');
        text.append(coefficient);
    } else if (point >= count) {
        text.append(coefficient);
        text.append(static_cast<size_t>(point - count), '0');
    } else {
        text.append(coefficient.substr(0, static_cast<size_t>(point)));
        text.push_back('.');
        text.append(coefficient.substr(static_cast<size_t>(point)));
    }
    if (left != point) {
        text.exponent = true;
        const long long adjusted = left - point;
        std::array<char, 24> digits{};
        const auto written =
            std::to_chars(digits.data(), digits.data() + digits.size(), adjusted < 0 ? -adjusted : adjusted);
        text.append(adjusted < 0 ? "E-" : "E+");
        text.append(std::string_view(digits.data(), static_cast<size_t>(written.ptr - digits.data())));
    }
    text.append("')");
}

// The text of a finite Decimal read from its storage, when its coefficient is short; false
// (the text unfinished) for a longer one or words out of their range.
template <size_t N>
bool short_decimal_text(const compat::DecimalParts& parts, FixedText<N>& text) noexcept {
    constexpr int64_t kExponentBound = int64_t{1} << 62;
    if (parts.digits > kShortDecimal || parts.exponent >= kExponentBound || parts.exponent <= -kExponentBound) {
        return false;
    }
    std::array<char, kShortDecimal> coefficient{};
    char* end = coefficient.data();
    for (int64_t i = parts.word_count - 1; i >= 0; --i) {
        const uint64_t word = parts.words[i];
        if (word >= compat::kDecimalWordLimit) return false;
        if (i == parts.word_count - 1) {
            if (word == 0 && parts.word_count > 1) return false;  // a leading word is never 0
            end = std::to_chars(end, coefficient.data() + coefficient.size(), word).ptr;
            continue;
        }
        // Every word below the leading one holds 19 digits, leading zeros included.
        if (coefficient.data() + coefficient.size() - end < 19) return false;
        char* const word_end = end + 19;
        uint64_t rest = word;
        for (char* digit = word_end; digit != end;) {
            *--digit = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        end = word_end;
    }
    const auto count = end - coefficient.data();
    if (count != parts.digits) return false;
    decimal_text(parts.negative, std::string_view(coefficient.data(), static_cast<size_t>(count)),
                 static_cast<long long>(parts.exponent), text);
    return text.fits;
}

// ---------------------------------------------------------------------------------------------
// The converter's rules

class Converter {
public:
    Converter(ByteBuffer& out, Dumper& dumper) : out_(out), dumper_(dumper) {}

    void dump(PyObject* value) { convert(value, 0); }

    // The mapping {names[i]: values[i]} (distinct texts, as a frame's variables are), written as
    // the dict with those entries would be, without making it.
    void dump_variables(std::span<PyObject* const> names, std::span<PyObject* const> values) {
        ++nodes_;
        push_open(nullptr);  // where the dict would be
        const auto size = static_cast<Py_ssize_t>(names.size());
        const Py_ssize_t written = std::min(size, item_limit());
        msgpack::write_map_header(out_, static_cast<size_t>(written + (size > written ? 1 : 0)));
        for (Py_ssize_t i = 0; i < written; ++i) {
            PyObject* name = names[static_cast<size_t>(i)];
            // A key text that would be cut is left to the converter, as in write_key.
            if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) > kMaxString) throw Unhandled{};
            // The marker's key would replace an entry of the same name.
            if (size > written && text_view(name) == marker_text(kMoreMarker)) throw Unhandled{};
            msgpack::write_str(out_, text_view(name));
            item(values[static_cast<size_t>(i)], 0);
        }
        if (size > written) more(static_cast<size_t>(size - written));
        --open_count_;
    }

private:
    void convert(PyObject* value, int depth) {
        ++nodes_;
        if (leaf(value)) return;
        convert_other(value, depth);
    }

    // A value that is not a plain leaf (already counted).
    void convert_other(PyObject* value, int depth) {
        PyTypeObject* type = Py_TYPE(value);
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            // A class defined in Python: nearly always an object, and inside an opened object
            // named by type and identity.
            const ClassFacts& facts = class_facts(dumper_, type);
            if (facts.shown == Shown::fields && !dumper_.lightweight) {
                if (object_level_ == 0) return object(value, facts, depth);
                if (is_open(value)) return cycle(facts.name());
                return identity(value, facts);
            }
            return show(value, facts, depth);
        }
        if (type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type || type == &PySet_Type ||
            type == &PyFrozenSet_Type) {
            container(value, type, type->tp_name, depth);
            return;
        }
        if (type == &PyBytes_Type) {
            binary(value);
            return;
        }
        show(value, class_facts(dumper_, type), depth);
    }

    // A value shown as its class's facts say.
    void show(PyObject* value, const ClassFacts& facts, int depth) {
        switch (facts.shown) {
            case Shown::fields:
                if (dumper_.lightweight) throw Unhandled{};
                object(value, facts, depth);
                return;
            case Shown::repr:
                if (dumper_.lightweight) throw Unhandled{};
                if (PyModule_CheckExact(value) && module_form(value, facts)) return;
                if (Py_IS_TYPE(value, &PyMethod_Type) && method_form(value, facts)) return;
                if (!has_builtin_repr(value)) return leaf_form(value);
                repr_form(value, facts);
                return;
            case Shown::identity:
                if (!dumper_.lightweight) throw Unhandled{};
                identity(value, facts);
                return;
            case Shown::container: {
                PyTypeObject* kind = built_in_container(value);
                if (kind == nullptr) throw Unhandled{};
                return container(value, kind, facts.name(), depth);
            }
            case Shown::text:
                // Read from the built-in storage: the subclass's own methods are not asked.
                if (!PyUnicode_Check(value)) throw Unhandled{};
                return write_text(out_, value);
            case Shown::number:
                if (!PyFloat_Check(value)) throw Unhandled{};
                return msgpack::write_f64(out_, PyFloat_AS_DOUBLE(value));
            case Shown::c_repr:
                if (dumper_.lightweight) throw Unhandled{};
                return c_repr_form(value, facts);
            case Shown::fraction:
                if (dumper_.lightweight) throw Unhandled{};
                return fraction_form(value, facts);
            case Shown::decimal:
                if (dumper_.lightweight) throw Unhandled{};
                return decimal_form(value, facts);
            case Shown::other: return leaf_form(value);
        }
    }

    // A value of a kind this path does not write whose form does not depend on where it stands
    // (a datetime, a Decimal, an enum member, a module...): the converter writes that value alone,
    // instead of the whole value again.
    void leaf_form(PyObject* value) {
        if (dumper_.leaf == nullptr) throw Unhandled{};
        PyRef held = PyRef::borrow(value);
        PyRef bytes = check(PyObject_CallOneArg(dumper_.leaf, value));
        if (!PyBytes_CheckExact(bytes.get())) throw Unhandled{};  // None: the converter decides
        out_.append(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    }

    // A module, "<module 'name'>", its name read from its own namespace; false when it has no
    // name as a text there.
    bool module_form(PyObject* value, const ClassFacts& facts) {
        PyObject* namespace_ = instance_dict(value);
        if (namespace_ == nullptr) return false;
        PyObject* name = PyDict_GetItemWithError(namespace_, names.dunder_name);
        if (name == nullptr && PyErr_Occurred()) throw PythonError{};
        if (name == nullptr || !PyUnicode_CheckExact(name)) return false;
        PyRef text = check(PyUnicode_FromFormat("<module %R>", name));
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"repr">(out_);
        write_text(out_, text.get());
        return true;
    }

    // A bound method of a function, "<bound method QualName of <module.Class object at 0x...>>",
    // its receiver by object.__repr__ (the interpreter's C function, whatever the receiver's class
    // defines); false for a method of anything but a function.
    bool method_form(PyObject* value, const ClassFacts& facts) {
        PyObject* function = PyMethod_GET_FUNCTION(value);
        if (!PyFunction_Check(function) || !Py_IS_TYPE(function, &PyFunction_Type)) return false;
        PyObject* qualname = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
        if (!is_exact_str(qualname)) return false;
        PyRef held = PyRef::borrow(value);
        const size_t start = out_.size();
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"repr">(out_);
        // Written in place when object_repr writes the receiver's form; else made as texts.
        if (object_repr(PyMethod_GET_SELF(value), true, qualname)) return true;
        out_.truncate(start);
        PyRef receiver = check(PyBaseObject_Type.tp_repr(PyMethod_GET_SELF(value)));
        if (!PyUnicode_CheckExact(receiver.get()) || PyUnicode_GET_LENGTH(receiver.get()) > kMaxString) {
            return false;
        }
        PyRef text = check(PyUnicode_FromFormat("<bound method %U of %U>", qualname, receiver.get()));
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"repr">(out_);
        write_text(out_, text.get());
        return true;
    }

    // {"__type__": name, "value": text}: a value shown by its text form.
    void text_form(const ClassFacts& facts, PyObject* text) {
        if (!PyUnicode_CheckExact(text)) throw Unhandled{};
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"value">(out_);
        write_text(out_, text);
    }

    // A Decimal, complex or range: its repr, run as the C function it is, and only while the
    // class cannot be changed (so that function is still the class's repr).
    void c_repr_form(PyObject* value, const ClassFacts& facts) {
        PyTypeObject* type = Py_TYPE(value);
        if (!(type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) || type->tp_repr == nullptr) return leaf_form(value);
        PyRef held = PyRef::borrow(value);
        PyRef text = check(type->tp_repr(value));
        text_form(facts, text.get());
    }

    // A Decimal, as the converter's _decimal_text writes it: its repr in a thread that has a decimal
    // context, else its repr as the default context writes it, made from the value's sign, digits
    // and exponent (repr() would create the thread's context). A value whose text has no exponent
    // reads the same in every context, and is made here from the value's own storage; others are
    // made from the C method as_tuple, which reads no decimal context either.
    [[gnu::noinline]] void decimal_form(PyObject* value, const ClassFacts& facts) {
        if (!(Py_TYPE(value)->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) return leaf_form(value);
        compat::DecimalParts parts;
        if (compat::decimal_parts(value, parts)) {
            FixedText<128> text;
            if (short_decimal_text(parts, text)) {
                if (!text.exponent || !has_decimal_context()) {
                    msgpack::write_map_header(out_, 2);
                    out_.append(facts.type_entry());
                    msgpack::write_fixed<"value">(out_);
                    msgpack::write_str(out_, text.view());
                    return;
                }
            }
        }
        if (has_decimal_context()) return c_repr_form(value, facts);
        PyRef held = PyRef::borrow(value);
        PyRef parts_tuple = check(PyObject_CallMethodNoArgs(value, names.as_tuple));
        if (!PyTuple_Check(parts_tuple.get()) || PyTuple_GET_SIZE(parts_tuple.get()) != 3) throw Unhandled{};
        PyObject* sign = PyTuple_GET_ITEM(parts_tuple.get(), 0);
        PyObject* digits = PyTuple_GET_ITEM(parts_tuple.get(), 1);
        PyObject* exponent = PyTuple_GET_ITEM(parts_tuple.get(), 2);
        if (!PyLong_CheckExact(sign) || !PyTuple_CheckExact(digits)) throw Unhandled{};
        std::string coefficient;
        coefficient.reserve(static_cast<size_t>(PyTuple_GET_SIZE(digits)));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(digits); ++i) {
            long long digit = -1;
            PyObject* item = PyTuple_GET_ITEM(digits, i);
            if (!PyLong_CheckExact(item) || !compat::small_int_value(item, digit) || digit < 0 || digit > 9) {
                throw Unhandled{};
            }
            coefficient.push_back(static_cast<char>('0' + digit));
        }
        const bool negative = PyObject_IsTrue(sign) == 1;
        std::string text;
        if (PyUnicode_CheckExact(exponent)) {
            const std::string_view kind = utf8_view(exponent);
            text = negative ? "Decimal('-" : "Decimal('";
            if (kind == "F") {
                text += "Infinity";
            } else if (kind == "n" || kind == "N") {
                text += kind == "n" ? "NaN" : "sNaN";
                text += coefficient;
            } else {
                throw Unhandled{};
            }
            text += "')";
        } else {
            if (!PyLong_CheckExact(exponent)) throw Unhandled{};
            const long long power = PyLong_AsLongLong(exponent);
            if (power == -1 && PyErr_Occurred()) throw PythonError{};
            GrowingText grown;
            decimal_text(negative, coefficient, power, grown);
            text = std::move(grown.text);
        }
        PyRef result = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        text_form(facts, result.get());
    }

    // Whether the thread has a decimal context (repr() of a Decimal follows it).
    bool has_decimal_context() {
        if (dumper_.decimal_context == nullptr) return false;
        PyObject* context = nullptr;
        if (PyContextVar_Get(dumper_.decimal_context, nullptr, &context) < 0) throw PythonError{};
        if (context == nullptr) return false;
        Py_DECREF(context);
        return true;
    }

    // A Fraction: its repr, "%s(%s, %s)" of its class's name and its two ints, made here from the
    // slots while the class's __repr__ is still the one its facts were given for.
    void fraction_form(PyObject* value, const ClassFacts& facts) {
        PyTypeObject* type = Py_TYPE(value);
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || facts.slots.size() != 2 ||
            _PyType_Lookup(type, names.dunder_repr) != facts.repr_function.get()) {
            return leaf_form(value);
        }
        const std::vector<Py_ssize_t>& offsets = slot_offsets(facts, type);
        PyObject* numerator = slot_at(value, offsets[0]);
        PyObject* denominator = slot_at(value, offsets[1]);
        PyObject* name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
        if (numerator == nullptr || denominator == nullptr || !PyLong_CheckExact(numerator) ||
            !PyLong_CheckExact(denominator) || !is_exact_str(name)) {
            return leaf_form(value);
        }
        if (fraction_of_small_ints(facts, name, numerator, denominator)) return;
        PyRef held = PyRef::borrow(value);
        PyRef text = check(PyUnicode_FromFormat("%U(%S, %S)", name, numerator, denominator));
        text_form(facts, text.get());
    }

    // The common Fraction, an ASCII class name and two ints of one internal digit: its text
    // written straight into the buffer, the same characters as the format above, without making a
    // str of it and of each int. False (nothing written) for any other.
    bool fraction_of_small_ints(const ClassFacts& facts, PyObject* name, PyObject* numerator,
                                PyObject* denominator) {
        long long numerator_value = 0;
        long long denominator_value = 0;
        if (!PyUnicode_IS_ASCII(name) || !compat::small_int_value(numerator, numerator_value) ||
            !compat::small_int_value(denominator, denominator_value)) {
            return false;
        }
        std::array<char, 48> tail{};  // "(numerator, denominator)"
        char* end = tail.data();
        *end++ = '(';
        end = std::to_chars(end, tail.data() + 21, numerator_value).ptr;
        *end++ = ',';
        *end++ = ' ';
        end = std::to_chars(end, tail.data() + 44, denominator_value).ptr;
        *end++ = ')';
        const std::string_view name_text(static_cast<const char*>(PyUnicode_DATA(name)),
                                         static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
        const auto tail_size = static_cast<size_t>(end - tail.data());
        if (name_text.size() + tail_size > static_cast<size_t>(kMaxString)) return false;  // cut as a text
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"value">(out_);
        msgpack::write_str_header(out_, name_text.size() + tail_size);
        out_.append(name_text);
        out_.append(tail.data(), tail_size);
        return true;
    }

    // A value inside a container or an object.
    [[gnu::always_inline]] void item(PyObject* value, int depth) {
        ++nodes_;
        if (leaf(value)) return;
        convert_other(value, depth + 1);
    }

    // A plain leaf, or an int beyond 64 bits as {"__type__": "int", "value": its digits}.
    [[gnu::always_inline]] bool leaf(PyObject* value) {
        if (Py_TYPE(value) == &PyLong_Type) {
            long long small = 0;
            if (!compat::small_int_value(value, small)) return integer(value);
            msgpack::write_int(out_, small);
            return true;
        }
        return write_leaf(out_, value);
    }

    // An int of more than one internal digit.
    bool integer(PyObject* value) {
        if (write_integer(out_, value)) return true;
        PyRef text = check(PyObject_Str(value));  // fails beyond the digit limit for int-to-text
        msgpack::write_map_header(out_, 2);
        msgpack::write_fixed<kTypeMarker>(out_);
        msgpack::write_fixed<"int">(out_);
        msgpack::write_fixed<"value">(out_);
        write_text(out_, text.get());
        return true;
    }

    // A plain leaf as a key. A key text that would be cut is left to the converter: two keys cut
    // to the same text are one entry of its dict.
    void write_key(PyObject* key) {
        if (PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) > kMaxString) throw Unhandled{};
        if (!write_leaf(out_, key)) throw Unhandled{};
    }

    bool is_open(PyObject* value) const noexcept {
        for (size_t i = 0; i < open_count_; ++i) {
            if (open_[i] == value) return true;
        }
        return false;
    }
    void push_open(PyObject* value) {
        if (open_count_ == open_.size()) throw Unhandled{};
        open_[open_count_++] = value;
    }

    // Inside an opened object a container shows its length and first few items (see the converter).
    Py_ssize_t item_limit() const noexcept { return object_level_ == 0 ? kMaxItems : kMaxInnerItems; }

    void cycle(std::string_view name) {
        msgpack::write_map_header(out_, 1);
        msgpack::write_fixed<kCycleMarker>(out_);
        msgpack::write_str(out_, name);
    }

    // A built-in container, or a value of a class derived from one (named after its class and
    // read from the built-in storage, never through the class's own methods).
    void container(PyObject* value, PyTypeObject* type, std::string_view name, int depth) {
        if (is_open(value)) return cycle(name);
        if (depth >= kMaxDepth || nodes_ >= kMaxNodes) {
            const Py_ssize_t length = type == &PyDict_Type    ? PyDict_GET_SIZE(value)
                                      : type == &PyList_Type  ? PyList_GET_SIZE(value)
                                      : type == &PyTuple_Type ? PyTuple_GET_SIZE(value)
                                                              : PySet_GET_SIZE(value);
            msgpack::write_map_header(out_, 2);
            msgpack::write_fixed<kDeepMarker>(out_);
            msgpack::write_str(out_, name);
            msgpack::write_fixed<"length">(out_);
            msgpack::write_uint(out_, static_cast<size_t>(length));
            return;
        }
        PyRef held = PyRef::borrow(value);  // class lookups run Python code, and so maybe other threads
        push_open(value);
        if (type == &PyDict_Type) {
            mapping(value, depth);
        } else if (type == &PyList_Type) {
            sequence(value, true, depth);
        } else {
            // Tuples and sets are marked, so that they read back as what they were.
            msgpack::write_map_header(out_, 2);
            msgpack::write_fixed<kTypeMarker>(out_);
            msgpack::write_str(out_, name);
            msgpack::write_fixed<"items">(out_);
            if (type == &PyTuple_Type) {
                sequence(value, false, depth);
            } else {
                set_items(value, depth);
            }
        }
        --open_count_;
    }

    // The first items in the set's own order (its iterator's), never sorted.
    void set_items(PyObject* value, int depth) {
        const Py_ssize_t size = PySet_GET_SIZE(value);
        const Py_ssize_t written = begin_array(size);
        Py_ssize_t position = 0;
        Py_ssize_t count = 0;
        PyObject* key = nullptr;
        Py_hash_t hash = 0;
        while (count < written && compat::set_next_entry(value, &position, &key, &hash)) {
            ++count;
            PyRef element = PyRef::borrow(key);
            item(element.get(), depth);
            if (PySet_GET_SIZE(value) != size) throw Unhandled{};  // changed meanwhile
        }
        if (count != written) throw Unhandled{};
        end_array(size, written);
    }

    // The header of an array that shows the first items of `size`, and how many it shows.
    Py_ssize_t begin_array(Py_ssize_t size) {
        const Py_ssize_t written = std::min(size, item_limit());
        msgpack::write_array_header(out_, static_cast<size_t>(written + (size > written ? 1 : 0)));
        return written;
    }

    // The marker that ends an array which left items out.
    void end_array(Py_ssize_t size, Py_ssize_t written) {
        if (size == written) return;
        msgpack::write_map_header(out_, 1);
        more(static_cast<size_t>(size - written));
    }

    void sequence(PyObject* value, bool is_list, int depth) {
        const Py_ssize_t size = is_list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
        const Py_ssize_t written = begin_array(size);
        if (written >= kReadAheadFrom) {
            PyObject* const* items = is_list ? reinterpret_cast<PyListObject*>(value)->ob_item
                                             : reinterpret_cast<PyTupleObject*>(value)->ob_item;
            read_items_ahead(items, written);
            if (object_level_ == 0 && !dumper_.lightweight) read_objects_ahead(items, written);
        }
        for (Py_ssize_t i = 0; i < written; ++i) {
            if (is_list && PyList_GET_SIZE(value) != size) throw Unhandled{};  // changed meanwhile
            PyRef element = PyRef::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
            item(element.get(), depth);
        }
        if (is_list && PyList_GET_SIZE(value) != size) throw Unhandled{};
        end_array(size, written);
    }

    // The objects among a long container's items (their headers already read), which writing
    // them opens: their attribute dicts or slots, then the values those hold, then what writing
    // those reads, each level read together. Only objects of classes already met are looked into.
    void read_objects_ahead(PyObject* const* items, Py_ssize_t count) noexcept {
        std::array<PyObject*, kMaxItems> dicts;
        std::array<PyObject*, kMostValuesAhead> values;
        size_t dict_count = 0;
        size_t value_count = 0;
        // Each object opened counts at least one value: past the budget they are only named.
        count = std::min({count, static_cast<Py_ssize_t>(dicts.size()), kMaxNodes - nodes_});
        // The items of a container are mostly of one class: its facts are looked up once.
        PyTypeObject* last_type = nullptr;
        const ClassFacts* facts = nullptr;
        bool slots_valid = false;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyTypeObject* type = Py_TYPE(items[i]);
            if (type != last_type) {
                last_type = type;
                facts = type->tp_flags & Py_TPFLAGS_HEAPTYPE ? known_facts(dumper_, type) : nullptr;
                if (facts != nullptr && facts->shown != Shown::fields && facts->shown != Shown::fraction) {
                    facts = nullptr;
                }
                unsigned int version = 0;
                slots_valid = facts != nullptr && facts->slot_offsets_known &&
                              compat::type_version(type, version) && version == facts->slots_version;
            }
            if (facts == nullptr) continue;
            if (facts->has_dict) {
                if (PyObject* namespace_ = compat::existing_dict(items[i])) dicts[dict_count++] = namespace_;
            } else if (slots_valid) {
                for (const Py_ssize_t offset : facts->slot_offsets) {
                    PyObject* found = slot_at(items[i], offset);
                    if (found != nullptr && value_count < values.size()) values[value_count++] = found;
                }
            }
        }
        value_count = read_dicts_ahead({dicts.data(), dict_count}, values, value_count);
        read_values_ahead({values.data(), value_count});
    }

    // The keys and values of a long dict's first entries, as sequence() reads a list's items.
    void read_entries_ahead(PyObject* dict, Py_ssize_t count) noexcept {
        std::array<PyObject*, kMaxItems> keys;
        std::array<PyObject*, kMaxItems> values;
        size_t found = 0;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        while (found < static_cast<size_t>(std::min(count, kMaxItems)) && PyDict_Next(dict, &position, &key, &item)) {
            keys[found] = key;
            values[found] = item;
            ++found;
        }
        const auto read = static_cast<Py_ssize_t>(found);
        read_items_ahead(keys.data(), read);
        read_items_ahead(values.data(), read);
        if (object_level_ == 0 && !dumper_.lightweight) read_objects_ahead(values.data(), read);
    }

    void mapping(PyObject* value, int depth) {
        const Py_ssize_t size = PyDict_GET_SIZE(value);
        const Py_ssize_t written = std::min(size, item_limit());
        if (written >= kReadAheadFrom) read_entries_ahead(value, written);
        msgpack::write_map_header(out_, static_cast<size_t>(written + (size > written ? 1 : 0)));
        Py_ssize_t position = 0;
        Py_ssize_t count = 0;
        PyObject* key = nullptr;
        PyObject* element = nullptr;
        while (count < written && PyDict_Next(value, &position, &key, &element)) {
            ++count;
            // The marker's key would replace an entry of the same name.
            if (size > written && PyUnicode_CheckExact(key) && utf8_view(key) == marker_text(kMoreMarker))
                throw Unhandled{};
            write_key(key);
            PyRef held = PyRef::borrow(element);
            item(held.get(), depth);
            if (PyDict_GET_SIZE(value) != size) throw Unhandled{};  // changed meanwhile
        }
        if (count != written) throw Unhandled{};
        if (size > written) more(static_cast<size_t>(size - written));
    }

    void object(PyObject* value, const ClassFacts& facts, int depth) {
        if (object_level_ >= 1) {
            // Inside an opened object, objects are named, never opened.
            if (is_open(value)) return cycle(facts.name());
            return identity(value, facts);
        }
        if (depth >= kMaxDepth || nodes_ >= kMaxNodes) return named_only(value, facts);
        Fields fields;
        read_fields(value, facts, fields);
        if (fields.total() == 0) return default_form(value, facts);
        if (is_open(value)) return cycle(facts.name());
        const bool cut = fields.total() > fields.size();
        if (cut && fields.more_named()) throw Unhandled{};  // the marker would replace that field
        push_open(value);
        ++object_level_;
        msgpack::write_map_header(out_, fields.size() + 1 + (cut ? 1 : 0));
        out_.append(facts.type_entry());
        for (size_t i = 0; i < fields.size(); ++i) {
            write_field_name(facts, i, fields.name(i));
            item(fields.item(i), depth);
        }
        if (cut) more(fields.total() - fields.size());
        --object_level_;
        --open_count_;
    }

    // An object past the depth or value limits: named, or shown by its default form when it has
    // no field at all (which is all that is asked of its fields).
    [[gnu::noinline]] void named_only(PyObject* value, const ClassFacts& facts) {
        if (!has_fields(value, facts)) return default_form(value, facts);
        if (is_open(value)) return cycle(facts.name());
        msgpack::write_map_header(out_, 1);
        msgpack::write_fixed<kDeepMarker>(out_);
        msgpack::write_str(out_, facts.name());
    }

    // The name of an opened value's field at place `i`, from the bytes kept for that place when
    // it is the name met there last.
    void write_field_name(const ClassFacts& facts, size_t i, PyObject* name) {
        constexpr size_t kPlacesKept = 16;
        if (i < facts.field_names.size() && facts.field_names[i].name.get() == name) {
            const std::string& encoded = facts.field_names[i].encoded;
            out_.append(encoded.data(), encoded.size());
            return;
        }
        const std::string_view text = text_view(name);
        if (text == marker_text(kTypeMarker)) throw Unhandled{};
        const size_t start = out_.size();
        msgpack::write_str(out_, text);
        if (i > facts.field_names.size() || i >= kPlacesKept) return;
        std::string encoded(reinterpret_cast<const char*>(out_.data() + start), out_.size() - start);
        if (i == facts.field_names.size()) {
            if (i == 0) facts.field_names.reserve(kPlacesKept);
            facts.field_names.push_back({PyRef::borrow(name), std::move(encoded)});
        } else {
            facts.field_names[i] = {PyRef::borrow(name), std::move(encoded)};
        }
    }

    // Bytes as they are; long ones cut, with their length.
    void binary(PyObject* value) {
        const auto size = static_cast<size_t>(PyBytes_GET_SIZE(value));
        const char* data = PyBytes_AS_STRING(value);
        if (size <= kMaxBytes) {
            msgpack::write_bin(out_, data, size);
            return;
        }
        msgpack::write_map_header(out_, 3);
        msgpack::write_fixed<kTypeMarker>(out_);
        msgpack::write_fixed<"bytes">(out_);
        msgpack::write_fixed<"value">(out_);
        msgpack::write_bin(out_, data, kMaxBytes);
        msgpack::write_fixed<"length">(out_);
        msgpack::write_uint(out_, size);
    }

    // The marker that ends a cut container or object: how many items were left out.
    void more(size_t left_out) {
        msgpack::write_fixed<kMoreMarker>(out_);
        msgpack::write_uint(out_, left_out);
    }

    // {"__type__": name, "id": f"{id(value):#x}"}, written in one piece.
    void identity(PyObject* value, const ClassFacts& facts) {
        const std::string_view head = facts.identity_head();
        const auto address = reinterpret_cast<uintptr_t>(value);
        const size_t digits = address == 0 ? 1 : (static_cast<size_t>(std::bit_width(address)) + 3) / 4;
        static_assert(2 + 2 * sizeof(uintptr_t) <= 31);  // a one-byte text header
        uint8_t* place = out_.extend(head.size() + 3 + digits);
        std::memcpy(place, head.data(), head.size());
        place += head.size();
        place[0] = static_cast<uint8_t>(0xa0 | (2 + digits));
        place[1] = '0';
        place[2] = 'x';
        write_hex(place + 3, digits, address);
    }

    // The hex digits of `number` (`digits` of them, no more than it has) at `place`, a byte (two
    // digits) at a time.
    static void write_hex(void* place, size_t digits, uintptr_t number) noexcept {
        static constexpr char kDigits[] = "0123456789abcdef";
        static constexpr auto kPairs = [] {
            std::array<char, 512> pairs{};
            for (size_t byte = 0; byte < 256; ++byte) {
                pairs[2 * byte] = kDigits[byte >> 4];
                pairs[2 * byte + 1] = kDigits[byte & 0xf];
            }
            return pairs;
        }();
        char* const start = static_cast<char*>(place);
        char* digit = start + digits;
        while (number > 0xf) {
            digit -= 2;
            std::memcpy(digit, &kPairs[2 * (number & 0xff)], 2);
            number >>= 8;
        }
        if (digit != start) *--digit = kDigits[number];
    }

    // f"{id(value):#x}".
    std::string_view hex_address(PyObject* value) {
        const auto address = reinterpret_cast<uintptr_t>(value);
        const size_t digits = address == 0 ? 1 : (static_cast<size_t>(std::bit_width(address)) + 3) / 4;
        hex_[0] = '0';
        hex_[1] = 'x';
        write_hex(hex_ + 2, digits, address);
        return {hex_, 2 + digits};
    }

    // Code, classes and the like, by the interpreter's own repr.
    void repr_form(PyObject* value, const ClassFacts& facts) {
        if (!has_builtin_repr(value)) throw Unhandled{};
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"repr">(out_);
        if (object_repr(value, false) || class_repr(value)) return;
        PyRef text = check(PyObject_Repr(value));
        if (!PyUnicode_CheckExact(text.get())) throw Unhandled{};
        write_text(out_, text.get());
    }

    // An object without fields: "<module.QualName object at 0x...>", whatever its class's own
    // __repr__ would say (that is the program's code, and is never run).
    void default_form(PyObject* value, const ClassFacts& facts) {
        const size_t start = out_.size();
        msgpack::write_map_header(out_, 2);
        out_.append(facts.type_entry());
        msgpack::write_fixed<"repr">(out_);
        if (object_repr(value, true)) return;
        // object.__repr__ itself, for the odd class (a `__module__` that is not a text, say).
        PyRef text = check(PyBaseObject_Type.tp_repr(value));
        if (!PyUnicode_CheckExact(text.get()) || PyUnicode_GET_LENGTH(text.get()) > kMaxString) {
            out_.truncate(start);
            throw Unhandled{};
        }
        write_text(out_, text.get());
    }

    // How the interpreter's own texts name a class defined in Python ("module.QualName"): its
    // `__module__` and qualified name, both exact texts, the module other than builtins.
    struct PythonClassName {
        PyObject* module;
        PyObject* qualname;
        std::string_view module_text;
        std::string_view qualname_text;
    };
    static std::optional<PythonClassName> python_class_name(PyTypeObject* type) {
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_dict == nullptr) return std::nullopt;
        PyObject* module = PyDict_GetItemWithError(type->tp_dict, names.dunder_module);
        PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
        if (module == nullptr || !PyUnicode_CheckExact(module) || !is_exact_str(qualname)) {
            PyErr_Clear();
            return std::nullopt;
        }
        const std::string_view module_text = utf8_view(module);
        if (module_text == "builtins") return std::nullopt;
        return PythonClassName{module, qualname, module_text, utf8_view(qualname)};
    }

    // type.__repr__ of a class defined in Python, "<class 'module.QualName'>", written without
    // making the text; false for anything else (a metaclass's own repr, a class in builtins...).
    bool class_repr(PyObject* value) {
        if (!PyType_Check(value) || Py_TYPE(value)->tp_repr != PyType_Type.tp_repr) return false;
        const std::optional<PythonClassName> name = python_class_name(reinterpret_cast<PyTypeObject*>(value));
        if (!name) return false;
        const auto& [module, qualname, module_text, qualname_text] = *name;
        constexpr std::string_view kBefore = "<class '";
        constexpr std::string_view kAfter = "'>";
        const size_t size = kBefore.size() + module_text.size() + 1 + qualname_text.size() + kAfter.size();
        const auto characters = PyUnicode_GET_LENGTH(module) + PyUnicode_GET_LENGTH(qualname) +
                                static_cast<Py_ssize_t>(kBefore.size() + 1 + kAfter.size());
        if (characters > kMaxString) return false;  // cut as a text
        msgpack::write_str_header(out_, size);
        out_.append(kBefore);
        out_.append(module_text);
        out_.push('.');
        out_.append(qualname_text);
        out_.append(kAfter);
        return true;
    }

    // object.__repr__ of an instance of a class defined in Python, "<module.QualName object at
    // 0x...>", written without making the text; false for anything else.
    // `any_repr`: whatever the class's own repr is. `method`: the qualified name of a function
    // (an exact text) bound to `value`, for "<bound method QualName of <module.QualName object at
    // 0x...>>" instead.
    bool object_repr(PyObject* value, bool any_repr, PyObject* method = nullptr) {
        PyTypeObject* type = Py_TYPE(value);
        if (!any_repr && type->tp_repr != PyBaseObject_Type.tp_repr) return false;
        const std::optional<PythonClassName> name = python_class_name(type);
        if (!name) return false;
        const auto& [module, qualname, module_text, qualname_text] = *name;
        const std::string_view address = hex_address(value);
        constexpr std::string_view kObjectAt = " object at ";
        constexpr std::string_view kBoundMethod = "<bound method ";
        constexpr std::string_view kOf = " of ";
        const std::string_view method_text = method != nullptr ? utf8_view(method) : std::string_view();
        const size_t wrapping =
            method != nullptr ? kBoundMethod.size() + method_text.size() + kOf.size() + 1 : 0;
        const size_t size = 1 + module_text.size() + 1 + qualname_text.size() + kObjectAt.size() +
                            address.size() + 1 + wrapping;
        // The converter cuts a repr longer than kMaxString characters.
        const Py_ssize_t method_characters = method != nullptr ? PyUnicode_GET_LENGTH(method) : 0;
        const auto characters =
            PyUnicode_GET_LENGTH(module) + PyUnicode_GET_LENGTH(qualname) + method_characters +
            static_cast<Py_ssize_t>(size - module_text.size() - qualname_text.size() - method_text.size());
        if (characters > kMaxString) {
            if (method != nullptr) return false;  // cut as a text
            throw Unhandled{};
        }
        msgpack::write_str_header(out_, size);
        if (method != nullptr) {
            out_.append(kBoundMethod);
            out_.append(method_text);
            out_.append(kOf);
        }
        out_.push('<');
        out_.append(module_text);
        out_.push('.');
        out_.append(qualname_text);
        out_.append(kObjectAt);
        out_.append(address);
        out_.push('>');
        if (method != nullptr) out_.push('>');
        return true;
    }

    ByteBuffer& out_;
    Dumper& dumper_;
    Py_ssize_t nodes_ = 0;
    int object_level_ = 0;
    // The containers and objects being written, outermost first: containers end at the depth
    // limit, and objects are opened only outside other objects.
    std::array<PyObject*, kMaxDepth + 2> open_{};
    size_t open_count_ = 0;
    char hex_[2 + 2 * sizeof(uintptr_t)];
};

// ---------------------------------------------------------------------------------------------
// The callable

bool is_interrupt() {
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

// Appends the value to `out`: natively when this path writes it, else the converter's bytes.
bool dump_into(Dumper& dumper, PyObject* value, ByteBuffer& out) {
    const size_t start = out.size();
    try {
        // The common return value: None, a number, a text (an int beyond 64 bits takes the long way).
        if (Py_TYPE(value) != &PyLong_Type && write_leaf(out, value)) return true;
        Converter(out, dumper).dump(value);
        return true;
    } catch (const Unhandled&) {
    } catch (const PythonError&) {
        if (is_interrupt()) return false;  // the program's own Ctrl-C or exit goes on
        PyErr_Clear();
    }
    out.truncate(start);
    PyRef bytes = PyRef::steal(PyObject_CallOneArg(dumper.fallback, value));
    if (!bytes) return false;
    if (!PyBytes_Check(bytes.get())) {
        PyErr_Format(PyExc_TypeError, "the serialiser's fallback returned %.200s, not bytes",
                     Py_TYPE(bytes.get())->tp_name);
        return false;
    }
    out.append(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

// Appends the mapping of a frame's variables (dumper.hpp), natively when this path writes it all,
// else the converter's bytes for the dict of the same entries.
bool dump_variables_into(Dumper& dumper, std::span<PyObject* const> names, std::span<PyObject* const> values,
                         ByteBuffer& out) {
    const size_t start = out.size();
    try {
        Converter(out, dumper).dump_variables(names, values);
        return true;
    } catch (const Unhandled&) {
    } catch (const PythonError&) {
        if (is_interrupt()) return false;
        PyErr_Clear();
    }
    out.truncate(start);
    PyRef mapping = PyRef::steal(PyDict_New());
    if (!mapping) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        if (PyDict_SetItem(mapping.get(), names[i], values[i]) < 0) return false;
    }
    return dump_into(dumper, mapping.get(), out);
}

// A buffer kept beyond this is given back after the call that grew it.
constexpr size_t kScratchKept = size_t{256} << 10;
// What the scratch buffer holds from the start, written once so that its pages are the process's
// already: the largest values of a run (a long container's first hundred items, the 500 values
// of a large namespace) make records of 15 to 25 KB, and the first of them, written late in a long
// run, would otherwise grow the buffer by doubling, each step copied into memory never touched
// before, every page of it a fault of its own while the event waits.
constexpr size_t kScratchFirst = size_t{32} << 10;

// A call from Python (the extension writes through dump_into into its own buffers). The value is
// written into the dumper's scratch buffer, then copied into the bytes returned: a large value is
// written into memory the calls before used, rather than into a buffer grown from empty by
// doubling at every call. A call made while another is writing (from the converter's Python code,
// or a thread it let run) has a buffer of its own.
PyObject* dump(Dumper& dumper, PyObject* value) {
    const auto bytes_of = [](const ByteBuffer& out) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                         static_cast<Py_ssize_t>(out.size()));
    };
    if (dumper.scratch_taken) {
        ByteBuffer out;
        if (!dump_into(dumper, value, out)) return nullptr;
        return bytes_of(out);
    }
    struct Taken {
        Dumper& dumper;
        explicit Taken(Dumper& taker) : dumper(taker) { dumper.scratch_taken = true; }
        ~Taken() {
            dumper.scratch_taken = false;
            if (dumper.scratch->capacity() > kScratchKept) *dumper.scratch = ByteBuffer();
        }
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
    } taken(dumper);
    ByteBuffer& out = *dumper.scratch;
    out.clear();
    if (!dump_into(dumper, value, out)) return nullptr;
    return bytes_of(out);
}

// The extension's entries (dumper.hpp) run `write` with no C++ exception escaping: each failure is
// a pending Python error and false.
template <typename Write>
bool at_api_boundary(Write&& write) {
    try {
        return write();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    } catch (...) {
        rethrow_if_forced_unwind();
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in the serialiser");
        return false;
    }
}

bool api_dump_into(PyObject* dumper, PyObject* value, ByteBuffer& out) {
    return at_api_boundary([&] { return dump_into(*reinterpret_cast<Dumper*>(dumper), value, out); });
}

bool api_dump_variables_into(PyObject* dumper, PyObject* const* names, PyObject* const* values, size_t count,
                             ByteBuffer& out) {
    return at_api_boundary([&] {
        return dump_variables_into(*reinterpret_cast<Dumper*>(dumper), {names, count}, {values, count}, out);
    });
}

DumperApi api;

PyObject* dumper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    if (count != 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_Format(PyExc_TypeError, "a dumper takes exactly one positional argument (%zd given)", count);
        return nullptr;
    }
    try {
        return dump(*reinterpret_cast<Dumper*>(self), args[0]);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        rethrow_if_forced_unwind();
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in the serialiser");
        return nullptr;
    }
}

PyObject* dumper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fallback",        "facts",           "lightweight",  "leaf",
                                     "special_bases",   "opaque_bases",    "dataclass_field", "decimal_context",
                                     nullptr};
    PyObject* fallback = nullptr;
    PyObject* facts = nullptr;
    PyObject* leaf = nullptr;
    PyObject* special_bases = nullptr;
    PyObject* opaque_bases = nullptr;
    PyObject* dataclass_field = nullptr;
    PyObject* decimal_context = nullptr;
    int lightweight = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pOOOOO:Dumper", const_cast<char**>(keywords), &fallback,
                                     &facts, &lightweight, &leaf, &special_bases, &opaque_bases,
                                     &dataclass_field, &decimal_context)) {
        return nullptr;
    }
    if (dataclass_field == Py_None) dataclass_field = nullptr;
    if (decimal_context == Py_None) decimal_context = nullptr;
    if (decimal_context != nullptr && !PyContextVar_CheckExact(decimal_context)) {
        PyErr_SetString(PyExc_TypeError, "decimal_context must be a context variable");
        return nullptr;
    }
    if (leaf == Py_None) leaf = nullptr;
    if (special_bases == Py_None) special_bases = nullptr;
    if (opaque_bases == Py_None) opaque_bases = nullptr;
    if ((special_bases != nullptr && !PyTuple_CheckExact(special_bases)) ||
        (opaque_bases != nullptr && !PyTuple_CheckExact(opaque_bases))) {
        PyErr_SetString(PyExc_TypeError, "special_bases and opaque_bases must be tuples of classes");
        return nullptr;
    }
    if (!PyCallable_Check(fallback) || !PyCallable_Check(facts) ||
        (leaf != nullptr && !PyCallable_Check(leaf))) {
        PyErr_SetString(PyExc_TypeError, "fallback, facts and leaf must be callable");
        return nullptr;
    }
    std::unique_ptr<FactsCache> cache;
    std::unique_ptr<ByteBuffer> scratch;
    std::unique_ptr<BaseKinds> base_kinds;
    try {
        cache = std::make_unique<FactsCache>();
        scratch = std::make_unique<ByteBuffer>(kScratchFirst);
        std::memset(scratch->room(kScratchFirst), 0, kScratchFirst);
        if (special_bases != nullptr && opaque_bases != nullptr) {
            base_kinds = std::make_unique<BaseKinds>(special_bases, opaque_bases);
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    auto* self = reinterpret_cast<Dumper*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->vectorcall = dumper_vectorcall;
    self->fallback = Py_NewRef(fallback);
    self->facts = Py_NewRef(facts);
    self->leaf = Py_XNewRef(leaf);
    self->special_bases = Py_XNewRef(special_bases);
    self->opaque_bases = Py_XNewRef(opaque_bases);
    self->dataclass_field = Py_XNewRef(dataclass_field);
    self->decimal_context = Py_XNewRef(decimal_context);
    self->lightweight = lightweight != 0;
    self->cache = cache.release();
    self->scratch = scratch.release();
    self->base_kinds = base_kinds.release();
    self->scratch_taken = false;
    self->recent.fill(nullptr);
    return reinterpret_cast<PyObject*>(self);
}

int dumper_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* dumper = reinterpret_cast<Dumper*>(self);
    Py_VISIT(dumper->fallback);
    Py_VISIT(dumper->facts);
    Py_VISIT(dumper->leaf);
    Py_VISIT(dumper->special_bases);
    Py_VISIT(dumper->opaque_bases);
    Py_VISIT(dumper->dataclass_field);
    Py_VISIT(dumper->decimal_context);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int dumper_clear(PyObject* self) {
    auto* dumper = reinterpret_cast<Dumper*>(self);
    Py_CLEAR(dumper->fallback);
    Py_CLEAR(dumper->facts);
    Py_CLEAR(dumper->leaf);
    Py_CLEAR(dumper->special_bases);
    Py_CLEAR(dumper->opaque_bases);
    Py_CLEAR(dumper->dataclass_field);
    Py_CLEAR(dumper->decimal_context);
    return 0;
}

void dumper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* dumper = reinterpret_cast<Dumper*>(self);
    dumper_clear(self);
    delete dumper->cache;
    delete dumper->scratch;
    delete dumper->base_kinds;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* dumper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

// Learns how values of a class are shown now, rather than at its first value.
PyObject* dumper_settle(PyObject* self, PyObject* cls) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "settle() takes a class");
        return nullptr;
    }
    const bool settled = at_api_boundary([&] {
        try {
            class_facts(*reinterpret_cast<Dumper*>(self), reinterpret_cast<PyTypeObject*>(cls));
        } catch (const Unhandled&) {
        } catch (const PythonError&) {
            return false;
        }
        return true;
    });
    return settled ? Py_NewRef(Py_None) : nullptr;
}

PyMethodDef dumper_methods[] = {
    {"settle", dumper_settle, METH_O,
     "settle($self, cls, /)\n--\n\nLearn how values of the class are shown now, rather than at its first "
     "value."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef dumper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Dumper, vectorcall), READONLY, nullptr},
    {"lightweight", T_BOOL, offsetof(Dumper, lightweight), READONLY, "objects are named, never opened"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot dumper_slots[] = {
    {Py_tp_doc, const_cast<char*>("Dumper(fallback, facts, lightweight=False, leaf=None, special_bases=None, "
                                  "opaque_bases=None, dataclass_field=None, decimal_context=None)\n--\n\n"
                                  "Serialise one value to MessagePack: the common values directly, any other "
                                  "through `fallback`.")},
    {Py_tp_new, reinterpret_cast<void*>(dumper_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dumper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dumper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dumper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(dumper_call)},
    {Py_tp_members, dumper_members},
    {Py_tp_methods, dumper_methods},
    {0, nullptr},
};

PyType_Spec dumper_spec = {
    "quor._serialize.Dumper",
    sizeof(Dumper),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    dumper_slots,
};

PyObject* module_instance_dict(PyObject*, PyObject* value) {
    PyObject* namespace_ = instance_dict(value);
    return Py_NewRef(namespace_ != nullptr ? namespace_ : Py_None);
}

PyMethodDef module_methods[] = {
    {"instance_dict", module_instance_dict, METH_O,
     "instance_dict($module, value, /)\n--\n\n"
     "The value's own __dict__ (through its dict pointer, never a __dict__ attribute), or None;\n"
     "None too for a __dict__ replaced by an instance of a dict subclass."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quor._serialize",
    "The host serialiser's fast path for common values (see quor.serialize).",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quor

PyMODINIT_FUNC PyInit__serialize() {
    using namespace quor;
    names.dunder_module = PyUnicode_InternFromString("__module__");
    names.dunder_repr = PyUnicode_InternFromString("__repr__");
    names.dunder_slots = PyUnicode_InternFromString("__slots__");
    names.dunder_name = PyUnicode_InternFromString("__name__");
    names.fields = PyUnicode_InternFromString("_fields");
    names.field_type = PyUnicode_InternFromString("_field_type");
    names.dunder_dataclass_fields = PyUnicode_InternFromString("__dataclass_fields__");
    names.as_tuple = PyUnicode_InternFromString("as_tuple");
    if (names.dunder_module == nullptr || names.dunder_repr == nullptr || names.dunder_slots == nullptr ||
        names.dunder_dataclass_fields == nullptr || names.dunder_name == nullptr || names.fields == nullptr ||
        names.field_type == nullptr || names.as_tuple == nullptr) {
        return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyRef type = PyRef::steal(PyType_FromSpec(&dumper_spec));
    if (!type || PyModule_AddObjectRef(module.get(), "Dumper", type.get()) < 0) return nullptr;
    // The type lives as long as the module, which is never unloaded.
    api.dumper_type = reinterpret_cast<PyTypeObject*>(type.get());
    api.dump_into = api_dump_into;
    api.dump_variables_into = api_dump_variables_into;
    const bool limits_added =
        PyModule_AddIntConstant(module.get(), "MAX_STRING", kMaxString) == 0 &&
        PyModule_AddIntConstant(module.get(), "MAX_BYTES", static_cast<long>(kMaxBytes)) == 0 &&
        PyModule_AddIntConstant(module.get(), "MAX_ITEMS", kMaxItems) == 0 &&
        PyModule_AddIntConstant(module.get(), "MAX_INNER_ITEMS", kMaxInnerItems) == 0 &&
        PyModule_AddIntConstant(module.get(), "MAX_DEPTH", kMaxDepth) == 0 &&
        PyModule_AddIntConstant(module.get(), "MAX_NODES", kMaxNodes) == 0;
    if (!limits_added) return nullptr;
    PyRef markers = PyRef::steal(PyTuple_New(4));
    if (!markers) return nullptr;
    const std::string_view marker_texts[] = {marker_text(kTypeMarker), marker_text(kMoreMarker),
                                             marker_text(kCycleMarker), marker_text(kDeepMarker)};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* text = PyUnicode_FromStringAndSize(marker_texts[i].data(),
                                                     static_cast<Py_ssize_t>(marker_texts[i].size()));
        if (text == nullptr) return nullptr;
        PyTuple_SET_ITEM(markers.get(), i, text);
    }
    if (PyModule_AddObjectRef(module.get(), "MARKERS", markers.get()) < 0) return nullptr;
    PyRef capsule = PyRef::steal(PyCapsule_New(&api, kDumperCapsule, nullptr));
    if (!capsule || PyModule_AddObjectRef(module.get(), "_C_API", capsule.get()) < 0) return nullptr;
    return module.release();
}
