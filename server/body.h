// Reading a JSON request body within the limits of server/limits.h, and the
// budget that bounds the JSON bodies held in memory at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace meshval {

struct BadBody : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The body as one JSON object, or BadBody with the reason. A whole number too
// large for a 64-bit integer is kept as a binary value holding its digits, so
// that the handler can refuse it instead of storing a rounded real. More than
// limits::json_values values or nesting deeper than limits::json_depth is
// refused before the tree grows further.
nlohmann::json parse_json_object(std::string_view body);

// True for "application/json", parameters such as charset allowed.
bool is_json_media_type(std::string_view content_type);

// Bytes of request bodies held in memory at once, shared by every connection
// of a server. A body takes its share before it is read and gives it back
// once its handler is done.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    class Share {
    public:
        Share() = default;
        explicit Share(BodyBudget& budget) : budget_(&budget) {}
        Share(Share&& other) noexcept : budget_(other.budget_), held_(other.held_) { other.held_ = 0; }
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }

        // False, holding no more than before, when the budget cannot give `bytes` more.
        bool grow(std::uint64_t bytes);
        std::uint64_t held() const { return held_; }

    private:
        void release();
        BodyBudget* budget_ = nullptr;
        std::uint64_t held_ = 0;
    };

private:
    const std::uint64_t capacity_;
    std::atomic<std::uint64_t> used_{0};
};

}  // namespace meshval
