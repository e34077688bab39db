/*
 * Formats log lines and writes them to a descriptor that may be unable to take them.
 * request_line() chooses the level and builds the text, with log_field() bounding and escaping its
 * variable parts; Log::line() adds the marker and newline and has put() try the write. The mutex
 * covers the drop count as well as the output, so lines from several threads stay whole and
 * counted.
 */
#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace meshval {

void Log::line(char level, std::string_view text) {
    if (fd_ < 0) return;
    std::lock_guard lock(mutex_);
    if (dropped_ > 0 &&
        put("<4>meshval: " + std::to_string(dropped_) + " log lines dropped while the output was blocked\n"))
        dropped_ = 0;
    std::string whole = "<";
    whole += level;
    whole += '>';
    whole += text;
    whole += '\n';
    // While the notice cannot go out, the new line is not even tried: with 3 dropped and the
    // output still blocked, the count becomes 4.
    if (dropped_ > 0 || !put(whole)) ++dropped_;
}

// Written only when the output can take it now; a line is far below the
// pipe's atomic size, so a ready pipe takes it whole.
bool Log::put(const std::string& text) {
    pollfd ready{fd_, POLLOUT, 0};
    // The zero timeout makes poll() return at once. It also returns 1 for an error or hang-up
    // alone, hence the look at revents.
    if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return done > 0;   // a line begun counts as written
        done += std::size_t(wrote);
    }
    return true;
}

std::string log_field(std::string_view text, std::size_t limit) {
    // The limit counts bytes before escaping; a control character grows to four, so the result can
    // be longer than the limit.
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + 2);
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not taken for negative values below
    // 0x20 and escaped.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    if (cut) out += "...";
    return out;
}

std::optional<LogLine> request_line(const Exchanged& exchanged) {
    const Outcome& outcome = exchanged.outcome;
    char level;
    // Only 500 gets '3'; a 503 falls to '4'. The failed flag catches failures sent with status
    // 200, as envelope_reply() makes them.
    if (outcome.status == 500) level = '3';
    else if (outcome.status >= 400 || outcome.failed) level = '4';
    else if (exchanged.writes) level = '6';
    else return std::nullopt;

    // A dash keeps the field's place when no method was read.
    std::string text = exchanged.method.empty() ? "-" : log_field(exchanged.method, 16);
    text += ' ';
    text += exchanged.target.empty() ? "-" : log_field(exchanged.target, 200);
    text += ' ';
    text += std::to_string(outcome.status);
    if (outcome.failed) text += " failed \"" + log_field(outcome.error, 200) + '"';
    if (!outcome.file.empty()) text += " file=" + log_field(outcome.file, 120);
    text += " client=" + log_field(exchanged.client, 64);
    char took[32];
    std::snprintf(took, sizeof took, " %.1fms",
                  std::chrono::duration<double, std::milli>(exchanged.took).count());
    text += took;
    return LogLine{level, std::move(text)};
}

}  // namespace meshval
