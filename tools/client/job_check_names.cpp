// Known element names and "did you mean" (see job_check_names.h).

#include "tools/client/job_check_names.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace client {

namespace {

// Keeps a table of the elements known inside each container element, and answers from it whether a
// name belongs there and what to advise when it does not. The advice first compares the
// lower-cased name with the children of the level, then looks for the exact name in the other
// levels. The children of <task> come from the wrapper's own table.
struct Level {
    const char* name;
    std::vector<std::string> children;
};

// The names of <task>: the wrapper's own table.
std::vector<std::string> task_names() {
    std::vector<std::string> names;
    for (const wrapper::TaskElement& e : wrapper::task_elements()) names.push_back(e.name);
    return names;
}

const std::vector<Level>& levels() {
    // Built once, on the first call, so the pointers find_level() hands out stay valid.
    static const std::vector<Level> l = {
        {"job_desc", {"task", "unzip_input", "zip_output", "kill_grace", "confine"}},
        {"task", task_names()},
        {"unzip_input", {"zipfilename"}},
        {"zip_output", {"zipfilename", "filename"}},
    };
    return l;
}

const Level* find_level(const std::string& level) {
    for (const Level& l : levels()) {
        if (level == l.name) return &l;
    }
    return nullptr;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// Keeps one row of the distance table: row[j] is the distance from the part of `a` read so far to
// the first j letters of `b`. Two swapped letters cost 2, as in "wieght" and "weight".
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

bool is_known_at(const std::string& name, const std::string& level) {
    const Level* l = find_level(level);
    return l && std::find(l->children.begin(), l->children.end(), name) != l->children.end();
}

std::string advice_for_unknown(const std::string& name, const std::string& level) {
    const Level* l = find_level(level);
    if (l) {
        std::string low = lower(name);
        std::string best;
        size_t best_d = 0;
        for (const std::string& known : l->children) {
            size_t d = edit_distance(low, known);
            // "zipfile" is 4 edits from "zipfilename", too far for both distance tests, but it is
            // taken as its beginning.
            bool prefix = low.size() >= 4 && (known.rfind(low, 0) == 0 || low.rfind(known, 0) == 0);
            bool near = d <= 2 || d * 3 <= known.size() || prefix;
            // On equal distance the name listed first stays.
            if (near && (best.empty() || d < best_d)) {
                best = known;
                best_d = d;
            }
        }
        if (!best.empty()) return "; did you mean <" + best + ">?";
    }
    for (const Level& other : levels()) {
        if (other.name == level) continue;
        if (is_known_at(name, other.name)) {
            return "; <" + name + "> belongs inside <" + other.name + ">";
        }
    }
    return "";
}

}  // namespace client
