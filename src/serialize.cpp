// quor._serialize: the host serialiser's fast path.
//
// quor.serialize turns every recorded argument, return value and locals mapping into MessagePack.
// Its Python converter defines what every value becomes; this module writes the values a trace is
// mostly made of straight to MessagePack, byte for byte as the converter would:
//
//   * a plain leaf: None, a bool, a float, an int in MessagePack's range, a str of at most
//     1,000 characters;
//   * a list or dict of plain leaves, at most 100 items and 1,000 bytes packed;
//   * a function's usual locals (not in lightweight mode): a dict of at most 100 str names bound
//     to leaves of any size within those bounds or to objects opened up by their fields;
//   * such an object on its own (not in lightweight mode), as a return value.
//
// An object is opened up when the converter has settled its class (see `_object_facts` in
// quor/serialize.py): its fields (a dataclass's fields, or its `__dict__`, or its slots) are
// leaves, or objects of settled classes, which are named by type and identity.
//
// Anything else, or anything unusual on the way, goes to the converter (the `fallback` callable),
// which then does the whole value again. The fast path runs no user code except reading a
// dataclass field, which the converter would read as well.
#include "pyref.hpp"
// (Python.h first)
#include <structmember.h>

#include "msgpack.hpp"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor {
namespace {

constexpr Py_ssize_t kMaxString = 1000;  // characters of a text kept whole
constexpr Py_ssize_t kMaxItems = 100;    // items of a container, fields of an object
constexpr size_t kMaxPlainBytes = 1000;  // packed size of a plain container

// The value is not one this path writes: the converter takes it.
struct Unhandled {};

// What the fast path knows about one class, as the converter settled it.
struct ClassFacts {
    PyRef class_ref;  // weak reference: the entry is only used while the class is alive
    bool opened = false;  // values are opened up by their fields (the rest is set only then)
    std::string name;
    std::optional<std::vector<PyRef>> fields;  // a dataclass's field names
    std::vector<PyRef> slots;
    bool has_dict = false;
};

using FactsCache = std::unordered_map<PyTypeObject*, std::shared_ptr<const ClassFacts>>;

struct Dumper {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* fallback;  // the converter: value -> bytes
    PyObject* facts;     // class -> (name, fields, slots, has_dict), False, or None (not settled yet)
    bool lightweight;
    FactsCache* cache;
};

struct Names {
    PyObject* dunder_dict;
};
Names names;

// ---------------------------------------------------------------------------------------------
// Leaves

void write_text(ByteBuffer& out, PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) > kMaxString) throw Unhandled{};
    // A text that is not valid UTF-8 (lone surrogates) is escaped by the converter's packer.
    msgpack::write_str(out, utf8_view(text));
}

void write_integer(ByteBuffer& out, PyObject* number) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        msgpack::write_int(out, value);
        return;
    }
    if (overflow < 0) throw Unhandled{};
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(number);
    if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // beyond 64 bits: the converter writes it as text
        throw Unhandled{};
    }
    msgpack::write_uint(out, unsigned_value);
}

// Writes a plain leaf; false for a value of any other kind.
bool write_leaf(ByteBuffer& out, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        write_text(out, value);
    } else if (type == &PyLong_Type) {
        write_integer(out, value);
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
// Class facts

bool is_exact_str(PyObject* object) {
    return object != nullptr && PyUnicode_CheckExact(object);
}

std::vector<PyRef> names_of(PyObject* tuple) {
    if (!PyTuple_CheckExact(tuple)) throw Unhandled{};
    std::vector<PyRef> result;
    result.reserve(static_cast<size_t>(PyTuple_GET_SIZE(tuple)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* name = PyTuple_GET_ITEM(tuple, i);
        if (!is_exact_str(name)) throw Unhandled{};
        result.push_back(PyRef::borrow(name));
    }
    return result;
}

// The facts of an answer from `facts`: a tuple (name, fields or None, slots, has_dict) for a
// class whose values are opened up, False for a class whose values never are.
std::shared_ptr<ClassFacts> facts_from_answer(PyObject* answer) {
    auto facts = std::make_shared<ClassFacts>();
    if (answer == Py_False) return facts;
    if (!PyTuple_CheckExact(answer) || PyTuple_GET_SIZE(answer) != 4) throw Unhandled{};
    PyObject* name = PyTuple_GET_ITEM(answer, 0);
    PyObject* fields = PyTuple_GET_ITEM(answer, 1);
    if (!is_exact_str(name)) throw Unhandled{};
    try {
        facts->name = std::string(utf8_view(name));
        if (fields != Py_None) facts->fields = names_of(fields);
        facts->slots = names_of(PyTuple_GET_ITEM(answer, 2));
    } catch (const Unhandled&) {
        return std::make_shared<ClassFacts>();  // names the fast path cannot write as they are
    } catch (const PythonError&) {
        PyErr_Clear();
        return std::make_shared<ClassFacts>();
    }
    facts->has_dict = PyTuple_GET_ITEM(answer, 3) == Py_True;
    facts->opened = true;
    return facts;
}

// The facts of `type`, asked once per class; Unhandled while the converter has not settled it.
std::shared_ptr<const ClassFacts> class_facts(Dumper& dumper, PyTypeObject* type) {
    FactsCache& cache = *dumper.cache;
    if (auto found = cache.find(type); found != cache.end()) {
        // A freed class's address may be reused by a new class: its dead reference tells.
        if (PyWeakref_GET_OBJECT(found->second->class_ref.get()) == reinterpret_cast<PyObject*>(type)) {
            return found->second;
        }
    }
    PyRef answer = check(PyObject_CallOneArg(dumper.facts, reinterpret_cast<PyObject*>(type)));
    if (answer.get() == Py_None) throw Unhandled{};
    std::shared_ptr<ClassFacts> facts = facts_from_answer(answer.get());
    facts->class_ref = check(PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr));
    if (cache.size() >= 4096) {
        std::erase_if(cache, [](const auto& entry) { return PyWeakref_GET_OBJECT(entry.second->class_ref.get()) == Py_None; });
    }
    cache[type] = facts;  // the call above may have run other threads: never hold an iterator across it
    return facts;
}

// ---------------------------------------------------------------------------------------------
// Objects

void write_identity(ByteBuffer& out, const ClassFacts& facts, PyObject* value) {
    char id[2 + 2 * sizeof(uintptr_t) + 1];
    const int length = std::snprintf(id, sizeof id, "%#" PRIxPTR, reinterpret_cast<uintptr_t>(value));
    msgpack::write_map_header(out, 2);
    msgpack::write_fixed<"__type__">(out);
    msgpack::write_str(out, facts.name);
    msgpack::write_fixed<"id">(out);
    msgpack::write_str(out, std::string_view(id, static_cast<size_t>(length)));
}

// An object's fields, read as the converter reads them.
struct Fields {
    PyRef names[kMaxItems];
    PyRef items[kMaxItems];
    Py_ssize_t count = 0;

    void add(PyObject* name, PyRef item) {
        if (count == kMaxItems) throw Unhandled{};  // the converter cuts the rest
        names[count] = PyRef::borrow(name);
        items[count] = std::move(item);
        ++count;
    }
};

// The attribute, or nothing when it is missing.
PyRef read_attribute(PyObject* value, PyObject* name) {
    PyObject* item = PyObject_GenericGetAttr(value, name);
    if (item == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
    }
    return PyRef::steal(item);
}

void read_fields(PyObject* value, const ClassFacts& facts, Fields& fields) {
    if (facts.fields) {
        for (const PyRef& name : *facts.fields) {
            if (PyRef item = read_attribute(value, name.get())) fields.add(name.get(), std::move(item));
        }
        return;
    }
    if (facts.has_dict) {
        PyRef namespace_ = read_attribute(value, names.dunder_dict);
        if (namespace_ && PyDict_CheckExact(namespace_.get())) {
            Py_ssize_t position = 0;
            PyObject* name = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(namespace_.get(), &position, &name, &item)) {
                if (!is_exact_str(name)) throw Unhandled{};
                fields.add(name, PyRef::borrow(item));
            }
        }
    }
    if (!facts.slots.empty()) {
        if (fields.count != 0) throw Unhandled{};  // a slot shadowed by a `__dict__` entry, say
        for (const PyRef& name : facts.slots) {
            if (PyRef item = read_attribute(value, name.get())) fields.add(name.get(), std::move(item));
        }
    }
}

// An object opened up by its fields, inside which objects are named by type and identity.
void write_object(ByteBuffer& out, Dumper& dumper, PyObject* value, const ClassFacts& facts) {
    Fields fields;
    read_fields(value, facts, fields);
    if (fields.count == 0) throw Unhandled{};  // shown by its repr
    msgpack::write_map_header(out, static_cast<size_t>(fields.count) + 1);
    msgpack::write_fixed<"__type__">(out);
    msgpack::write_str(out, facts.name);
    for (Py_ssize_t i = 0; i < fields.count; ++i) {
        const std::string_view name = utf8_view(fields.names[i].get());
        if (name == "__type__") throw Unhandled{};
        msgpack::write_str(out, name);
        PyObject* item = fields.items[i].get();
        if (write_leaf(out, item)) continue;
        std::shared_ptr<const ClassFacts> inner = class_facts(dumper, Py_TYPE(item));
        if (!inner->opened) throw Unhandled{};
        if (item == value) {
            msgpack::write_map_header(out, 1);
            msgpack::write_fixed<"__cycle__">(out);
            msgpack::write_str(out, inner->name);
        } else {
            write_identity(out, *inner, item);
        }
    }
}

void write_opened_object(ByteBuffer& out, Dumper& dumper, PyObject* value) {
    std::shared_ptr<const ClassFacts> facts = class_facts(dumper, Py_TYPE(value));
    if (!facts->opened) throw Unhandled{};
    write_object(out, dumper, value, *facts);
}

// ---------------------------------------------------------------------------------------------
// Containers

// A list of plain leaves, packed within the size limit.
void write_plain_list(ByteBuffer& out, PyObject* list) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    if (size > kMaxItems) throw Unhandled{};
    msgpack::write_array_header(out, static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!write_leaf(out, PyList_GET_ITEM(list, i))) throw Unhandled{};
    }
    if (out.size() > kMaxPlainBytes) throw Unhandled{};
}

// A dict of plain leaves keyed by plain leaves, packed within the size limit; or, outside
// lightweight mode, a dict of str names bound to leaves and opened objects, of any size.
void write_dict(ByteBuffer& out, Dumper& dumper, PyObject* dict) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size > kMaxItems) throw Unhandled{};
    msgpack::write_map_header(out, static_cast<size_t>(size));
    bool names_only = true;
    bool has_object = false;
    Py_ssize_t position = 0;
    Py_ssize_t count = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict, &position, &key, &item)) {
        ++count;
        if (!write_leaf(out, key)) throw Unhandled{};
        names_only = names_only && PyUnicode_CheckExact(key);
        if (write_leaf(out, item)) continue;
        if (dumper.lightweight || !names_only) throw Unhandled{};
        has_object = true;
        // Asking about a new class runs Python code, and so maybe other threads: the entry is
        // held, and a mapping changed meanwhile goes to the converter.
        PyRef held = PyRef::borrow(item);
        write_opened_object(out, dumper, held.get());
        if (PyDict_GET_SIZE(dict) != size) throw Unhandled{};
    }
    if (count != size || (has_object && !names_only)) throw Unhandled{};
    // Only a mapping of names is written whole beyond the size limit.
    if (out.size() > kMaxPlainBytes && (dumper.lightweight || !names_only)) throw Unhandled{};
}

void write_value(ByteBuffer& out, Dumper& dumper, PyObject* value) {
    if (write_leaf(out, value)) return;
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyDict_Type) {
        PyRef held = PyRef::borrow(value);
        write_dict(out, dumper, value);
    } else if (type == &PyList_Type) {
        write_plain_list(out, value);
    } else if (!dumper.lightweight) {
        write_opened_object(out, dumper, value);
    } else {
        throw Unhandled{};
    }
}

// ---------------------------------------------------------------------------------------------
// The callable

bool is_interrupt() {
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

// One buffer per thread, reused; a call made while it is in use (from code run by a descriptor)
// takes a buffer of its own.
struct ThreadBuffer {
    ByteBuffer buffer;
    bool busy = false;
};

PyObject* dump(Dumper& dumper, PyObject* value) {
    thread_local ThreadBuffer shared;
    ByteBuffer own;
    const bool use_shared = !shared.busy;
    ByteBuffer& out = use_shared ? shared.buffer : own;
    out.clear();
    if (use_shared) shared.busy = true;
    struct Release {
        ThreadBuffer& shared;
        bool used;
        ~Release() {
            if (used) shared.busy = false;
        }
    } release{shared, use_shared};
    try {
        write_value(out, dumper, value);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                         static_cast<Py_ssize_t>(out.size()));
    } catch (const Unhandled&) {
    } catch (const PythonError&) {
        if (is_interrupt()) return nullptr;  // the program's own Ctrl-C or exit goes on
        PyErr_Clear();
    }
    return PyObject_CallOneArg(dumper.fallback, value);
}

PyObject* dumper_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    if (count != 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_Format(PyExc_TypeError, "a dumper takes exactly one positional argument (%zd given)", count);
        return nullptr;
    }
    try {
        return dump(*reinterpret_cast<Dumper*>(self), args[0]);
    }
    QUOR_RETHROW_FORCED_UNWIND
    catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in the serialiser");
        return nullptr;
    }
}

PyObject* dumper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fallback", "facts", "lightweight", nullptr};
    PyObject* fallback = nullptr;
    PyObject* facts = nullptr;
    int lightweight = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:Dumper", const_cast<char**>(keywords), &fallback, &facts,
                                     &lightweight)) {
        return nullptr;
    }
    if (!PyCallable_Check(fallback) || !PyCallable_Check(facts)) {
        PyErr_SetString(PyExc_TypeError, "fallback and facts must be callable");
        return nullptr;
    }
    auto* cache = new (std::nothrow) FactsCache();
    if (cache == nullptr) return PyErr_NoMemory();
    auto* self = reinterpret_cast<Dumper*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        delete cache;
        return nullptr;
    }
    self->vectorcall = dumper_vectorcall;
    self->fallback = Py_NewRef(fallback);
    self->facts = Py_NewRef(facts);
    self->lightweight = lightweight != 0;
    self->cache = cache;
    return reinterpret_cast<PyObject*>(self);
}

int dumper_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* dumper = reinterpret_cast<Dumper*>(self);
    Py_VISIT(dumper->fallback);
    Py_VISIT(dumper->facts);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int dumper_clear(PyObject* self) {
    auto* dumper = reinterpret_cast<Dumper*>(self);
    Py_CLEAR(dumper->fallback);
    Py_CLEAR(dumper->facts);
    return 0;
}

void dumper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* dumper = reinterpret_cast<Dumper*>(self);
    dumper_clear(self);
    delete dumper->cache;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* dumper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

PyMemberDef dumper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Dumper, vectorcall), READONLY, nullptr},
    {"lightweight", T_BOOL, offsetof(Dumper, lightweight), READONLY, "objects are named, never opened"},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot dumper_slots[] = {
    {Py_tp_doc, const_cast<char*>("Dumper(fallback, facts, lightweight=False)\n--\n\n"
                                  "Serialise one value to MessagePack: the common values directly, any other "
                                  "through `fallback`.")},
    {Py_tp_new, reinterpret_cast<void*>(dumper_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dumper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dumper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dumper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(dumper_call)},
    {Py_tp_members, dumper_members},
    {0, nullptr},
};

PyType_Spec dumper_spec = {
    "quor._serialize.Dumper",
    sizeof(Dumper),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    dumper_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quor._serialize",
    "The host serialiser's fast path for common values (see quor.serialize).",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quor

PyMODINIT_FUNC PyInit__serialize() {
    using namespace quor;
    names.dunder_dict = PyUnicode_InternFromString("__dict__");
    if (names.dunder_dict == nullptr) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyRef type = PyRef::steal(PyType_FromSpec(&dumper_spec));
    if (!type || PyModule_AddObjectRef(module.get(), "Dumper", type.get()) < 0) return nullptr;
    return module.release();
}
