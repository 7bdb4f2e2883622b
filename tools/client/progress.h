// The live progress display: on a terminal one line redrawn in place (a bar
// with the fraction done, the CPU time, the CPU time at the last checkpoint,
// the elapsed time and the job's state); otherwise plain lines with a time
// stamp, one every few seconds and one whenever the state changes. Events
// (messages sent, notices received) get lines of their own in both forms.
#ifndef KALTO_TOOLS_CLIENT_PROGRESS_H
#define KALTO_TOOLS_CLIENT_PROGRESS_H

#include <cstdio>
#include <string>

namespace client {

struct ProgressState {
    bool have_report = false;  // the application has sent a status report
    double fraction = -1;      // -1: not reported
    double cpu = 0;            // seconds
    double checkpoint_cpu = 0;
    double elapsed = 0;  // seconds since the first start
    std::string state;   // "starting", "running", "suspended", "quitting", ...
};

// Seconds as "H:MM:SS" (negative and non-finite values as 0).
std::string format_elapsed(double seconds);

// The terminal form: "[####------]  40.0%  cpu 1.20 s  checkpoint 0.90 s
// elapsed 0:00:12  running". `bar_width` characters between the brackets.
std::string progress_bar_line(const ProgressState& s, int bar_width = 30);

// The terminal form cut to fit `columns` (the last column stays free, so a
// terminal that wraps at its edge never starts a new line): the bar
// narrows first, then the checkpoint, CPU and elapsed figures go, then the
// bar and the fraction; the state word is always there.
std::string fitted_progress_line(const ProgressState& s, int columns);

// The plain form, without the time stamp: "progress 40.0%  cpu 1.20 s
// checkpoint 0.90 s  elapsed 0:00:12  running".
std::string progress_plain_line(const ProgressState& s);

// The local time as "HH:MM:SS".
std::string clock_stamp();

class ProgressDisplay {
  public:
    // Writes to `out` (not owned). `terminal` selects the redrawn bar;
    // `interval` is the time between plain lines.
    ProgressDisplay(FILE* out, bool terminal, double interval);

    // The terminal's width is asked of `out` before every redraw (80 when
    // that fails); a non-zero `columns` fixes it instead.
    void set_columns(int columns) { columns_ = columns; }

    // Shows `s` as of time `now` (seconds, any steady clock): the bar is
    // redrawn at most twice a second; a plain line is written when the state
    // word changed or `interval` has passed since the last one.
    void update(const ProgressState& s, double now);

    // Writes `text` on a line of its own, with a time stamp, then redraws
    // the bar.
    void event(const std::string& text);

    // Ends the bar's line (a final plain line otherwise), so that later
    // output starts on a fresh line.
    void finish();

  private:
    void draw();

    // Clears the bar on screen, also when the terminal has been narrowed
    // since it was drawn (`cols` is the width now).
    void clear_bar(int cols);

    int columns() const;

    FILE* out_;
    bool terminal_;
    int columns_ = 0;
    double interval_;
    ProgressState last_;
    bool shown_ = false;     // a bar is on the current line
    int drawn_ = 0;          // the length of the bar last drawn
    bool any_ = false;       // update() was called
    double last_time_ = -1;  // when the last line or bar was written
    std::string last_state_;
    std::string last_plain_;  // the last plain line written, without its stamp
};

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_PROGRESS_H
