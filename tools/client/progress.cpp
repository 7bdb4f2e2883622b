#include "tools/client/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

namespace client {

namespace {

std::string percent(const ProgressState& s) {
    if (s.fraction < 0) return "    -";
    char buf[32];
    snprintf(buf, sizeof buf, "%5.1f%%", s.fraction * 100);
    return buf;
}

// The figures after the fraction, then the state. `detail` 3 shows all,
// 2 drops the checkpoint, 1 also the CPU, 0 leaves the state alone.
std::string figures(const ProgressState& s, int detail = 3) {
    char buf[160];
    std::string out;
    if (detail >= 2) {
        // Without a report the CPU figures are unknown, so a dash is shown and not a zero.
        if (s.have_report) {
            snprintf(buf, sizeof buf, "cpu %.2f s", s.cpu);
        } else {
            snprintf(buf, sizeof buf, "cpu -");
        }
        out += std::string(buf) + "  ";
    }
    if (detail >= 3) {
        if (s.have_report) {
            snprintf(buf, sizeof buf, "checkpoint %.2f s", s.checkpoint_cpu);
        } else {
            snprintf(buf, sizeof buf, "checkpoint -");
        }
        out += std::string(buf) + "  ";
    }
    if (detail >= 1) out += "elapsed " + format_elapsed(s.elapsed) + "  ";
    return out + s.state;
}

std::string bar(const ProgressState& s, int bar_width) {
    if (bar_width < 1) bar_width = 1;
    int filled = 0;
    if (s.fraction > 0) filled = static_cast<int>(std::lround(s.fraction * bar_width));
    // A fraction above 1 must not overfill the bar: the count of dashes would go negative and turn
    // into a huge size_t.
    if (filled > bar_width) filled = bar_width;
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // a literal joined to a temporary string here.
    std::string line;
    line += '[';
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(bar_width - filled), '-');
    line += "] ";
    return line;
}

}  // namespace

std::string format_elapsed(double seconds) {
    // The finite test is needed for NaN, which passes the comparison with 0 and can't be converted
    // to an integer.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Keeps the conversion within range even where long has 32 bits.
    if (seconds > 1e9) seconds = 1e9;
    long t = static_cast<long>(seconds);
    char buf[48];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, (t / 60) % 60, t % 60);
    return buf;
}

std::string progress_bar_line(const ProgressState& s, int bar_width) {
    std::string line = bar(s, bar_width);
    line += percent(s);
    line += "  ";
    line += figures(s);
    return line;
}

std::string fitted_progress_line(const ProgressState& s, int columns) {
    size_t limit = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
    // Each level of detail tries widths 30 down to 10 before a figure is dropped. The 96-character
    // line "[...]  40.0%  cpu 1.20 s  checkpoint 0.90 s  elapsed 0:00:12  running" has to fit 79
    // on an 80-column terminal, so the bar shrinks to 10 (76 characters) and all figures stay.
    for (int detail = 3; detail >= 0; --detail) {
        std::string tail = percent(s) + "  " + figures(s, detail);
        for (int width = 30; width >= 10; width -= 5) {
            std::string line = bar(s, width) + tail;
            if (line.size() <= limit) return line;
        }
    }
    std::string line = percent(s) + "  " + s.state;
    if (line.size() <= limit) return line;
    return s.state.substr(0, limit);
}

int ProgressDisplay::columns() const {
    if (columns_ > 0) return columns_;
    struct winsize ws;
    // The call fails when the output is no terminal, and a width of 0 counts as unknown.
    if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string progress_plain_line(const ProgressState& s) {
    std::string p = percent(s);
    // The padding that keeps the bar's line steady is of no use here: " 40.0%" becomes "40.0%".
    size_t start = p.find_first_not_of(' ');
    return "progress " + p.substr(start == std::string::npos ? 0 : start) + "  " + figures(s);
}

std::string clock_stamp() {
    time_t now = time(nullptr);
    struct tm lt;
    char buf[16] = "--:--:--";
    if (localtime_r(&now, &lt)) strftime(buf, sizeof buf, "%H:%M:%S", &lt);
    return buf;
}

ProgressDisplay::ProgressDisplay(FILE* out, bool terminal, double interval)
    : out_(out), terminal_(terminal), interval_(interval) {}

void ProgressDisplay::clear_bar(int cols) {
    if (!shown_) return;
    // A terminal made narrower than the bar wraps it onto more rows, with the
    // cursor on the last: go up to the first of them and clear from there.
    int rows = drawn_ > 0 && cols > 0 ? (drawn_ - 1) / cols : 0;
    if (rows > 0) {
        fprintf(out_, "\r\033[%dA\033[J", rows);
    } else {
        fprintf(out_, "\r\033[K");
    }
    shown_ = false;
}

void ProgressDisplay::draw() {
    if (terminal_) {
        // Back to the start of the bar and clear it, then the bar.
        int cols = columns();
        if (shown_) {
            clear_bar(cols);
        } else {
            fprintf(out_, "\r\033[K");
        }
        std::string line = fitted_progress_line(last_, cols);
        fprintf(out_, "%s", line.c_str());
        drawn_ = static_cast<int>(line.size());
        shown_ = true;
    } else {
        last_plain_ = progress_plain_line(last_);
        fprintf(out_, "%s %s\n", clock_stamp().c_str(), last_plain_.c_str());
    }
    fflush(out_);
}

void ProgressDisplay::update(const ProgressState& s, double now) {
    // Must be worked out before any_ is set, or the first update would not count as a change.
    bool changed = !any_ || s.state != last_state_;
    // Stored even when nothing is drawn, so a later event() or finish() shows the newest figures.
    last_ = s;
    any_ = true;
    double wait = terminal_ ? 0.5 : interval_;
    if (changed || last_time_ < 0 || now - last_time_ >= wait) {
        last_state_ = s.state;
        last_time_ = now;
        draw();
    }
}

void ProgressDisplay::event(const std::string& text) {
    if (terminal_) clear_bar(columns());
    fprintf(out_, "%s %s\n", clock_stamp().c_str(), text.c_str());
    shown_ = false;
    if (terminal_ && any_) {
        draw();
    } else {
        fflush(out_);
    }
}

void ProgressDisplay::finish() {
    if (!any_) return;
    if (terminal_) {
        // Drawn regardless of the waiting time, so the last update is not lost.
        draw();
        fprintf(out_, "\n");
        shown_ = false;
    } else if (progress_plain_line(last_) != last_plain_) {
        draw();
    }
    fflush(out_);
}

}  // namespace client
