// Reading job.xml for the job check (see job_check_read.h). The structure
// follows the wrapper's job reader: the file level, one task, the input and
// the output archive elements, each a loop on get_tag().

#include "tools/client/job_check_read.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/file_guard.h"
#include "lib/miofile.h"
#include "lib/str_util.h"
#include "tools/client/confine_report.h"
#include "tools/client/job_check_names.h"
#include "wrapper/job.h"

namespace client {

// Reads the text of job.xml the way the wrapper would, filling a CheckedJob and logging a finding
// where the wrapper would drop, cut or refuse something. JobReader goes through the text once with
// the wrapper's parser: the file level hands each container element to its own loop, which returns
// at the matching end tag. When an element reader refuses an element, the input is wound back,
// read again to find the reason, and then set to where the parser had stopped, so that the rest is
// read as the wrapper reads it. Findings carry positions in the text, which must therefore stay
// unchanged during the reading.
void CheckLog::error(const XmlPosition& at, const std::string& text) {
    diags.push_back({at.line, at.column(), true, text});
}

void CheckLog::warning(const XmlPosition& at, const std::string& text) {
    diags.push_back({at.line, at.column(), false, text});
}

// Adds the `error` flags, each 0 or 1; warnings() is what remains of the total.
int CheckLog::errors() const {
    int n = 0;
    for (const CheckDiag& d : diags) n += d.error;
    return n;
}

int CheckLog::warnings() const { return static_cast<int>(diags.size()) - errors(); }

// Counts newlines from the start of the text, so the cost grows with the offset. In "a\nb", offset
// 2 passes one newline: the line goes up by one and line_start becomes 2. An offset past the end
// stops at the end.
XmlPosition position_of(const std::string& text, size_t offset) {
    XmlPosition p;
    for (size_t i = 0; i < offset && i < text.size(); i++) {
        p.offset++;
        if (text[i] == '\n') {
            p.line++;
            p.line_start = p.offset;
        }
    }
    return p;
}

namespace {

using wrapper::TaskElement;

// The wrapper keeps output patterns in a buffer of this size.
constexpr int PATTERN_LEN = wrapper::ZIP_PATTERN_LEN;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The value a field keeps when an element is not taken, for a message.
std::string kept_text(const std::string& v) { return v.empty() ? "it empty" : quoted(v); }

// %g keeps six significant digits and drops trailing zeros, so 15.0 reads as "15" in a message.
std::string fmt_double(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// "$PROJECT_DIR" outside a quoted word splits into several arguments when
// the project's path holds a blank. Words are split as the task's command
// line is split at start: a word that begins with a quote runs to the next
// quote of the same kind.
bool has_unquoted_project_dir(const std::string& cmd) {
    // The test looks for the macro's name as written, so it needs the text from before macro
    // expansion.
    static const std::string macro = "$PROJECT_DIR";
    size_t i = 0, n = cmd.size();
    while (i < n) {
        while (i < n && is_ascii_space(static_cast<unsigned char>(cmd[i]))) i++;
        if (i >= n) break;
        size_t end;
        // Only a quote at the start of a word counts. In --dir="$PROJECT_DIR/x" the word begins
        // with a dash, so the macro is reported as unquoted.
        bool quoted_word = cmd[i] == '"' || cmd[i] == '\'';
        if (quoted_word) {
            end = cmd.find(cmd[i], i + 1);
            // An unclosed quote runs to the end of the line, and the macro inside it counts as
            // quoted.
            if (end == std::string::npos) end = n;
        } else {
            end = i;
            while (end < n && !is_ascii_space(static_cast<unsigned char>(cmd[end]))) end++;
        }
        if (!quoted_word && cmd.substr(i, end - i).find(macro) != std::string::npos) return true;
        // Steps over the closing quote or the blank that ended the word. At the end of the line
        // this gives n + 1, which ends the loop too.
        i = end + 1;
    }
    return false;
}

// Compiles `pattern` as the wrapper does. The library prints its reason
// on standard error; it is caught here, so that it shows in the check's own
// line. Returns re_comp_w's code; `msg` gets the library's words (or the
// text of the code when it printed none).
int compile_pattern(const char* pattern, tag_regexp*& re, std::string& msg) {
    // Text still buffered for standard error must go out before the descriptor is switched, or it
    // would land in the temporary file and be taken for the library's words.
    fflush(stderr);
    FilePtr caught(tmpfile());
    // If there is no temporary file or the descriptor can't be copied, `saved` is -1: the pattern
    // is still compiled, the library's words go to the real standard error, and `msg` comes from
    // re_error() below.
    int saved = caught ? dup(STDERR_FILENO) : -1;
    // This redirects standard error for the whole process until `saved` is put back, so nothing
    // else should write there in between.
    if (saved >= 0) dup2(fileno(caught.get()), STDERR_FILENO);
    int code = re_comp_w(&re, pattern);
    if (saved >= 0) {
        // The library's words may still sit in the stdio buffer; they have to be flushed while the
        // descriptor still leads to the temporary file.
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        // The copy is no longer needed once standard error is restored; left open, it would cost
        // one descriptor for each pattern.
        close(saved);
        // The writes through the duplicated descriptor moved the shared file offset to the end, so
        // reading has to start over from the beginning.
        rewind(caught.get());
        char line[256];
        static const char prefix[] = "REGEXP ERROR: ";
        while (fgets(line, sizeof line, caught.get())) {
            strip_whitespace(line);
            const char* p = strncmp(line, prefix, strlen(prefix)) ? line : line + strlen(prefix);
            // Several lines are joined with "; " and blank ones are skipped, so the reason fits
            // into one finding.
            if (*p) msg += (msg.empty() ? "" : "; ") + std::string(p);
        }
    }
    if (code && msg.empty()) {
        char text[256];
        re_error(code, nullptr, text, sizeof text);
        msg = text;
    }
    return code;
}

// One reader serves one text. Its methods share the parser's place in the input, so each expects
// the start tag of its element to have just been read and leaves the parser behind what it
// consumed.
class JobReader {
  public:
    // The reader keeps a reference to `text` and the parser reads from its buffer, so the string
    // must outlive the reader and not be changed meanwhile.
    JobReader(const std::string& text, CheckedJob& job, CheckLog& log)
        : text_(text), xp_(&mf_), job_(job), log_(log) {
        mf_.init_buf_read(text_.c_str());
    }

    void read_file();

  private:
    // A place in the input to come back to.
    struct Mark {
        // The read pointer and the parser's line count are separate state and must be saved and
        // restored together, or later findings would name wrong lines.
        const char* read_pos;
        XmlPosition position;
    };
    Mark mark() const { return {mf_.read_pos, xp_.position}; }
    // Puts back only the place in the input. The parser's current item and item_position stay as
    // they are, which lets an element reader be run a second time on the same start tag.
    void rewind(const Mark& m) {
        mf_.read_pos = m.read_pos;
        xp_.position = m.position;
    }

    // Elements whose content is passed over without further words: unknown
    // ones (already reported) and those a "/" in an attribute cut short.
    struct Quiet {
        // The names of the passed-over elements, outermost first. While it is not empty, text and
        // unknown elements bring no findings of their own.
        std::vector<std::string> open;
        bool active() const { return !open.empty(); }
        // An end tag closing the innermost one; true when it did.
        bool close(const char* item) {
            // `item + 1` is the name without its "/". An end tag that does not match the innermost
            // name leaves the stack as it is.
            if (open.empty() || item[0] != '/' || open.back() != item + 1) return false;
            open.pop_back();
            return true;
        }
    };

    bool read_root();
    void read_task(int number);
    void read_unzip_input();
    void read_zip_output();
    void read_kill_grace(const XmlPosition& at);

    // Start tag checks shared by every level. Reports a "/" inside an
    // attribute value; returns true when the tag was cut short by it (its
    // content then follows as if it were outside the element), after
    // making its content quiet.
    bool check_start_tag(Quiet& quiet);
    // An item the wrapper passes over at `level`: text, a stray end tag or
    // an unknown element.
    void report_other(const char* level, Quiet& quiet, const char* const* leftovers);
    // Says why the element reader for `name` (its start tag just read, the
    // reader's reading undone) did not take the element. `kept` is the value
    // the field keeps.
    void explain_refused(const char* name, const XmlPosition& at, ValueKind kind,
                         const std::string& kept);
    void explain_not_closed(const char* name, const XmlPosition& at, const std::string& where);

    bool read_task_element(const TaskElement& e, CheckedTask& t, const XmlPosition& at);
    void check_accepted(const TaskElement& e, CheckedTask& t, const XmlPosition& at,
                        const std::string& raw);

    const std::string& text_;
    MIOFILE mf_;
    XML_PARSER xp_;
    CheckedJob& job_;
    CheckLog& log_;
};

// The loop leaves early only at </job_desc>; running out of input is an error, and the job stays
// marked as not readable.
void JobReader::read_file() {
    if (!read_root()) return;
    Quiet quiet;
    // A refused kill_grace leaves its end tag to the file level.
    static const char* const LEFTOVERS[] = {"kill_grace", nullptr};
    int number = 0;
    while (!xp_.get_tag()) {
        // Copied before anything else is read, because item_position moves on with the parser.
        XmlPosition at = xp_.item_position;
        if (xp_.item_is_tag && xp_.match_tag("/job_desc")) {
            // Set only here, so a job counts as readable once its closing tag was reached, even
            // when there are errors inside it.
            job_.readable = true;
            size_t rest = static_cast<size_t>(xp_.position.offset);
            // Blanks and newlines after the end tag are fine; the first other character, even that
            // of a comment, gives the warning.
            size_t more = text_.find_first_not_of(" \t\n\v\f\r", rest);
            if (more != std::string::npos) {
                log_.warning(position_of(text_, more),
                             "the wrapper stops reading at </job_desc>: what follows is ignored");
            }
            return;
        }
        // Handled before the start tag checks, in both its long and its empty form, because
        // <confine> has a reader of its own.
        if (xp_.item_is_tag && (xp_.match_tag("confine") || xp_.match_tag("confine/"))) {
            if (read_confine_for_check(xp_)) log_.error(at, "<confine> is refused or not closed");
            continue;
        }
        if (xp_.item_is_tag && !strchr(xp_.item, '/')) {
            check_start_tag(quiet);
            if (xp_.match_tag("task")) {
                // Tasks are numbered from 1 in the order in which their start tags are met at this
                // level.
                read_task(++number);
                continue;
            }
            if (xp_.match_tag("unzip_input")) {
                read_unzip_input();
                continue;
            }
            if (xp_.match_tag("zip_output")) {
                // Offset 0 means "not set yet": <job_desc> comes first, so no <zip_output> can
                // start there. With several of them the first one's place is kept.
                if (job_.zip_output_at.offset == 0) job_.zip_output_at = at;
                read_zip_output();
                continue;
            }
            if (xp_.match_tag("kill_grace")) {
                read_kill_grace(at);
                continue;
            }
        } else if (xp_.item_is_tag && xp_.item[0] != '/') {
            // A self-closing element, or one cut short by a "/".
            if (check_start_tag(quiet)) continue;
        }
        report_other("job_desc", quiet, LEFTOVERS);
    }
    log_.error(xp_.item_position,
               "the file ends before </job_desc>: the wrapper can't parse the job file and "
               "runs nothing");
}

// Returns true with the parser just behind <job_desc>. Otherwise it logs one error on what was
// found instead, and nothing further of the file is read.
bool JobReader::read_root() {
    Mark start = mark();
    bool ok = xp_.parse_start("job_desc");
    job_.root_at = xp_.item_position;
    if (ok) return true;

    // Read the start again to say what stands in the way.
    rewind(start);
    char buf[XML_PARSER_ITEM_LEN];
    int r = xp_.get_aux(buf, sizeof buf, nullptr, 0);
    // One XML declaration may come before the root element, so the item after it is the one to
    // judge.
    if (r == SCAN_TAG && strstr(buf, "?xml")) r = xp_.get_aux(buf, sizeof buf, nullptr, 0);
    XmlPosition at = xp_.item_position;
    if (r == SCAN_EOF) {
        // Tells a file of nothing but blanks from one that has content but no element, such as a
        // lone comment.
        bool blank = text_.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
        log_.error(at, std::string(blank ? "the file is empty" : "the file holds no element") +
                           ": expected <job_desc>; the wrapper runs nothing");
    } else if (r != SCAN_TAG) {
        bool bom = text_.rfind("\xEF\xBB\xBF", 0) == 0;
        log_.error(at, std::string("text before the first element") +
                           (bom ? " (a byte order mark: save the file without one)" : "") +
                           ": expected <job_desc>; the wrapper runs nothing");
    } else {
        std::string root = buf;
        Quiet unused;
        xp_.item_is_tag = true;
        snprintf(xp_.item, sizeof xp_.item, "%s", buf);
        // If the start tag has a "/" in an attribute value, that is the real reason, and
        // check_start_tag() has already reported it. So <job_desc a="x/y"> is not called a wrong
        // first element.
        if (!check_start_tag(unused)) {
            log_.error(at, "the first element is <" + root +
                               ">, expected <job_desc>; the wrapper runs nothing");
        }
    }
    return false;
}

// Works on the raw text, because the parser's item no longer shows where a "/" stood. In <task
// a="x/y"> the name is "task" and the "/" lies between quotes, so the tag is reported and "task"
// made quiet. In <weight/> the "/" is outside quotes and nothing is reported.
bool JobReader::check_start_tag(Quiet& quiet) {
    // The raw tag, from its "<" to the first ">" (where the scanner ends it).
    size_t from = static_cast<size_t>(xp_.item_position.offset);
    // The first ">" ends the tag even inside quotes, so the text looked at is what the scanner
    // takes as the tag.
    size_t to = text_.find('>', from);
    if (to == std::string::npos) return false;
    std::string tag = text_.substr(from, to - from);
    // Starts at 1 to step over the "<"; the name ends at a blank or a "/".
    size_t name_end = 1;
    while (name_end < tag.size() && !is_ascii_space(static_cast<unsigned char>(tag[name_end])) &&
           tag[name_end] != '/') {
        name_end++;
    }
    bool in_quote = false;
    char q = 0;
    bool slash_in_value = false;
    for (size_t i = name_end; i < tag.size(); i++) {
        char c = tag[i];
        if (in_quote) {
            // Only the kind of quote that opened the value closes it, so an apostrophe inside
            // double quotes is part of the value.
            if (c == q) in_quote = false;
            if (c == '/') slash_in_value = true;
        } else if (c == '"' || c == '\'') {
            in_quote = true;
            q = c;
        }
    }
    if (!slash_in_value) return false;
    std::string name = tag.substr(1, name_end - 1);
    // A tag that also ends in "/" has no content and no end tag to wait for, so it must not be put
    // on the quiet stack, where it would silence what follows.
    bool self_closing = tag.back() == '/';
    log_.error(xp_.item_position,
               "a \"/\" in an attribute value of <" + name + "> makes the wrapper read it as <" +
                   name + "/>, an empty element" +
                   (self_closing ? std::string() : ": its content is not read as <" + name + ">") +
                   "; leave the \"/\" out of attributes");
    if (!self_closing) quiet.open.push_back(name);
    return true;
}

// The order of the tests matters: the empty name is dealt with before the code looks at the item's
// last character, and end tags before the quiet check, because an end tag may be what ends the
// quiet.
void JobReader::report_other(const char* level, Quiet& quiet, const char* const* leftovers) {
    XmlPosition at = xp_.item_position;
    if (!xp_.item_is_tag) {
        if (!quiet.active()) {
            log_.error(at, std::string("text directly inside <") + level +
                               ">: the wrapper passes it over: " + quoted(xp_.item));
        }
        return;
    }
    const char* item = xp_.item;
    if (item[0] == 0) {
        if (!quiet.active()) log_.error(at, "a tag without a name; the wrapper passes it over");
        return;
    }
    if (item[0] == '/') {
        if (quiet.close(item)) return;
        // The end tag of an element whose reader already had its say.
        for (const char* const* l = leftovers; l && *l; l++) {
            // A refused element was explained at its start tag; its end tag may still turn up here
            // and should not bring a second finding.
            if (strcmp(item + 1, *l) == 0) return;
        }
        if (!quiet.active()) {
            log_.error(at, std::string("</") + (item + 1) + "> closes no open element");
        }
        return;
    }
    if (quiet.active()) {
        // Nested elements are stacked too, so in <foo><foo></foo></foo> the first </foo> closes
        // only the inner one and the quiet lasts to the second.
        if (item[strlen(item) - 1] != '/') quiet.open.emplace_back(item);
        return;
    }
    std::string name = item;
    bool self_closing = name.back() == '/';
    if (self_closing) name.pop_back();
    // A known element in its short form is named as empty here; otherwise it would be called
    // unknown.
    if (self_closing && is_known_at(name, level)) {
        log_.error(at, "<" + name + "/> is empty and the wrapper passes it over; write <" + name +
                           ">...</" + name + ">");
        return;
    }
    log_.error(at, "unknown element <" + name + "> in <" + level + ">: the wrapper passes it over" +
                       advice_for_unknown(name, level));
    // The content of an unknown element is passed over quietly up to its end tag, so one wrong
    // name gives one finding and not one for each line inside.
    if (!self_closing) quiet.open.push_back(name);
}

void JobReader::explain_not_closed(const char* name, const XmlPosition& at,
                                   const std::string& where) {
    log_.error(at, std::string("<") + name + "> is not closed" + where);
}

// Reads up to two items after the start tag and judges by their kinds: a closed value is one piece
// of text followed by the element's own end tag. What departs from that gets its own message, and
// only a well-formed value is tried for conversion. It moves the parser, so the caller has to save
// and restore the place around the call.
void JobReader::explain_refused(const char* name, const XmlPosition& at, ValueKind kind,
                                const std::string& kept) {
    char value[XML_PARSER_ITEM_LEN];
    char next[XML_PARSER_ITEM_LEN];
    std::string end = std::string("/") + name;
    std::string keeps = "; the wrapper keeps " + kept;
    int r = xp_.get_aux(value, sizeof value, nullptr, 0);
    if (r == SCAN_EOF) return explain_not_closed(name, at, ": the file ends inside it");
    if (r == SCAN_TAG) {
        // The end tag came at once, so there is no value at all.
        if (end == value) {
            // Only a flag refuses an empty element.
            log_.error(at, std::string("an empty <") + name + "></" + name +
                               "> is not read as a flag" + keeps + "; write <" + name + "/>");
            return;
        }
        XmlPosition vat = xp_.item_position;
        return explain_not_closed(name, at,
                                  ": <" + std::string(value) + "> at line " +
                                      std::to_string(vat.line) + " follows in its place" +
                                      "; the wrapper loses this value");
    }
    XmlPosition vat = xp_.item_position;
    // A second piece of text means that a comment or a CDATA section divided the value, as in
    // 1<!-- x -->2.
    int r2 = xp_.get_aux(next, sizeof next, nullptr, 0);
    if (r2 == SCAN_EOF) return explain_not_closed(name, at, ": the file ends inside it");
    if (r2 != SCAN_TAG) {
        bool cdata = r == SCAN_CDATA || r2 == SCAN_CDATA;
        log_.error(vat, std::string(cdata ? "text mixed with CDATA" : "text split by a comment") +
                            " in <" + name + ">: the wrapper drops the whole value and keeps " +
                            kept +
                            (cdata ? "; put all of the value in one CDATA section or none" : ""));
        return;
    }
    if (end != next) {
        // Here the value is followed by a tag other than its own end tag. A wrong end tag such as
        // <weight>2</wieght> is named as such; a start tag means that the end tag was left out.
        if (next[0] == '/') {
            log_.error(at, std::string("<") + name + "> is closed by <" + next + ">, not </" +
                               name + ">: the wrapper loses this value and keeps " + kept);
        } else {
            explain_not_closed(name, at,
                               std::string(": <") + next +
                                   "> follows its value; the wrapper "
                                   "loses this value and keeps " +
                                   kept);
        }
        return;
    }
    // The value is there and closed, but does not convert.
    errno = 0;
    char* stop = nullptr;
    if (kind == ValueKind::NUMBER) {
        strtod(value, &stop);
    } else {
        // Base 0 accepts hexadecimal and octal forms as well, so 0x1 counts as a number here.
        strtol(value, &stop, 0);
    }
    // The conversion took the whole value if it stopped at the terminating NUL; in "12x" it stops
    // at the "x" and the value is no number.
    bool whole = stop && *stop == 0;
    std::string what = kind == ValueKind::NUMBER ? "a number" : "a flag (0 or 1)";
    // A value that was read whole can still have set errno: "1e999" is a well-formed number but
    // too large for a double.
    if (whole && errno) {
        log_.error(vat, std::string(name) + " " + quoted(value) + " is out of range" + keeps);
    } else {
        log_.error(vat, std::string(name) + " " + quoted(value) + " is not " + what + keeps +
                            (kind == ValueKind::FLAG
                                 ? "; write <" + std::string(name) + "/> or 1 for yes, 0 for no"
                                 : std::string()));
    }
}

// Tries one entry of the wrapper's element table on the current item. True means the item was
// dealt with, whether its value was taken or refused with a finding; false means the caller should
// try the next entry.
bool JobReader::read_task_element(const TaskElement& e, CheckedTask& t, const XmlPosition& at) {
    wrapper::TASK& task = t.task;
    std::string raw;
    bool ok = false;
    std::string kept;
    // Taken before the value is consumed, so that a refused element can be read again from just
    // behind its start tag.
    Mark before = mark();
    switch (e.kind) {
        case ValueKind::STRING: {
            std::string& field = task.*e.text;
            // Noted before parsing, because the message on a refused value has to name what the
            // field held until then.
            kept = kept_text(field);
            ok = xp_.parse_string(e.name, field);
            raw = field;
            break;
        }
        case ValueKind::MACRO: {
            kept = e.text ? kept_text(task.*e.text) : "the environment as it was";
            ok = xp_.parse_string(e.name, raw);
            if (!ok) break;
            // The wrapper's expansion, refused as the wrapper refuses it.
            char buf[wrapper::MACRO_BUF_LEN];
            // The buffer needs one byte for the terminating NUL, so a text of exactly
            // MACRO_BUF_LEN characters is already too long.
            bool fits = raw.size() < sizeof buf;
            if (fits) {
                memcpy(buf, raw.c_str(), raw.size() + 1);
                fits = wrapper::macro_substitute(buf) == 0;
            }
            if (!fits) {
                log_.error(at, std::string(e.name) + " is over " +
                                   std::to_string(wrapper::MACRO_BUF_LEN - 1) +
                                   " characters after macro expansion: the wrapper refuses the "
                                   "job");
                // The element counts as dealt with, but the field keeps its old value and
                // check_accepted() is not run on it.
                return true;
            }
            // Elements with a list add one entry each time they occur; for the others a later
            // element replaces the earlier value.
            if (e.list) {
                (task.*e.list).emplace_back(buf);
            } else {
                task.*e.text = buf;
            }
            break;
        }
        case ValueKind::NUMBER:
            kept = fmt_double(task.*e.number);
            ok = xp_.parse_double(e.name, task.*e.number);
            break;
        case ValueKind::FLAG: {
            bool& field = task.*e.flag;
            kept = field ? "1 (yes)" : "0 (no)";
            ok = xp_.parse_bool(e.name, field);
            break;
        }
    }
    if (ok) {
        check_accepted(e, t, at, raw);
        return true;
    }
    // The current item is still the start tag if this element was meant but refused.
    if (!xp_.match_tag(e.name)) {
        // "<weight/>": the number readers do not take the short form.
        if (strlen(xp_.item) == strlen(e.name) + 1 && !strncmp(xp_.item, e.name, strlen(e.name))) {
            log_.error(at, std::string("<") + xp_.item + "> is not read: the wrapper keeps " +
                               kept + "; write <" + e.name + ">VALUE</" + e.name + ">");
            return true;
        }
        return false;
    }
    // The place where the wrapper's parser stopped after the refusal. Explaining reads on from
    // `before` and may end elsewhere; going back to `after` keeps the rest of the file in step
    // with the wrapper.
    Mark after = mark();
    rewind(before);
    explain_refused(e.name, at, e.kind, kept);
    rewind(after);
    return true;
}

// Runs after an element's value was stored. The element is recognised by the member it fills, not
// by its name, so the tests hold even if the table renames it. `raw` is the text before macro
// expansion, and is empty for numbers and flags.
void JobReader::check_accepted(const TaskElement& e, CheckedTask& t, const XmlPosition& at,
                               const std::string& raw) {
    const wrapper::TASK& task = t.task;
    if (e.text == &wrapper::TASK::application) {
        // An empty <application> counts as none, and the last one in a task decides.
        t.has_application = !task.application.empty();
        t.application_at = at;
        if (task.application.size() >= static_cast<size_t>(wrapper::TASK_APP_NAME_LEN)) {
            log_.error(at, "application is " + std::to_string(task.application.size()) +
                               " characters, over the limit of " +
                               std::to_string(wrapper::TASK_APP_NAME_LEN - 1) +
                               ": the wrapper refuses the task");
        }
    } else if (e.text == &wrapper::TASK::command_line) {
        if (has_unquoted_project_dir(raw)) {
            log_.warning(at,
                         "$PROJECT_DIR is not quoted in <command_line>: a project path with "
                         "a blank splits into several arguments; write \"$PROJECT_DIR/...\"");
        }
    } else if (e.number == &wrapper::TASK::weight) {
        // Tested before the sign, because a NaN is not below 0 and would otherwise pass unnoticed.
        if (!std::isfinite(task.weight)) {
            log_.error(at, "weight " + fmt_double(task.weight) +
                               " is not a finite number: the job's fractions are lost");
        } else if (task.weight < 0) {
            log_.error(at, "weight " + fmt_double(task.weight) +
                               " is below 0: the job's fraction done runs backwards");
        }
    } else if (e.flag == &wrapper::TASK::daemon && !task.daemon) {
        log_.warning(at, "<daemon> with a value of 0: this task is not a daemon and runs in turn");
    }
    // The files a task reads or writes, for the duplicate check: every
    // string element but the program.
    if (e.kind == ValueKind::STRING && e.text != &wrapper::TASK::application && !raw.empty()) {
        // Kept for the whole job and not per task, so that names used by different tasks can be
        // compared.
        job_.task_files.push_back({e.name, {raw, at}});
    }
}

// Reads up to </task> and only then adds the task to the job. Each tag is offered to the wrapper's
// element table first; what no entry takes goes to report_other().
void JobReader::read_task(int number) {
    CheckedTask t;
    t.number = number;
    t.at = xp_.item_position;
    Quiet quiet;
    // The end tags of elements whose reader already had its say.
    static const std::vector<const char*> LEFTOVERS = [] {
        std::vector<const char*> names;
        for (const TaskElement& e : wrapper::task_elements()) names.push_back(e.name);
        // The null pointer ends the list for the loop in report_other().
        names.push_back(nullptr);
        return names;
    }();
    while (!xp_.get_tag()) {
        XmlPosition at = xp_.item_position;
        if (xp_.item_is_tag && xp_.match_tag("/task")) {
            job_.tasks.push_back(std::move(t));
            return;
        }
        if (!xp_.item_is_tag) {
            report_other("task", quiet, LEFTOVERS.data());
            continue;
        }
        bool cut_short = xp_.item[0] != '/' && check_start_tag(quiet);
        bool taken = false;
        for (const TaskElement& e : wrapper::task_elements()) {
            if (read_task_element(e, t, at)) {
                taken = true;
                break;
            }
        }
        // A <task> inside a task opens no new one: `t` goes on collecting, so the second task's
        // <application> replaces the first's, and one </task> ends both.
        if (xp_.match_tag("task") || (cut_short && xp_.match_tag("task/"))) {
            log_.error(t.at, "<task> is not closed: the <task> at line " + std::to_string(at.line) +
                                 " starts inside it, and the wrapper reads both as one task");
            continue;
        }
        // A tag cut short by a "/" already has its finding; passing it on would report it twice.
        if (taken || cut_short) continue;
        report_other("task", quiet, LEFTOVERS.data());
    }
    // Only a file that ends inside the task gets here, and `t` is dropped without being added to
    // the job.
    log_.error(t.at,
               "<task> is not closed: the file ends inside it; the wrapper drops this "
               "task and can't parse the job file");
}

void JobReader::read_unzip_input() {
    // Kept for the error at the end of the file, when item_position has long moved on.
    XmlPosition start = xp_.item_position;
    Quiet quiet;
    static const char* const LEFTOVERS[] = {"zipfilename", nullptr};
    while (!xp_.get_tag()) {
        XmlPosition at = xp_.item_position;
        if (xp_.item_is_tag && xp_.match_tag("/unzip_input")) return;
        std::string name;
        Mark before = mark();
        bool cut_short = xp_.item_is_tag && xp_.item[0] != '/' && check_start_tag(quiet);
        if (xp_.item_is_tag && xp_.parse_string("zipfilename", name)) {
            if (name.empty()) {
                log_.error(at,
                           "empty <zipfilename> in <unzip_input>: the wrapper finds no "
                           "archive of that name and the job fails");
            }
            // Each <zipfilename> adds an archive, so one <unzip_input> may name several. An empty
            // name is kept in the list too, besides being reported.
            job_.unzip_inputs.push_back({name, at});
            continue;
        }
        if (xp_.item_is_tag && xp_.match_tag("zipfilename")) {
            Mark after = mark();
            rewind(before);
            explain_refused("zipfilename", at, ValueKind::STRING, "no archive");
            rewind(after);
            continue;
        }
        if (!cut_short) report_other("unzip_input", quiet, LEFTOVERS);
    }
    log_.error(start, "<unzip_input> is not closed: the file ends inside it");
}

// Unlike the input archives there is a single output archive name for the job, while patterns add
// up, also across several <zip_output> elements.
void JobReader::read_zip_output() {
    XmlPosition start = xp_.item_position;
    Quiet quiet;
    static const char* const LEFTOVERS[] = {"zipfilename", "filename", nullptr};
    while (!xp_.get_tag()) {
        XmlPosition at = xp_.item_position;
        if (xp_.item_is_tag && xp_.match_tag("/zip_output")) return;
        bool cut_short = xp_.item_is_tag && xp_.item[0] != '/' && check_start_tag(quiet);
        Mark before = mark();
        if (xp_.item_is_tag && xp_.parse_string("zipfilename", job_.zip_output.name)) {
            job_.zip_output.at = at;
            // The last name decides: an empty <zipfilename> after a good one leaves the job
            // without an output archive.
            job_.has_zip_output = !job_.zip_output.name.empty();
            continue;
        }
        char pattern[PATTERN_LEN];
        if (xp_.item_is_tag && xp_.parse_str("filename", pattern, sizeof pattern)) {
            // Read again in full to see whether the wrapper's buffer cut it.
            Mark after = mark();
            // The current item is still <filename>, so after going back the same element can be
            // parsed again, this time into a string without a length limit.
            rewind(before);
            std::string full;
            xp_.parse_string("filename", full);
            rewind(after);
            // The buffer holds PATTERN_LEN - 1 characters and a NUL, so a pattern of PATTERN_LEN
            // characters already loses its last one.
            if (full.size() >= static_cast<size_t>(PATTERN_LEN)) {
                log_.error(at, "output pattern is " + std::to_string(full.size()) +
                                   " characters: the wrapper cuts it to " +
                                   std::to_string(PATTERN_LEN - 1) + " and uses " +
                                   quoted(pattern));
            }
            CheckedPattern p;
            p.text = pattern;
            p.at = at;
            tag_regexp* re = nullptr;
            std::string msg;
            // The pattern is compiled from the buffer as the wrapper has it, so one that was cut
            // in the middle of a group fails here too.
            int code = compile_pattern(pattern, re, msg);
            if (code) {
                log_.error(at, "output pattern " + quoted(pattern) + " does not compile: " + msg +
                                   " (re_comp_w() code " + std::to_string(code) +
                                   "); the wrapper ends with exit status 1");
            } else {
                // From here on the CheckedPattern owns the compiled expression. After a failed
                // compile `re` stays null, and the pattern is still listed so that the summary can
                // show it.
                p.re.reset(re);
            }
            job_.patterns.push_back(std::move(p));
            continue;
        }
        if (xp_.item_is_tag && (xp_.match_tag("zipfilename") || xp_.match_tag("filename"))) {
            // The tag's name is copied first, because both the explanation and the choice of its
            // wording depend on which of the two it was.
            std::string name = xp_.item;
            Mark after = mark();
            rewind(before);
            explain_refused(name.c_str(), at, ValueKind::STRING,
                            name == "filename" ? "no pattern" : "the archive name as it was");
            rewind(after);
            continue;
        }
        if (!cut_short) report_other("zip_output", quiet, LEFTOVERS);
    }
    log_.error(start, "<zip_output> is not closed: the file ends inside it");
}

void JobReader::read_kill_grace(const XmlPosition& at) {
    // As the wrapper: a number from 0 to KILL_GRACE_MAX replaces the grace,
    // anything else leaves the grace as it was.
    std::string kept = fmt_double(job_.kill_grace);
    Mark before = mark();
    // Parsed into a local variable, so that a number out of range never reaches the job's
    // kill_grace.
    double v = 0;
    if (xp_.parse_double("kill_grace", v)) {
        if (wrapper::kill_grace_in_range(v)) {
            job_.kill_grace = v;
            // Tells a grace given in job.xml from the default, even when both have the same value.
            job_.kill_grace_set = true;
        } else {
            log_.error(at, "kill_grace " + fmt_double(v) +
                               " is not a number of seconds from 0 to " +
                               fmt_double(wrapper::KILL_GRACE_MAX) + "; the wrapper keeps " + kept);
        }
        return;
    }
    // As for a task's elements: explain from behind the start tag, then go on from where the
    // parser stopped.
    Mark after = mark();
    rewind(before);
    explain_refused("kill_grace", at, ValueKind::NUMBER, kept);
    rewind(after);
}

}  // namespace

void read_job_for_check(const std::string& text, CheckedJob& job, CheckLog& log) {
    // Such a file is no job file: the wrapper stops reading at the NUL and
    // fails the job there. What comes before it is checked all the same.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        log.error(position_of(text, nul), "a NUL byte: job.xml must be text");
    }
    // Without a NUL `nul` is npos and the whole text is copied. The part kept starts at the same
    // place, so its offsets and line numbers are also those of the file.
    std::string upto = text.substr(0, nul);
    // `upto` is declared first and so outlives the reader, which only refers to it.
    JobReader reader(upto, job, log);
    reader.read_file();
}

}  // namespace client
