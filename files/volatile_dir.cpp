#include "files/volatile_dir.h"

#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace meshval {

namespace {

// One tmpfiles.d line, reduced to what decides whether files under a path go.
struct Rule {
    char type = 0;
    std::string path;     // canonical, or a pattern for the types that take one
    bool glob = false;
    std::string age;      // as written; empty when the line sets none
    std::string written;  // "D /tmp in /usr/lib/tmpfiles.d/tmp.conf", for the warning
};

// Searched in this order: a file in an earlier folder replaces the file of the
// same name in the later ones.
constexpr std::string_view rule_dirs[] = {"etc/tmpfiles.d", "run/tmpfiles.d", "usr/lib/tmpfiles.d"};

constexpr std::string_view glob_types = "ewxXrRzZtThHaA";
// Two lines of these types for one path conflict, and the first one read wins.
constexpr std::string_view owning_types = "fFwdDevqQpLcbCxXrR";
// x and X exclude their paths from the aging of a folder above, and age them
// by their own age when they give one.
constexpr std::string_view aging_types = "dDevqQCxX";

bool is_one_of(char type, std::string_view types) { return types.find(type) != std::string_view::npos; }

// The rule files in the order they are read: by file name, whichever folder
// they are in. A name linked to /dev/null in an earlier folder masks the
// later ones, as the empty file it reads as.
std::vector<fs::path> rule_files(const fs::path& root) {
    std::map<std::string, fs::path> by_name;
    for (std::string_view dir : rule_dirs) {
        std::error_code ec;
        for (fs::directory_iterator it(root / dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".conf") by_name.try_emplace(it->path().filename().string(), it->path());
    }
    std::vector<fs::path> files;
    for (const auto& [name, file] : by_name) files.push_back(file);
    return files;
}

// The first six whitespace-separated fields; a field may be quoted. Nothing
// for a line with an unterminated quote, which systemd-tmpfiles rejects too.
std::vector<std::string> leading_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (fields.size() < 6 && (at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
        std::size_t end;
        if (line[at] == '"' || line[at] == '\'') {
            end = line.find(line[at], at + 1);
            if (end == std::string_view::npos) return {};
            fields.emplace_back(line.substr(at + 1, end - at - 1));
            ++end;
        } else {
            end = std::min(line.find_first_of(" \t", at), line.size());
            fields.emplace_back(line.substr(at, end - at));
        }
        at = end;
    }
    return fields;
}

std::optional<Rule> parse_rule(std::string_view line, const fs::path& file) {
    auto fields = leading_fields(line);
    if (fields.size() < 2 || fields[0].front() == '#') return std::nullopt;
    const std::string& type = fields[0];
    // A letter, then modifiers only ("D!" at boot only, "R-" ignoring errors).
    if (!std::isalpha(static_cast<unsigned char>(type[0])) || type.find_first_not_of("+!-=~^", 1) != std::string::npos)
        return std::nullopt;
    std::string path = fields[1];
    // "%%" is a plain percent sign; any other specifier names a path (a boot
    // id, a machine id) this check cannot know, so the line is passed over.
    for (std::size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 1)) {
        if (at + 1 >= path.size() || path[at + 1] != '%') return std::nullopt;
        path.erase(at, 1);
    }
    if (path.empty() || path.front() != '/') return std::nullopt;

    Rule rule;
    rule.type = type[0];
    rule.glob = is_one_of(rule.type, glob_types);
    std::error_code ec;
    fs::path resolved = rule.glob ? fs::path() : fs::weakly_canonical(path, ec);
    if (rule.glob || ec) resolved = fs::path(path).lexically_normal();
    rule.path = resolved.string();
    if (rule.path.size() > 1 && rule.path.back() == '/') rule.path.pop_back();
    if (fields.size() > 5 && fields[5] != "-") rule.age = fields[5];
    rule.written = type + " " + fields[1] + " in " + file.string();
    return rule;
}

// Every rule in force, in the order read.
std::vector<Rule> read_rules(const fs::path& root) {
    std::vector<Rule> rules;
    std::set<std::string> owned;
    for (const fs::path& file : rule_files(root)) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            auto rule = parse_rule(line, file);
            if (!rule) continue;
            if (is_one_of(rule->type, owning_types) && !owned.insert(rule->path).second) continue;
            rules.push_back(std::move(*rule));
        }
    }
    return rules;
}

bool covers(const Rule& rule, const fs::path& path) {
    if (rule.glob) return ::fnmatch(rule.path.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
    return rule.path == path.string();
}

// The age without its "abcm:" timestamp choice or its "~" keep-the-top mark.
struct Age {
    std::string span;
    bool keeps_top_level = false;
};

Age parse_age(std::string age) {
    if (auto colon = age.find(':'); colon != std::string::npos) age.erase(0, colon + 1);
    Age parsed;
    if (!age.empty() && age.front() == '~') {
        parsed.keeps_top_level = true;
        age.erase(0, 1);
    }
    parsed.span = age;
    return parsed;
}

std::string warning(const fs::path& dir, const std::string& reason) {
    return "meshval: warning: sessions and their change history are kept in " + dir.string() + ", which " + reason +
           "; install the meshval package to run it as a service, or start it with TMPDIR set to a folder "
           "that is kept";
}

}  // namespace

std::optional<std::string> volatile_dir_warning(const fs::path& dir, const fs::path& root) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(dir, ec);
    if (ec) folder = dir.lexically_normal();

    struct statfs info {};
    if (::statfs(folder.c_str(), &info) == 0) {
        auto type = static_cast<std::uint32_t>(info.f_type);
        if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
            return warning(folder, "is held in memory (tmpfs) and lost at every shutdown");
    }

    // The folder and every folder above it, from the top down: a rule on any
    // of them can reach the sessions.
    std::vector<fs::path> chain;
    for (fs::path p = folder; chain.empty() || p != chain.back(); p = p.parent_path()) chain.push_back(p);
    std::reverse(chain.begin(), chain.end());

    const auto rules = read_rules(root);
    // Emptying at boot (D, R) reaches everything below, whatever else is configured.
    for (const Rule& rule : rules)
        if (rule.type == 'D' || rule.type == 'R')
            for (const fs::path& p : chain)
                if (covers(rule, p)) return warning(folder, "the system empties at boot (" + rule.written + ")");

    // Aging walks down from the rule's path, but passes over any path below
    // it that has a line of its own (an x, a d without age), and with "~"
    // keeps what lies directly in the rule's path.
    auto has_own_line = [&](const fs::path& p) {
        return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) { return covers(rule, p); });
    };
    for (const Rule& rule : rules) {
        if (!is_one_of(rule.type, aging_types) || rule.age.empty()) continue;
        for (std::size_t top = 0; top < chain.size(); ++top) {
            if (!covers(rule, chain[top])) continue;
            Age age = parse_age(rule.age);
            bool reached = !(age.keeps_top_level && top + 1 == chain.size());
            for (std::size_t below = top + 1; reached && below < chain.size(); ++below)
                reached = !has_own_line(chain[below]);
            if (reached)
                return warning(folder, "the system clears of files left untouched for " + age.span + " (" +
                                           rule.written + ")");
        }
    }
    return std::nullopt;
}

}  // namespace meshval
