// Report order of test ids. Every id gets a sort key once, so sorting a large
// stage costs one parse per test plus an ordinary stable sort.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "reports/layouts.h"

namespace meshval {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space of the C locale, fixed here so the order never depends on
// the process locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct LeadingNumber {
    std::size_t length = 0;   // bytes of the longest prefix that is a decimal literal; 0 = none
    double value = 0.0;
};

// Whether a literal that from_chars found out of range overflowed rather than
// underflowed: the decimal exponent of its leading nonzero digit is positive.
bool overflows(std::string_view unsigned_literal) {
    long long leading_exponent = 0;   // of the first nonzero digit, 'e' part aside
    long long integer_digits = 0;
    bool after_point = false, seen_nonzero = false;
    std::size_t i = 0;
    for (; i < unsigned_literal.size() && unsigned_literal[i] != 'e' && unsigned_literal[i] != 'E'; ++i) {
        char c = unsigned_literal[i];
        if (c == '.') {
            after_point = true;
        } else if (!after_point) {
            if (seen_nonzero || c != '0') { seen_nonzero = true; ++integer_digits; }
        } else if (!seen_nonzero) {
            --leading_exponent;
            seen_nonzero = c != '0';
        }
    }
    if (integer_digits > 0) leading_exponent = integer_digits - 1;

    long long exponent = 0;
    bool exponent_negative = false;
    if (i < unsigned_literal.size()) {
        ++i;
        if (i < unsigned_literal.size() && (unsigned_literal[i] == '+' || unsigned_literal[i] == '-'))
            exponent_negative = unsigned_literal[i++] == '-';
        // Past a billion the mantissa no longer matters, and the sum cannot overflow.
        for (; i < unsigned_literal.size() && exponent < 1'000'000'000LL; ++i)
            exponent = exponent * 10 + (unsigned_literal[i] - '0');
    }
    return leading_exponent + (exponent_negative ? -exponent : exponent) > 0;
}

// Nearest double to an unsigned literal. from_chars keeps the order free of
// the process locale, but gives no value when the result is out of range.
double decimal_value(std::string_view unsigned_literal) {
    double value = 0.0;
    const char* first = unsigned_literal.data();
    auto [end, ec] = std::from_chars(first, first + unsigned_literal.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range)
        return overflows(unsigned_literal) ? std::numeric_limits<double>::infinity() : 0.0;
    return value;
}

// Finds the longest prefix of `text` that reads as a decimal literal: white
// space, an optional sign, digits with at most one decimal point (at least one
// digit), an optional exponent, white space.
LeadingNumber leading_number(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && is_space(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t number_start = i;
    std::size_t digits = 0;
    while (i < n && is_digit(text[i])) { ++i; ++digits; }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) { ++i; ++digits; }
    }
    if (digits == 0) return {};
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t exponent_start = j;
        while (j < n && is_digit(text[j])) ++j;
        if (j > exponent_start) i = j;
    }
    const std::size_t number_end = i;
    while (i < n && is_space(text[i])) ++i;

    double value = decimal_value(text.substr(number_start, number_end - number_start));
    return {i, negative ? -value : value};
}

struct OrderKey {
    bool has_leading_number = false;
    bool is_decimal = false;   // the whole id is a decimal literal
    double value = 0.0;
    std::string rest;          // what follows the leading number, for non-decimal ids
};

OrderKey order_key(const Value& test_id) {
    if (is_null(test_id)) return {};
    const std::string* text = std::get_if<std::string>(&test_id);
    std::string converted;
    if (!text) {
        converted = display_text(test_id);
        text = &converted;
    }
    LeadingNumber lead = leading_number(*text);
    if (lead.length == 0) return {};
    OrderKey key;
    key.has_leading_number = true;
    key.value = lead.value;
    key.is_decimal = lead.length == text->size();
    if (!key.is_decimal) key.rest = text->substr(lead.length);
    return key;
}

// Compares two runs of digits by the number they spell, leading zeros aside.
int compare_digit_runs(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        std::size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Natural order: the texts are cut into runs of digits and runs of other
// bytes; digit runs compare as numbers, other runs byte by byte, and a digit
// run sorts where its first digit would among the bytes.
int compare_natural(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool digits_a = is_digit(a[i]), digits_b = is_digit(b[j]);
        std::size_t end_a = i, end_b = j;
        while (end_a < a.size() && is_digit(a[end_a]) == digits_a) ++end_a;
        while (end_b < b.size() && is_digit(b[end_b]) == digits_b) ++end_b;
        std::string_view run_a = a.substr(i, end_a - i), run_b = b.substr(j, end_b - j);
        int c = 0;
        if (digits_a && digits_b) {
            c = compare_digit_runs(run_a, run_b);
        } else if (digits_a != digits_b) {
            // A non-digit run never starts with a digit, so its first byte
            // falls strictly below '0' or above '9'.
            unsigned char other = static_cast<unsigned char>(digits_a ? run_b[0] : run_a[0]);
            bool other_first = other < '0';
            c = (digits_a == other_first) ? 1 : -1;
        } else {
            int r = run_a.compare(run_b);
            c = r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        if (c != 0) return c;
        i = end_a;
        j = end_b;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool key_less(const OrderKey& a, const OrderKey& b) {
    if (a.has_leading_number != b.has_leading_number) return a.has_leading_number;
    if (!a.has_leading_number) return false;
    if (a.value != b.value) return a.value < b.value;
    if (a.is_decimal != b.is_decimal) return a.is_decimal;
    if (a.is_decimal) return false;
    return compare_natural(a.rest, b.rest) < 0;
}

}  // namespace

bool test_id_less(const Value& a, const Value& b) {
    return key_less(order_key(a), order_key(b));
}

std::vector<const TestEntry*> ordered_tests(const StageEntry& stage) {
    std::vector<OrderKey> keys;
    keys.reserve(stage.tests.size());
    for (const TestEntry& test : stage.tests) keys.push_back(order_key(test.test_id));

    std::vector<std::size_t> places(stage.tests.size());
    std::iota(places.begin(), places.end(), std::size_t{0});
    std::stable_sort(places.begin(), places.end(),
                     [&](std::size_t x, std::size_t y) { return key_less(keys[x], keys[y]); });

    std::vector<const TestEntry*> ordered;
    ordered.reserve(places.size());
    for (std::size_t place : places) ordered.push_back(&stage.tests[place]);
    return ordered;
}

}  // namespace meshval
