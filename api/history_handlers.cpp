// The routes of the change history and sign-off: a session's entries, a
// sign-off and the sign-offs read back, and the check of the whole chain.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "api/handlers.h"
#include "api/wire.h"
#include "store/history.h"
#include "values.h"

namespace meshval {

namespace {

using nlohmann::json;

json values_json(const ResultValues& values) {
    return {{field::status, to_json(values.status, field::status)},
            {field::notes, to_json(values.notes, field::notes)},
            {field::tester, to_json(values.tester, field::tester)}};
}

// An empty optional becomes JSON null, so the member stays in the reply instead of vanishing.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// An entry as the history shows it: who, when and what of every kind, and
// the members of its own kind.
json entry_json(const HistoryEntry& entry) {
    json shown = {{field::id, entry.id}, {field::kind, entry.kind}, {field::time, entry.time},
                  {field::saved_by, optional_text(entry.saved_by)}, {field::client, entry.client}};
    // Only entries that change a result carry a case and its values; old_values is null when the
    // entry has no earlier result, while new_values is an object each time.
    if (entry.changes_result) {
        shown[field::stage_id] = to_json(entry.stage_id, field::stage_id);
        shown[field::test_id] = to_json(entry.test_id, field::test_id);
        shown[field::old_values] = entry.before ? values_json(*entry.before) : json();
        shown[field::new_values] = values_json(entry.after);
    }
    // The one detail field changes meaning with the kind: a file for an upload or copy, a note for
    // a sign-off. Other kinds leave it out of the reply.
    if (entry.kind == entry_kind::upload || entry.kind == entry_kind::copy)
        shown[field::file] = optional_text(entry.detail);
    if (entry.kind == entry_kind::sign_off) shown[field::note] = optional_text(entry.detail);
    return shown;
}

json entries_json(const std::vector<HistoryEntry>& entries) {
    // Starting from an array makes an empty history read as [] and not null.
    json list = json::array();
    for (const HistoryEntry& entry : entries) list.push_back(entry_json(entry));
    return list;
}

// Stage to test id to who saved it last, keyed as load-results keys its results.
json last_saved_json(const std::vector<HistoryEntry>& last_saved) {
    json by_stage = json::object();
    // Indexing creates a stage's object on first use, so two cases of one stage share it. A second
    // entry for the same pair of keys would replace the first.
    for (const HistoryEntry& entry : last_saved)
        by_stage[json_key(entry.stage_id, field::stage_id)][json_key(entry.test_id, field::test_id)] = {
            {field::id, entry.id}, {field::saved_by, optional_text(entry.saved_by)},
            {field::client, entry.client}, {field::time, entry.time}};
    return by_stage;
}

// As the list of sessions counts: by the status's text as a key.
json counts_json(const std::vector<std::pair<Value, std::int64_t>>& counts) {
    std::map<std::string, std::int64_t> by_key;
    // Adds instead of assigning, because different stored values can share one key: counts of 3
    // and 2 under the same key give 5.
    for (const auto& [status, count] : counts) by_key[json_key(status, field::status)] += count;
    return by_key;
}

json sign_off_json(const SignOff& sign_off) {
    // The signer and the note come from the history entry's saved_by and detail. The two digests
    // differ: results_digest belongs to the sign-off, history_digest to its entry in the history.
    return {{field::id, sign_off.entry.id},
            {field::time, sign_off.entry.time},
            {field::signed_by, optional_text(sign_off.entry.saved_by)},
            {field::note, optional_text(sign_off.entry.detail)},
            {field::client, sign_off.entry.client},
            {field::counts, counts_json(sign_off.counts)},
            {field::results_digest, sign_off.results_digest},
            {field::history_digest, sign_off.entry.digest}};
}

json change_json(const CaseChange& change) {
    // Either side may lack a result, which shows as null: a case signed without one, or one whose
    // result is no longer there.
    auto result = [](const std::optional<Result>& r) { return r ? shown_result(*r) : json(); };
    return {{field::stage_id, to_json(change.stage_id, field::stage_id)},
            {field::test_id, to_json(change.test_id, field::test_id)},
            {field::signed_result, result(change.signed_result)},
            {field::current, result(change.current)},
            {field::saves, entries_json(change.saves)},
            {field::outside, change.outside}};
}

const char* problem_text(HistoryProblem problem) {
    switch (problem) {
    case HistoryProblem::altered: return error_text::entry_altered;
    case HistoryProblem::removed: return error_text::entry_removed;
    case HistoryProblem::snapshot_altered: return error_text::sign_off_altered;
    }
    // Reached only by a value outside the enum's cases, so that the caller still gets text.
    return error_text::entry_altered;
}

// Text of at most `most` characters, or none for absent or null; nullopt
// inside for anything else.
std::optional<std::optional<std::string>> bounded_text(const json& body, const char* name, std::size_t most) {
    json given = field_of(body, name);
    // The outer optional says whether the field was acceptable, the inner one whether it was
    // given. The type must be spelled out here: a bare std::nullopt would empty the outer one and
    // mean refused.
    if (given.is_null()) return std::optional<std::string>();
    if (!given.is_string() || characters(given.get_ref<const std::string&>()) > most) return std::nullopt;
    return std::optional<std::string>(given.get<std::string>());
}

// A whole number in [least, most], or `absent` when the field is absent or null.
std::optional<std::optional<std::int64_t>> bounded_number(const json& body, const char* name, std::int64_t least,
                                                          std::int64_t most) {
    json given = field_of(body, name);
    if (given.is_null()) return std::optional<std::int64_t>();
    // Accepts signed and unsigned integers but no floating-point number, so 5 passes while 5.0 and
    // "5" are refused.
    if (!given.is_number_integer()) return std::nullopt;
    // Compared as unsigned before the conversion below, where 18446744073709551615 would turn into
    // -1 and could pass a negative least. The cast needs most to be zero or more, as it is for the
    // callers here.
    if (given.is_number_unsigned() && given.get<std::uint64_t>() > std::uint64_t(most)) return std::nullopt;
    const auto number = given.get<std::int64_t>();
    if (number < least || number > most) return std::nullopt;
    return std::optional<std::int64_t>(number);
}

// The selection a history request makes, or nullopt when it cannot be read.
std::optional<HistoryQuery> history_query(const json& body) {
    HistoryQuery query;
    json stage_id = field_of(body, field::stage_id), test_id = field_of(body, field::test_id);
    // A case needs both ids, so one without the other is refused; with neither, the query has no
    // test_case and covers the session.
    if (missing(stage_id) != missing(test_id)) return std::nullopt;
    if (!missing(test_id))
        query.test_case = {stored_value(stage_id, field::stage_id), stored_value(test_id, field::test_id)};
    // The lower bounds differ: before starts at 1, while 0 is accepted for after and for limit.
    auto before = bounded_number(body, field::before, 1, std::numeric_limits<std::int64_t>::max());
    auto after = bounded_number(body, field::after, 0, std::numeric_limits<std::int64_t>::max());
    // The new variable is already in scope in its own initializer, yet limit::history_most still
    // finds the outer scope, since lookup of a name before :: ignores variables.
    auto limit = bounded_number(body, field::limit, 0, std::int64_t(limit::history_most));
    // Tests the outer optionals only: a bound that was not given passes, and the assignments below
    // copy its empty inner optional into the query.
    if (!before || !after || !limit) return std::nullopt;
    query.before = *before;
    query.after = *after;
    // The default page size applies only when no limit was given; an explicit 0 stays 0.
    query.limit = std::size_t(limit->value_or(std::int64_t(limit::history_page)));
    return query;
}

}  // namespace

json history(const Call& call, const json& body) {
    auto session = existing_session(call.workspace, body);
    if (!session) return failure(error_text::invalid_path);
    try {
        // Read inside the try, so that an exception from converting the ids also becomes a failure
        // reply.
        std::optional<HistoryQuery> query = history_query(body);
        if (!query) return failure(error_text::invalid_history_query);
        HistoryPage page = read_history(call.history, *session, *query, call.wait);
        return {{field::success, true}, {field::entries, entries_json(page.entries)}, {field::more, page.more},
                {field::last_saved, last_saved_json(page.last_saved)}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

json sign_off(const Call& call, const json& body) {
    // Must come before the double dereference of signed_by below: bounded_text accepts an absent
    // or null field and returns an empty inner optional for it.
    if (missing(field_of(body, field::signed_by))) return failure(error_text::missing_fields);
    auto signed_by = bounded_text(body, field::signed_by, limit::name_characters);
    auto note = bounded_text(body, field::note, limit::note_characters);
    if (!signed_by || !note) return failure(error_text::invalid_sign_off);
    // An empty note counts as none and is passed on as an empty optional. Here *note is the inner
    // optional, valid to touch only after the check above.
    if (*note && (*note)->empty()) note->reset();
    auto session = existing_session(call.workspace, body);
    if (!session) return failure(error_text::invalid_path);
    try {
        // The six arguments select the overload that does the signing, not this handler of the
        // same name.
        SignOff signed_off = meshval::sign_off(call.history, *session, **signed_by, *note, call.client, call.wait);
        return {{field::success, true}, {field::sign_off, sign_off_json(signed_off)}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

// Written a sign-off and a change at a time: a sign-off counts each status
// it signed, and a long campaign's statuses may be many.
Envelope sign_offs(const Call& call, const json& body) {
    auto session = existing_session(call.workspace, body);
    if (!session) return {failure(error_text::invalid_path), {}};
    try {
        SignOffs state = read_sign_offs(call.history, *session, call.wait);
        // Only the front sign-off is compared with the session's present digest. The empty test
        // must come first, since front() needs an element; with no sign-offs, changed is false.
        const bool differs = !state.sign_offs.empty() && state.sign_offs.front().results_digest != state.results_digest;
        return {{{field::success, true}},
                object_text({{field::success, "true"},
                             {field::sign_offs, array_text(state.sign_offs, sign_off_json)},
                             {field::results_digest, json(state.results_digest).dump()},
                             {field::changed, json(differs).dump()},
                             {field::changed_since, array_text(state.changed, change_json)},
                             {field::changed_count, json(state.changed_count).dump()}})};
    } catch (const std::exception& e) {
        // A failure leaves the text part empty, so the message travels in the JSON part alone.
        return {failure_of(e), {}};
    }
}

json history_check(const Call& call, const json&) {
    try {
        // Takes no session and ignores the body, because the check runs over the whole history.
        HistoryCheck check = check_history(call.history);
        json problems = json::array();
        for (const HistoryFault& fault : check.faults)
            problems.push_back({{field::entry, fault.entry}, {field::problem, problem_text(fault.problem)}});
        // Both intact and problem_count use fault_count and not the length of problems, so they
        // hold even if faults lists only some of them. An empty head is shown as null.
        return {{field::success, true}, {field::intact, check.fault_count == 0}, {field::checked, check.entries},
                {field::head, check.head.empty() ? json() : json(check.head)}, {field::problems, std::move(problems)},
                {field::problem_count, check.fault_count}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

}  // namespace meshval
