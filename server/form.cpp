/*
 * Splits a multipart body into its parts while it arrives in pieces of whatever size.
 * form_boundary() takes the boundary from the content type, and the constructor turns it into the
 * delimiter to search for. feed() joins each piece to the bytes left over from the last and steps
 * through delimiter, part header and content until it needs more. start_part() picks where a
 * part's content goes and content() sends it there. The part is complete only once finish() has
 * returned.
 */
#include "form.h"

#include <string.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

#include "api/wire.h"
#include "server/limits.h"

namespace meshval {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::size_t max_padding = 256;   // blanks allowed between a delimiter and its line end

using boost::beast::iequals;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `visit(name, value)` for each `; name=value` parameter after the
// leading type of a header value. A quoted value runs to the next quote:
// browsers percent-encode quotes in file names and never escape with a
// backslash, which a Windows path may hold as it is.
template <typename Visit>
void for_each_parameter(std::string_view value, Visit visit) {
    // Starting at the first semicolon leaves the type itself unread and unchecked. The views given
    // to `visit` point into `value`, so a visitor copies what it keeps.
    std::size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        std::size_t equals = value.find_first_of("=;", at);
        if (equals == std::string_view::npos || value[equals] == ';') {
            at = equals;
            continue;
        }
        std::string_view name = trim(value.substr(at, equals - at));
        std::size_t start = equals + 1;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
        std::string_view parameter;
        if (start < value.size() && value[start] == '"') {
            std::size_t close = value.find('"', start + 1);
            if (close == std::string_view::npos) throw BadForm("unterminated quoted parameter");
            parameter = value.substr(start + 1, close - start - 1);
            // Resuming at the closing quote keeps a semicolon inside the quotes, as in
            // filename="a;b.txt", from ending the value.
            at = value.find(';', close);
        } else {
            at = value.find(';', start);
            parameter = trim(value.substr(start, at == std::string_view::npos ? at : at - start));
        }
        visit(name, parameter);
    }
}

std::size_t find(std::string_view haystack, std::string_view needle) {
    // memmem is linear in the worst case; a form's content is the client's to choose.
    const void* at = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
    return at ? std::size_t(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
    std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    if (!iequals(type, "multipart/form-data")) return std::nullopt;
    std::optional<std::string> boundary;
    for_each_parameter(content_type, [&](std::string_view name, std::string_view value) {
        // The first boundary wins even when it is empty, and then fails the check below.
        if (!boundary && iequals(name, "boundary")) boundary = std::string(value);
    });
    // RFC 2046: one to seventy characters.
    if (!boundary || boundary->empty() || boundary->size() > 70) throw BadForm("no usable boundary");
    return boundary;
}

// The workspace is held by reference and must outlive the form. A body that opens with --abc is
// matched because pending_ already holds the CR LF the delimiter begins with.
UploadForm::UploadForm(const Workspace& workspace, std::string_view boundary)
    : workspace_(workspace),
      delimiter_(std::string(crlf) + "--" + std::string(boundary)),
      // The first delimiter may open the body without a line end before it.
      pending_(crlf) {}

// `rest` is a view into pending_, which therefore stays unchanged until the loop ends. A throw
// skips the erase after the loop, so a form that threw must not be fed again.
void UploadForm::feed(std::string_view bytes) {
    if (state_ == State::epilogue) return;
    pending_.append(bytes);
    std::string_view rest = pending_;
    for (bool more = true; more;) {
        switch (state_) {
        case State::preamble:
        case State::content: {
            std::size_t at = find(rest, delimiter_);
            if (at == std::string_view::npos) {
                // Keep what may be the start of a delimiter split across pieces.
                std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
                // With a 7-byte delimiter and 100 bytes without a match, 94 are passed on and 6
                // wait for the next piece.
                if (state_ == State::content) content(rest.substr(0, rest.size() - keep));
                rest.remove_prefix(rest.size() - keep);
                more = false;
                break;
            }
            if (state_ == State::content) content(rest.substr(0, at));
            // start_part() relies on this reset: where it returns early, the new part's content is
            // dropped.
            keeping_ = Keeping::nothing;
            rest.remove_prefix(at + delimiter_.size());
            state_ = State::after_delimiter;
            break;
        }
        case State::after_delimiter: {
            if (rest.size() < 2) { more = false; break; }
            if (rest.substr(0, 2) == "--") {
                state_ = State::epilogue;
                rest = {};
                more = false;
                break;
            }
            std::size_t blanks = rest.find_first_not_of(" \t");
            // The line end is judged only when both its bytes are there, so a lone CR waits for
            // the next piece.
            if (blanks == std::string_view::npos || rest.size() - blanks < 2) {
                if (rest.size() > max_padding) throw BadForm("delimiter line too long");
                more = false;
                break;
            }
            if (rest.substr(blanks, 2) != crlf) throw BadForm("delimiter not followed by a line end");
            rest.remove_prefix(blanks + 2);
            header_bytes_ = 0;
            part_name_.clear();
            part_filename_.clear();
            state_ = State::part_header;
            break;
        }
        case State::part_header: {
            std::size_t end = rest.find(crlf);
            // The unfinished line counts towards the limit too, so a header line that never ends
            // cannot pile up in pending_.
            if (end == std::string_view::npos) {
                if (header_bytes_ + rest.size() > limits::form_part_header_bytes) throw BadForm("part header too large");
                more = false;
                break;
            }
            header_bytes_ += end + 2;
            if (header_bytes_ > limits::form_part_header_bytes) throw BadForm("part header too large");
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end + 2);
            if (line.empty()) {
                start_part();
                break;
            }
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) throw BadForm("part header line without a name");
            if (!iequals(trim(line.substr(0, colon)), "content-disposition")) break;
            for_each_parameter(line.substr(colon + 1), [&](std::string_view name, std::string_view value) {
                if (iequals(name, "name")) part_name_ = value;
                else if (iequals(name, "filename")) part_filename_ = value;
            });
            break;
        }
        case State::epilogue:
            rest = {};
            more = false;
            break;
        }
    }
    // `rest` is by now the tail of pending_ or empty, so its size tells how much is done: with 100
    // bytes pending and 6 left, the first 94 go.
    pending_.erase(0, pending_.size() - rest.size());
}

void UploadForm::start_part() {
    state_ = State::content;
    if (!part_.found && part_name_ == "file") {
        // Set before the file name is looked at: a first "file" part without one counts as found
        // but gets no content, and a later "file" part does not take its place.
        part_.found = true;
        part_.filename = part_filename_;
        if (part_.filename.empty()) return;
        part_.content.emplace(workspace_);
        keeping_ = Keeping::file;
        return;
    }
    if (!part_filename_.empty() || part_name_ == "file") return;   // another file: not kept
    if (part_.fields.size() == limit::form_fields) {
        part_.fields_cut = true;
        return;
    }
    part_.fields.emplace_back(part_name_, std::string());
    keeping_ = Keeping::field;
}

void UploadForm::content(std::string_view bytes) {
    if (bytes.empty()) return;
    if (keeping_ == Keeping::file) return part_.content->write(bytes);
    if (keeping_ != Keeping::field) return;
    std::string& value = part_.fields.back().second;
    // The stored value never exceeds the limit, so the subtraction cannot wrap. With a limit of
    // 10, 8 bytes held and 5 arriving, 2 are added and the cut is flagged.
    if (value.size() + bytes.size() > limit::form_field_bytes) {
        part_.fields_cut = true;
        bytes = bytes.substr(0, limit::form_field_bytes - value.size());
    }
    value.append(bytes);
}

void UploadForm::finish() {
    // A body that stops inside a part is refused here, even though content received so far may
    // already be in the pending file.
    if (state_ != State::epilogue) throw BadForm("the form has no closing delimiter");
}

}  // namespace meshval
