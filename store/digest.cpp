/*
 * Values are appended to one growing byte string in the order of the calls, and SHA-256 runs over
 * the whole string only when a digest is asked for.
 */
#include "digest.h"

#include <nettle/sha2.h>

#include <bit>
#include <cstdint>

namespace meshval {

namespace {

// Shifting keeps the bytes independent of the machine's own order: 258 becomes six zero bytes,
// then 1 and 2.
void add_number(std::string& out, std::uint64_t number) {
    for (int shift = 56; shift >= 0; shift -= 8) out += char((number >> shift) & 0xff);
}

}  // namespace

DigestInput& DigestInput::add(const Value& value) {
    // The kind is the alternative's position in Value, so reordering those alternatives changes
    // every digest.
    bytes_ += char(value.index());
    struct {
        std::string& out;
        void operator()(std::monostate) const {}
        void operator()(std::int64_t i) const { add_number(out, std::uint64_t(i)); }
        // The bit pattern is hashed, so 0.0 and -0.0 differ.
        void operator()(double d) const { add_number(out, std::bit_cast<std::uint64_t>(d)); }
        void operator()(const std::string& s) const {
            // Without the length, "ab" holding a kind byte could read as two values.
            add_number(out, s.size());
            out += s;
        }
        void operator()(const Blob& b) const {
            add_number(out, b.bytes.size());
            out += b.bytes;
        }
    } visitor{bytes_};
    std::visit(visitor, value);
    return *this;
}

DigestInput& DigestInput::add_bytes(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
}

Digest DigestInput::digest() const {
    static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_SIZE);
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes_.size(), reinterpret_cast<const std::uint8_t*>(bytes_.data()));
    Digest digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

}  // namespace meshval
