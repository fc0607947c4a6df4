// Prints the bytes the MessagePack writers produce for each boundary case, one "name hex" line
// per case, so the Python side can compare them byte for byte and decode them.
#include "msgpack.hpp"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using namespace quor;

namespace {

// The name goes out unescaped and a space ends it, so case names must not contain spaces. An empty
// buffer prints the name, the space and no digits.
void emit(const char* name, const ByteBuffer& out) {
    std::printf("%s ", name);
    for (size_t i = 0; i < out.size(); ++i) std::printf("%02x", out.data()[i]);
    std::printf("\n");
}

// Each case gets a fresh buffer, so its line holds only the bytes its own callback appended.
template <typename Write>
void emit_case(const std::string& name, Write&& write) {
    ByteBuffer out;
    write(out);
    emit(name.c_str(), out);
}

}  // namespace

int main() {
    // The sizes sit on both sides of the points where MessagePack changes header form: 31/32,
    // 255/256 and 65535/65536 for strings, 15/16 and 65535/65536 for maps and arrays.
    for (size_t n : {0, 1, 15, 16, 31, 32, 255, 256, 65535, 65536}) {
        emit_case("str_" + std::to_string(n),
                  [&](ByteBuffer& out) { msgpack::write_str(out, std::string(n, 'x')); });
        // Only the header is written, here and for arrays; for n above 0 the announced elements
        // don't follow, so the bytes are not a complete value.
        emit_case("map_header_" + std::to_string(n),
                  [&](ByteBuffer& out) { msgpack::write_map_header(out, n); });
        emit_case("array_header_" + std::to_string(n),
                  [&](ByteBuffer& out) { msgpack::write_array_header(out, n); });
    }
    // Two characters in five bytes (two, then three): a str header counts bytes, so the length
    // must be 5, not 2.
    emit_case("str_utf8", [](ByteBuffer& out) { msgpack::write_str(out, "\xc3\xa9\xe2\x82\xac"); });

    // An empty string and an absent value are separate inputs to the pair writer.
    emit_case("str_pair_empty", [](ByteBuffer& out) { write_str_pair(out, "k", ""); });
    emit_case("str_pair_absent", [](ByteBuffer& out) { write_str_pair(out, "k", std::nullopt); });
    emit_case("str_pair_key_31", [](ByteBuffer& out) { write_str_pair(out, std::string(31, 'k'), "v"); });
    emit_case("str_pair_key_32", [](ByteBuffer& out) { write_str_pair(out, std::string(32, 'k'), "v"); });

    // Last value of one unsigned width, then the first of the next: 127 fits in the single-byte
    // form, 128 needs a uint 8, 256 a uint 16.
    const uint64_t uints[] = {
        0,     127,   128,           255,           256,
        65535, 65536, 4294967295ULL, 4294967296ULL, std::numeric_limits<uint64_t>::max()};
    for (uint64_t v : uints) {
        emit_case("int_pair_" + std::to_string(v), [&](ByteBuffer& out) { write_int_pair(out, "n", v); });
    }
    emit_case("int_pair_absent", [](ByteBuffer& out) { write_int_pair(out, "n", std::nullopt); });

    // Both values are exact in binary, so the expected bytes involve no rounding.
    emit_case("f64_pair_0.5", [](ByteBuffer& out) { write_f64_pair(out, 0.5); });
    emit_case("f64_pair_3.25", [](ByteBuffer& out) { write_f64_pair(out, 3.25); });

    // The same for negatives: -32 is the last single-byte value, -33 needs an int 8, -129 an int
    // 16.
    const int64_t ints[] = {5,
                            -1,
                            -32,
                            -33,
                            -128,
                            -129,
                            -32768,
                            -32769,
                            -2147483648LL,
                            -2147483649LL,
                            std::numeric_limits<int64_t>::min()};
    for (int64_t v : ints) {
        emit_case("value_int_" + std::to_string(v), [&](ByteBuffer& out) { msgpack::write_int(out, v); });
    }
    emit_case("value_nil", [](ByteBuffer& out) { msgpack::write_nil(out); });
    emit_case("value_false", [](ByteBuffer& out) { msgpack::write_bool(out, false); });
    emit_case("value_true", [](ByteBuffer& out) { msgpack::write_bool(out, true); });
    emit_case("value_f64_0.5", [](ByteBuffer& out) { msgpack::write_f64(out, 0.5); });
    emit_case("value_uint_200", [](ByteBuffer& out) { msgpack::write_uint(out, 200); });
    emit_case("value_str", [](ByteBuffer& out) { msgpack::write_str(out, "ab"); });
    // Binary data has no short form with the length in the type byte, so 31/32 is no boundary
    // here.
    for (size_t n : {0, 255, 256, 65535, 65536}) {
        emit_case("value_bin_" + std::to_string(n), [&](ByteBuffer& out) {
            const std::vector<uint8_t> bytes(n, 7);
            msgpack::write_bin(out, bytes.data(), bytes.size());
        });
    }
    // Writes {"b": [nil, true], "a": -5, 1: {}}. The map header counts pairs, so 3 covers six
    // values; the keys are unsorted and of mixed type.
    emit_case("value_nested", [](ByteBuffer& out) {
        msgpack::write_map_header(out, 3);
        msgpack::write_str(out, "b");
        msgpack::write_array_header(out, 2);
        msgpack::write_nil(out);
        msgpack::write_bool(out, true);
        msgpack::write_str(out, "a");
        msgpack::write_int(out, -5);
        msgpack::write_uint(out, 1);
        msgpack::write_map_header(out, 0);
    });

    return 0;
}
