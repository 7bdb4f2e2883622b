// Side-channel files: what the program and the client exchange through files
// in the slot directory besides the message channels.
//
//   "trickle_up.xml"           written by the program (kalto_send_trickle_up)
//   names holding "trickle_down" written by the client; only reported
//   "kalto_ufr_" + logical name empty; asks the client for an upload
//   "kalto_ufs_" + logical name written by the client: "<status>N" on its
//                              first line, the result of that upload
//
// The public functions are declared in api/kalto_api.h; this header holds
// the timer thread's share and the project-directory helper.
//
// Threads: the main thread raises the two announcement flags and the timer
// thread clears them; the timer thread records upload results, which the
// main thread may search at the same time (the list has its own mutex).

#ifndef KALTO_API_SIDE_CHANNELS_H
#define KALTO_API_SIDE_CHANNELS_H

#include <atomic>
#include <string>

#include "lib/filesys.h"

// The result of one upload, as read from its "kalto_ufs_" file.
struct UPLOAD_FILE_STATUS {
    std::string name;  // the logical file name
    int status;        // the client's result code for its upload
};

// Writes "projects/" followed by the escaped project URL (the client's
// directory for that project) into `dir`, cut to `dir_len` - 1 characters
// and terminated; nothing when `dir_len` < 1.
// REQUIRES: `url` not null; `dir` holds `dir_len` bytes.
void url_to_project_dir(const char* url, char* dir, int dir_len = KALTO_PATH_MAX);

namespace kalto_rt {

extern std::atomic<bool> have_new_trickle_up;   // "trickle_up.xml" to announce
extern std::atomic<bool> have_new_upload_file;  // an upload request to announce
extern std::atomic<bool> have_trickle_down;     // a trickle-down file may be there

// Acts on one message of the trickle-down channel: "<have_trickle_down/>"
// raises `have_trickle_down`; "<upload_file_status/>" reads every result
// file of the slot directory into the upload list (printing one line on
// standard error for each file that can't be opened or parsed).
// REQUIRES: `msg` NUL-terminated.
void handle_trickle_down_msg(const char* msg);

// Reads the upload results of the slot directory into the upload list.
void handle_upload_file_status();

// Builds the announcement of pending trickle-up and upload notices into
// `buf` (of `len` bytes): "<have_new_trickle_up/>\n", then
// "<have_new_upload_file/>\n", each when pending. Empty when none is.
void build_trickle_up_notice(char* buf, int len);

// Sends the pending notices on the trickle-up channel, if attached; clears
// both flags once the channel has taken them and leaves them for the next
// second when it is full.
void send_trickle_up_notices();

// Empties the upload list (tests only).
void clear_upload_file_status();

}  // namespace kalto_rt

#endif  // KALTO_API_SIDE_CHANNELS_H
