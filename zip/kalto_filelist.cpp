// Listing the files of a directory by name fragments, and the sort orders
// of such lists.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "lib/filesys.h"
#include "zip/kalto_zip.h"

std::atomic<unsigned char> g_ucSort{0};

namespace {

time_t mtime_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// A path with the modification time it had when the sort began. Sorting on
// times taken once keeps the order consistent even when a file changes while
// the list is sorted (a comparison that changes its mind breaks the sort).
struct Keyed {
    std::string path;
    time_t mtime;
};

// The order of StringVectorSort for the request `sort`, on paths a and b
// with modification times ta and tb.
bool by_name(unsigned char sort) {
    return (sort & SORT_BY_NAME) && (sort & (SORT_ASCENDING | SORT_DESCENDING));
}

bool uses_time(unsigned char sort) { return !by_name(sort) && (sort & SORT_BY_TIME); }

bool before(unsigned char sort, const std::string& a, time_t ta, const std::string& b, time_t tb) {
    if ((sort & SORT_BY_NAME) && (sort & SORT_ASCENDING)) return a < b;
    if ((sort & SORT_BY_NAME) && (sort & SORT_DESCENDING)) return a > b;
    if (sort & SORT_BY_TIME) return (sort & SORT_ASCENDING) ? ta < tb : ta > tb;
    return false;
}

// Fragments of a pattern: the pieces between "|".
std::vector<std::string> split_fragments(const std::string& pattern) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = pattern.find('|', start);
        out.push_back(pattern.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

// True when each fragment occurs in name at or after one past where the
// previous one was found.
bool fragments_match(const std::string& name, const std::vector<std::string>& frags) {
    size_t from = 0;
    for (size_t i = 0; i < frags.size(); ++i) {
        if (from > name.size()) return false;
        size_t at = name.find(frags[i], from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    return true;
}

void fill_list(const std::string& directory, std::string pattern, std::vector<std::string>& out,
               unsigned char sort, bool clear) {
    if (pattern == "*" || pattern == "*.*") pattern.clear();
    if (clear) out.clear();

    // Result paths keep the caller's spelling of the directory; the scan
    // uses it with forward slashes and without a final separator.
    std::string prefix;
    std::string scan_dir;
    if (directory.empty()) {
        scan_dir = ".";
    } else {
        char last = directory.back();
        prefix = directory;
        if (last != '/' && last != '\\') {
            prefix += directory.find('\\') != std::string::npos ? '\\' : '/';
        }
        scan_dir = directory;
        std::replace(scan_dir.begin(), scan_dir.end(), '\\', '/');
        if (scan_dir.size() > 1 && scan_dir.back() == '/') scan_dir.pop_back();
    }

    const std::vector<std::string> frags = split_fragments(pattern);
    DirScanner scanner(scan_dir);
    std::string name;
    while (scanner.scan(name)) {
        if (!fragments_match(name, frags)) continue;
        std::string real = scan_dir == "." && directory.empty() ? name : scan_dir + "/" + name;
        if (!is_file(real.c_str())) continue;
        out.push_back(prefix + name);
    }

    if (out.size() >= 2) {
        std::vector<Keyed> keyed;
        keyed.reserve(out.size());
        bool need_time = uses_time(sort);
        for (std::string& p : out) {
            time_t t = need_time ? mtime_of(p) : 0;
            keyed.push_back(Keyed{std::move(p), t});
        }
        std::stable_sort(keyed.begin(), keyed.end(), [sort](const Keyed& a, const Keyed& b) {
            return before(sort, a.path, a.mtime, b.path, b.mtime);
        });
        for (size_t i = 0; i < keyed.size(); ++i) out[i] = std::move(keyed[i].path);
    }
}

}  // namespace

bool StringVectorSort(const std::string& a, const std::string& b) {
    unsigned char sort = g_ucSort.load(std::memory_order_relaxed);
    if (uses_time(sort)) return before(sort, a, mtime_of(a), b, mtime_of(b));
    return before(sort, a, 0, b, 0);
}

bool kalto_filelist(std::string directory, std::string pattern, std::vector<std::string>* list,
                    unsigned char sort, bool clear) {
    g_ucSort.store(sort, std::memory_order_relaxed);
    if (!list) return false;
    try {
        fill_list(directory, pattern, *list, sort, clear);
    } catch (...) {
        // Memory ran out: the list keeps what it got so far.
    }
    return true;
}
