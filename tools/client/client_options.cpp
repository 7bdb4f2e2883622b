/*
 * Turns an argument vector into a ClientOptions value, and prints the help text from the same
 * option table that drives the parsing. The parser splits an argument into name and value, looks
 * the name up to learn whether a value belongs to it, and passes both to apply(), which converts,
 * range-checks and stores them. Checks that involve several options wait until the loop has ended,
 * because options may come in any order. The table is constant and no other state is shared, so
 * the functions can be called independently. The switches at the end map a scheduled action to its
 * message text and its display word.
 */
#include "tools/client/client_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/client/exit_status.h"

namespace client {

namespace {

// Reads a whole non-negative, finite real number.
bool to_seconds(const std::string& text, double& out) {
    if (text.empty()) return false;
    const char* s = text.c_str();
    char* end = nullptr;
    // strtod leaves errno alone on success, so a value left by an earlier call would make a good
    // number look out of range.
    errno = 0;
    double v = strtod(s, &end);
    // Each test catches a different input: errno "1e999", end == s "abc", *end "5s", and isfinite
    // "inf" or "nan", which strtod accepts without an error. `out` is written only after all of
    // them pass, so a caller's default survives a rejected value.
    if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

// Reads a whole decimal integer within [lo, hi].
bool to_int(const std::string& text, long lo, long hi, int& out) {
    if (text.empty()) return false;
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    // An overflowing number sets errno to ERANGE; "8x" leaves `end` on the "x" and "2.5" leaves it
    // on the point, so both are refused rather than cut to 8 and 2.
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    // The cast loses nothing as long as `lo` and `hi` themselves fit an int, as the callers'
    // limits of 1-1024 and 0-1000 do.
    out = static_cast<int>(v);
    return true;
}

// Decides whether the parser may consume the following argument: a FLAG stands alone, a VALUE
// needs text after "=" or in the next argument.
enum class Kind { FLAG, VALUE };

// One row of the option table. `value_name` is empty for a flag; for the others it also appears in
// the error about a missing value, as in "needs a value (DIR)".
struct OptionInfo {
    const char* name;
    Kind kind;
    const char* value_name;  // shown in the help text
    const char* help;
};

// The one list of options: the parser, the help text and the tests all read
// it, so none of them can forget an option.
const OptionInfo option_table[] = {
    {"--help", Kind::FLAG, "", "show this text and exit"},
    {"--slot", Kind::VALUE, "DIR",
     "slot directory to use (created when missing; a slot laid out by an earlier run is "
     "reused as it is, so the job resumes from its checkpoint). Default: a fresh "
     "temporary data directory holding slots/0 and projects/NAME"},
    {"--project-dir", Kind::VALUE, "DIR",
     "project directory that receives the job's files (default: projects/NAME in the data "
     "directory, or a fresh temporary one with --slot)"},
    {"--app", Kind::VALUE, "PATH",
     "program to run in the slot (default: kalto_wrapper beside kalto_client); any program "
     "that links kalto_api will do. JOB_DIR then needs no job.xml"},
    {"--nthreads", Kind::VALUE, "N", "passed to the application as \"--nthreads N\" (default 1)"},
    {"--checkpoint-period", Kind::VALUE, "SECS",
     "minimum time between checkpoints, written into init_data.xml (default 60)"},
    {"--wu-cpu-time", Kind::VALUE, "SECS", "CPU time of earlier runs of the job (default 0)"},
    {"--fraction-done-start", Kind::VALUE, "F",
     "lower end of the range the reported fraction done is mapped onto (default 0)"},
    {"--fraction-done-end", Kind::VALUE, "F", "upper end of that range (default 1)"},
    {"--sysv", Kind::FLAG, "",
     "create a System V shared-memory segment for the channels instead of the mapped file "
     "\"kalto_mmap_file\""},
    {"--suspend-at", Kind::VALUE, "SECS",
     "send \"<suspend/>\" SECS seconds after the application was first started (repeatable)"},
    {"--resume-at", Kind::VALUE, "SECS", "send \"<resume/>\" at SECS (repeatable)"},
    {"--quit-at", Kind::VALUE, "SECS", "send \"<quit/>\" at SECS (repeatable)"},
    {"--abort-at", Kind::VALUE, "SECS", "send \"<abort/>\" at SECS (repeatable)"},
    {"--stop-heartbeat-at", Kind::VALUE, "SECS",
     "stop sending heartbeats at SECS, to try heartbeat loss; init_data.xml then carries no "
     "client process id, so the application relies on heartbeats alone"},
    {"--wss", Kind::VALUE, "BYTES", "send this working-set size with every heartbeat"},
    {"--max-wss", Kind::VALUE, "BYTES", "send this working-set size limit with every heartbeat"},
    {"--restart-after-quit", Kind::FLAG, "",
     "after the application has ended on a quit (scheduled or typed), start it again in the "
     "same slot, as the client does later"},
    {"--max-restarts", Kind::VALUE, "N",
     "most restarts in one run, after quits and temporary exits together (default 10)"},
    {"--progress-interval", Kind::VALUE, "SECS",
     "seconds between progress lines when the output is not a terminal (default 5)"},
    {"--report", Kind::VALUE, "FILE",
     "write a JSON report of the run to FILE: outcome, exit status, times, restarts, every "
     "task, checkpoints seen, the output archive's listing and the slot's paths"},
    {"--keep", Kind::FLAG, "",
     "keep the temporary data directory of a run without --slot and --project-dir (it is "
     "removed at the end otherwise, unless the job can be resumed)"},
    {"--fresh", Kind::FLAG, "",
     "empty a slot laid out by an earlier run and start the job there from the beginning"},
    {"--check", Kind::FLAG, "",
     "run nothing: read JOB_DIR as the wrapper will run it and list the mistakes found (each "
     "with its line and column in job.xml), then what would run. Exit status 0 without "
     "errors, 1 with one, 2 on bad usage. Also --check=JOB_DIR"},
    {"--json", Kind::FLAG, "", "with --check: print the findings and the summary as JSON"},
};

// Matches the whole name only, so abbreviations such as "--check" for "--checkpoint-period" are
// not resolved. The pointer refers to the static table and stays valid; null means an unknown
// option.
const OptionInfo* find_option(const std::string& name) {
    for (const OptionInfo& s : option_table) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// Applies one option with its value; false with a message when the value is
// bad.
bool apply(const std::string& name, const std::string& value, ClientOptions& opt,
           std::string& error) {
    // Returns false so that a failing branch can set the message and leave in one statement.
    auto bad = [&](const char* what) {
        error = "bad value \"" + value + "\" for " + name + ": " + what;
        return false;
    };
    // Schedule options add up when repeated, while a repeated single-valued option overwrites its
    // earlier value. Entries keep command-line order, not time order: "--quit-at 30 --suspend-at
    // 10" stores 30 before 10.
    auto schedule = [&](ControlAction a) {
        double t;
        if (!to_seconds(value, t)) return bad("expected a number of seconds >= 0");
        opt.schedule.push_back({t, a});
        return true;
    };
    double d;
    if (name == "--help") {
        opt.show_help = true;
    } else if (name == "--slot" || name == "--project-dir" || name == "--app" ||
               name == "--report") {
        // Reachable with "--slot=" or an empty quoted argument. An empty path in ClientOptions
        // means "not given", so accepting it would silently select the default.
        if (value.empty()) return bad("expected a path");
        if (name == "--slot") opt.slot_dir = value;
        if (name == "--project-dir") opt.project_dir = value;
        if (name == "--app") opt.app_path = value;
        if (name == "--report") opt.report_path = value;
    } else if (name == "--keep") {
        opt.keep = true;
    } else if (name == "--fresh") {
        opt.fresh = true;
    } else if (name == "--check") {
        opt.check = true;
    } else if (name == "--json") {
        opt.json = true;
    } else if (name == "--nthreads") {
        if (!to_int(value, 1, 1024, opt.nthreads)) return bad("expected a whole number 1-1024");
    } else if (name == "--checkpoint-period") {
        if (!to_seconds(value, opt.checkpoint_period)) {
            return bad("expected a number of seconds >= 0");
        }
    } else if (name == "--wu-cpu-time") {
        if (!to_seconds(value, opt.wu_cpu_time)) return bad("expected a number of seconds >= 0");
        // Records that the option was present, since an explicit 0 can't be told from the default
        // 0 by the value alone.
        opt.wu_cpu_time_given = true;
    } else if (name == "--fraction-done-start" || name == "--fraction-done-end") {
        // to_seconds() already refuses negative and non-finite numbers, so only the upper bound is
        // left to test. Both ends, 0 and 1, are allowed.
        if (!to_seconds(value, d) || d > 1) return bad("expected a number from 0 to 1");
        (name == "--fraction-done-start" ? opt.fraction_done_start : opt.fraction_done_end) = d;
    } else if (name == "--sysv") {
        opt.sysv = true;
    } else if (name == "--suspend-at") {
        return schedule(ControlAction::SUSPEND);
    } else if (name == "--resume-at") {
        return schedule(ControlAction::RESUME);
    } else if (name == "--quit-at") {
        return schedule(ControlAction::QUIT);
    } else if (name == "--abort-at") {
        return schedule(ControlAction::ABORT);
    } else if (name == "--stop-heartbeat-at") {
        return schedule(ControlAction::STOP_HEARTBEAT);
    } else if (name == "--wss" || name == "--max-wss") {
        // to_seconds() serves here as a plain check for a finite number >= 0. Because negatives
        // are refused, the initial -1 in both fields can only mean that the option was absent, and
        // an explicit 0 still counts as a size to send.
        if (!to_seconds(value, d)) return bad("expected a number of bytes >= 0");
        (name == "--wss" ? opt.wss : opt.max_wss) = d;
    } else if (name == "--restart-after-quit") {
        opt.restart_after_quit = true;
    } else if (name == "--max-restarts") {
        if (!to_int(value, 0, 1000, opt.max_restarts)) return bad("expected a whole number 0-1000");
    } else if (name == "--progress-interval") {
        // The number is stored before the minimum is tested, so after this error `opt` may hold a
        // value below 0.1; callers must not use `opt` when parsing fails.
        if (!to_seconds(value, opt.progress_interval) || opt.progress_interval < 0.1) {
            return bad("expected a number of seconds >= 0.1");
        }
    }
    // An option added to option_table needs its own branch above: without one it would reach this
    // line and be accepted with no effect.
    return true;
}

}  // namespace

bool parse_client_options(int argc, const char* const* argv, ClientOptions& opt,
                          std::string& error) {
    // Starts from the defaults, so a reused object doesn't carry over schedule entries or
    // application arguments, which are appended to.
    opt = ClientOptions();
    std::vector<std::string> positional;
    // Declared outside the loop because the loop after it continues from the same position to
    // collect the application's arguments.
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--") {
            ++i;
            break;
        }
        // An empty argument and a lone "-" count as positional. Anything longer that starts with
        // "-" is treated as an option, so a job directory with such a name has to be written like
        // "./-job".
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        // Only the first "=" separates, so "--report=a=b.json" gives the value "a=b.json".
        // Arguments with a single dash are not split and keep the "=" in their name.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // Must come before the table lookup: --check is listed as a FLAG, and the general rule
        // below would refuse its value.
        if (name == "--check" && inline_value) {
            // --check=JOB_DIR names the job directory.
            if (value.empty()) {
                error = "option --check= needs a job directory";
                return false;
            }
            opt.check = true;
            // Counted like a directory given on its own, so "--check=a b" fails with the error
            // about more than one job directory.
            positional.push_back(value);
            continue;
        }
        const OptionInfo* info = find_option(name);
        if (!info) {
            error = "unknown option " + name;
            return false;
        }
        if (info->kind == Kind::FLAG) {
            // Refusing the value keeps "--keep=0" from being read as a plain --keep.
            if (inline_value) {
                error = "option " + name + " takes no value";
                return false;
            }
        } else if (!inline_value) {
            if (i + 1 >= argc || !argv[i + 1]) {
                error = "option " + name + " needs a value (" + info->value_name + ")";
                return false;
            }
            // The next argument is taken whatever it looks like, and the increment keeps the loop
            // from seeing it again. So "--wu-cpu-time -5" reaches apply() and is reported as a bad
            // value, not as an unknown option.
            value = argv[++i];
        }
        if (!apply(name, value, opt, error)) return false;
    }
    // Without a "--" the index already equals argc and nothing is added. After one, arguments are
    // copied unexamined, even those that look like options of this program.
    for (; i < argc; ++i) opt.app_args.push_back(argv[i] ? argv[i] : "");
    // Placed before the job directory checks so that "--help" alone succeeds. Errors found inside
    // the loop have already returned by now, so an unknown option fails even next to --help.
    if (opt.show_help) return true;
    if (positional.empty()) {
        error = "no job directory given";
        return false;
    }
    if (positional.size() > 1) {
        error = "more than one job directory given (\"" + positional[0] + "\", \"" + positional[1] +
                "\"); pass application arguments after --";
        return false;
    }
    opt.job_dir = positional[0];
    if (opt.json && !opt.check) {
        error = "--json goes with --check";
        return false;
    }
    // Compared only here because either end may come first or be left at its default:
    // "--fraction-done-start 0.5" alone gives 0.5 to 1. Equal ends pass.
    if (opt.fraction_done_start > opt.fraction_done_end) {
        error = "--fraction-done-start is above --fraction-done-end";
        return false;
    }
    return true;
}

void print_client_help(FILE* out) {
    fprintf(out,
            "usage: kalto_client [OPTIONS] JOB_DIR [-- EXTRA_ARGS...]\n"
            "\n"
            "Runs the job in JOB_DIR on this machine the way the volunteer client runs it in\n"
            "one slot: the job's files go into a project directory, the slot gets a link file\n"
            "for each of them and an init_data.xml, the channel block is created, and the\n"
            "application is started in the slot with \"--nthreads N\" and EXTRA_ARGS. While it\n"
            "runs, kalto_client sends a heartbeat every second, shows the reported progress\n"
            "and sends the control messages you schedule or type. The application's standard\n"
            "output goes to kalto_stdout.txt in the slot. Afterwards it tells how the\n"
            "application ended, shows a table of the tasks and lists the files the job\n"
            "produced; after a failure, the cause and the end of stderr.txt; after a quit,\n"
            "how to resume. A run without --slot and --project-dir removes its temporary\n"
            "directory at the end unless --keep is given or the job can be resumed.\n"
            "\n"
            "exit status:\n"
            "%s"
            "\n"
            "Keys, when standard input is a terminal: s suspend, r resume, q quit, a abort,\n"
            "h help. Ctrl-C sends a quit, a second Ctrl-C an abort, a third kills the\n"
            "application.\n"
            "\n"
            "options (a value may also be given as --option=VALUE):\n",
            exit_status_table().c_str());
    for (const OptionInfo& s : option_table) {
        std::string head = std::string("  ") + s.name;
        if (s.kind == Kind::VALUE) head += std::string(" ") + s.value_name;
        fprintf(out, "%s\n", head.c_str());
        // Wrap the explanation at about 76 columns, indented.
        std::string text = s.help, line;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t next = text.find(' ', pos);
            // The last word has no space after it. Left as npos, `next + 1` would wrap to 0 and
            // the loop would start over forever.
            if (next == std::string::npos) next = text.size();
            std::string word = text.substr(pos, next - pos);
            // The limit of 70 plus the 6 spaces of indentation gives the 76 columns. With 60
            // characters in the line, a 9-letter word still fits (60 + 1 + 9 = 70) and a 10-letter
            // one wraps. The test for an empty line lets an overlong word stand on its own without
            // printing a blank line first.
            if (!line.empty() && line.size() + 1 + word.size() > 70) {
                fprintf(out, "      %s\n", line.c_str());
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            pos = next + 1;
        }
        if (!line.empty()) fprintf(out, "      %s\n", line.c_str());
    }
}

// A plain scan that needs no successful parse, so it still gives an answer when another option on
// the command line is wrong.
bool asks_for_check(int argc, const char* const* argv) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        std::string arg = argv[i];
        if (arg == "--") break;
        // rfind with position 0 can match only at the start, making it a prefix test. The "=" in
        // the prefix keeps "--checkpoint-period" from matching.
        if (arg == "--check" || arg.rfind("--check=", 0) == 0) return true;
    }
    return false;
}

std::vector<std::string> client_option_names() {
    std::vector<std::string> names;
    for (const OptionInfo& s : option_table) names.push_back(s.name);
    return names;
}

const char* control_message(ControlAction action) {
    switch (action) {
        case ControlAction::SUSPEND:
            return "<suspend/>";
        case ControlAction::RESUME:
            return "<resume/>";
        case ControlAction::QUIT:
            return "<quit/>";
        case ControlAction::ABORT:
            return "<abort/>";
        case ControlAction::STOP_HEARTBEAT:
            break;
    }
    // Callers have to test for null before they send or build a string from the result.
    return nullptr;
}

const char* control_action_name(ControlAction action) {
    switch (action) {
        case ControlAction::SUSPEND:
            return "suspend";
        case ControlAction::RESUME:
            return "resume";
        case ControlAction::QUIT:
            return "quit";
        case ControlAction::ABORT:
            return "abort";
        case ControlAction::STOP_HEARTBEAT:
            return "stop-heartbeat";
    }
    // Reached only by a value that is not one of the enumerators; unlike control_message(), the
    // result is never null and can be printed directly.
    return "?";
}

}  // namespace client
