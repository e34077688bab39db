// Inside the store: SHA-256 (nettle's) over values written in one fixed
// form, for the history's chain of entries and the digest of a session's
// results.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "store/value.h"

namespace meshval {

using Digest = std::array<unsigned char, 32>;

// Values written so that no two different lists of values write the same
// bytes: each as its kind, then its bytes (numbers in 8 bytes, big-endian;
// text and blobs after their length).
class DigestInput {
public:
    DigestInput& add(const Value& value);
    DigestInput& add_bytes(std::string_view bytes);   // raw, as they are (a digest before this one)
    Digest digest() const;

private:
    std::string bytes_;
};

std::string hex(const Digest& digest);
// Its 32 bytes, as they are stored.
inline std::string_view bytes_of(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace meshval
