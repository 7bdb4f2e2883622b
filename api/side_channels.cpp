// Side-channel files: trickle-up and trickle-down messages, upload requests
// and upload results.

#include "api/side_channels.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "api/alarm_block.h"
#include "api/app_ipc.h"
#include "api/filename.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/url.h"

namespace kalto_rt {

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
// A trickle-down file may have arrived before the program started.
std::atomic<bool> have_trickle_down{true};

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

constexpr char TRICKLE_UP_FILE[] = "trickle_up.xml";
constexpr char UPLOAD_REQUEST_PREFIX[] = "kalto_ufr_";
constexpr char UPLOAD_RESULT_PREFIX[] = "kalto_ufs_";
constexpr int UPLOAD_FILE_NAME_SIZE = 256;

// Upload results, oldest first. Appended on the timer thread, searched on
// the main thread (with SIGALRM held back, see api/alarm_block.h).
std::mutex upload_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// Records one result. Result files stay in the slot, so every notice reads
// them all again; a result already recorded is not added a second time (a
// search finds the first entry of a name, so a repeat could never be seen
// and would only make the list grow with every notice).
void add_upload_status(const std::string& name, int status) {
    std::lock_guard<std::mutex> lock(upload_mutex);
    for (const auto& u : upload_file_status) {
        if (u.name == name && u.status == status) return;
    }
    upload_file_status.push_back({name, status});
}

// Opens a result file for reading. Only regular files are taken: opening a
// FIFO left in the slot would block the timer thread for good.
FILE* open_result_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) || !S_ISREG(sb.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// The integer after "<status>" in `line`: decimal, hexadecimal with 0x or
// octal with a leading 0. False when there is no such tag or no number, or
// the number does not fit an int.
bool parse_upload_status(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    p += strlen("<status>");
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 0);
    if (end == p || errno || v < INT_MIN || v > INT_MAX) return false;
    status = static_cast<int>(v);
    return true;
}

}  // namespace

void url_to_project_dir(const char* url, char* dir, int dir_len) {
    if (dir_len < 1) return;
    std::string escaped(strlen(url) + 1, '\0');
    escape_project_url(url, escaped.data());
    snprintf(dir, dir_len, "%s/%s", "projects", escaped.c_str());
}

namespace kalto_rt {

void handle_upload_file_status() {
    char dir[KALTO_PATH_MAX];
    if (relative_to_absolute("", dir)) return;
    DirScanner scanner(dir);
    std::string name;
    const size_t plen = strlen(UPLOAD_RESULT_PREFIX);
    while (scanner.scan(name)) {
        if (name.compare(0, plen, UPLOAD_RESULT_PREFIX) != 0) continue;
        std::string logical_name = name.substr(plen);
        char pbuf[64];
        FilePtr f(open_result_file(std::string(dir) + "/" + name));
        if (!f) {
            kalto_rt::timer_thread_log("%s handle_file_upload_status: can't open %s\n",
                                       kalto_msg_prefix(pbuf, sizeof(pbuf)), name.c_str());
            continue;
        }
        char line[256] = "";
        const bool have_line = fgets(line, sizeof(line), f.get()) != nullptr;
        f.reset();
        int status;
        if (have_line && parse_upload_status(line, status)) {
            add_upload_status(logical_name, status);
            continue;
        }
        // The line as read, its own newline included; only an empty file,
        // which has no line at all, is named by its entry.
        kalto_rt::timer_thread_log("%s handle_upload_file_status: can't parse %s\n",
                                   kalto_msg_prefix(pbuf, sizeof(pbuf)),
                                   have_line ? line : name.c_str());
    }
}

void handle_trickle_down_msg(const char* msg) {
    if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

void build_trickle_up_notice(char* buf, int len) {
    if (len < 1) return;
    snprintf(buf, len, "%s%s", have_new_trickle_up ? "<have_new_trickle_up/>\n" : "",
             have_new_upload_file ? "<have_new_upload_file/>\n" : "");
}

void send_trickle_up_notices() {
    char buf[MSG_BUF_SIZE];
    build_trickle_up_notice(buf, sizeof(buf));
    if (!buf[0] || !app_client_shm) return;
    if (app_client_shm->segment->trickle_up.send_msg(buf)) {
        have_new_trickle_up = false;
        have_new_upload_file = false;
    }
}

void clear_upload_file_status() {
    AlarmBlock no_alarm;
    std::lock_guard<std::mutex> lock(upload_mutex);
    upload_file_status.clear();
}

}  // namespace kalto_rt

int kalto_send_trickle_up(const char* variety, const char* text) {
    if (!options.handle_trickle_up_msgs) return ERR_NO_OPTION;
    FilePtr f(fopen(TRICKLE_UP_FILE, "wb"));
    if (!f) return ERR_FOPEN;
    fprintf(f.get(), "<variety>%s</variety>\n", variety);
    size_t n = strlen(text);
    bool whole = fwrite(text, n, 1, f.get()) == 1;
    // A write error may show only when the buffer is flushed.
    if (fclose(f.release())) whole = false;
    if (!whole) return ERR_WRITE;
    have_new_trickle_up = true;
    return 0;
}

int kalto_receive_trickle_down(char* buf, int len) {
    if (!options.handle_trickle_down_msgs || !have_trickle_down) return 0;
    if (len < 1) return 0;
    char dir[KALTO_PATH_MAX];
    if (relative_to_absolute("", dir)) return 0;
    DirScanner scanner(dir);
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") != std::string::npos) {
            snprintf(buf, len, "%s", name.c_str());
            return 1;
        }
    }
    have_trickle_down = false;
    return 0;
}

int kalto_upload_file(const std::string& name) {
    std::string physical;
    kalto_resolve_filename_s(name.c_str(), physical);
    std::string request = UPLOAD_REQUEST_PREFIX + name;
    if (request.size() >= UPLOAD_FILE_NAME_SIZE) return ERR_BUFFER_OVERFLOW;
    FilePtr f(fopen(request.c_str(), "w"));
    if (!f) return ERR_FOPEN;
    have_new_upload_file = true;
    return 0;
}

int kalto_upload_status(const std::string& name) {
    AlarmBlock no_alarm;
    std::lock_guard<std::mutex> lock(upload_mutex);
    for (const auto& u : upload_file_status) {
        if (u.name == name) return u.status;
    }
    return ERR_NOT_FOUND;
}
