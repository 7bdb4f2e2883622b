// Message channels between the client and the program.
//
// The client and the program share one 8,192-byte block of memory: eight
// one-slot mailboxes (MSG_CHANNEL), each carrying short text messages in one
// direction only. A channel's first byte is its full flag; the rest holds
// the waiting message, NUL-terminated. The block is laid out byte for byte as
// the client expects, so the types below must not gain fields or padding.
//
// There is no lock between the two processes. The full flag is the only
// hand-off: a sender writes the whole text before it sets the flag (release),
// and a receiver copies the whole text out before it clears the flag
// (release); both read the flag with acquire. Every channel in use has
// exactly one writing side and one reading side.
//
// Text in a channel comes from the other process and is not trusted: reading
// never looks past the channel's 1,024 bytes, even when the peer left the
// text without a terminator.
//
// Threads: each channel operation is safe against the peer process. Threads
// of one process may send on the same channel at the same time (one of them
// then finds it full); only one thread may read a given channel.
#ifndef KALTO_API_APP_IPC_H
#define KALTO_API_APP_IPC_H

#include <cstddef>

// Size of one channel in bytes: the flag byte and the text slot.
#define MSG_CHANNEL_SIZE 1024
// Longest message text a channel carries (the slot holds it and its NUL).
#define MSG_CHANNEL_MAX_TEXT 1022
// Size of the whole channel block.
#define SHM_CHANNELS_SIZE 8192
// Name of the mapped file in the slot directory used when the init data's
// shm_key is -1.
#define MMAPPED_FILE_NAME "kalto_mmap_file"

// One single-slot mailbox. Byte 0 is the full flag (0 empty, anything else
// full); bytes 1 to 1023 hold the text.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // When the channel is full, returns false and stores nothing. Otherwise
    // copies msg's first 1,022 characters into the slot, terminated, marks
    // the channel full and returns true.
    // REQUIRES: msg is a NUL-terminated text.
    bool send_msg(const char* msg);

    // Stores msg (cut to 1,022 characters) and marks the channel full whether
    // or not it was full; a message not yet read is lost.
    // REQUIRES: msg is a NUL-terminated text.
    void send_msg_overwrite(const char* msg);

    // When the channel is empty, returns false and leaves buf untouched.
    // Otherwise copies the waiting text into buf (at most 1,022 characters,
    // always terminated, even when the peer's text has no terminator), marks
    // the channel empty and returns true.
    // REQUIRES: buf holds at least MSG_CHANNEL_MAX_TEXT + 1 (1,023) bytes.
    bool get_msg(char* buf);
};

// The channel block, in the order and at the offsets the client uses.
struct SHM_CHANNELS {
    MSG_CHANNEL control_request;   // client -> program: suspend, resume, quit, abort, ...
    MSG_CHANNEL spare_channel;     // not used by this program
    MSG_CHANNEL graphics_request;  // client -> program: graphics mode requests
    MSG_CHANNEL graphics_reply;    // program -> client: mode acknowledgement, URLs
    MSG_CHANNEL heartbeat;         // client -> program: heartbeat, working-set sizes
    MSG_CHANNEL app_status;        // program -> client: CPU times, fraction done
    MSG_CHANNEL trickle_up;        // program -> client: new trickle-up / upload request
    MSG_CHANNEL trickle_down;      // client -> program: trickle-down / upload results
};

static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE, "channel layout is fixed");
static_assert(sizeof(SHM_CHANNELS) == SHM_CHANNELS_SIZE, "channel block layout is fixed");
static_assert(offsetof(SHM_CHANNELS, heartbeat) == 4096, "channel block layout is fixed");
static_assert(offsetof(SHM_CHANNELS, trickle_down) == 7168, "channel block layout is fixed");

// Graphics modes: indexes into xml_graphics_modes.
#define MODE_UNSUPPORTED 0
#define MODE_HIDE_GRAPHICS 1
#define MODE_WINDOW 2
#define MODE_FULLSCREEN 3
#define MODE_BLANKSCREEN 4
#define MODE_REREAD_PREFS 5
#define MODE_QUIT 6
#define NGRAPHICS_MSGS 7

// The message text of each graphics mode, indexed by the MODE_ constants:
// "<mode_unsupported/>", "<mode_hide_graphics/>", "<mode_window/>",
// "<mode_fullscreen/>", "<mode_blankscreen/>", "<reread_prefs/>",
// "<mode_quit/>".
extern const char* const xml_graphics_modes[NGRAPHICS_MSGS];

// A decoded graphics request.
struct GRAPHICS_MSG {
    int mode;                  // MODE_ constant; MODE_UNSUPPORTED when no mode text is present
    char window_station[256];  // empty when absent
    char desktop[256];         // empty when absent
    char display[256];         // empty when absent

    // mode 0, all texts empty.
    GRAPHICS_MSG();
};

// Holder of the attached channel block. It does not own the mapping: whoever
// attached the block detaches it.
struct APP_CLIENT_SHM {
    // The attached block, or null before attaching.
    SHM_CHANNELS* segment;

    // segment = null.
    APP_CLIENT_SHM();

    // Sets the whole block to zero, so that every channel is empty. Does
    // nothing when segment is null.
    void reset_msgs();

    // Decodes a graphics request. Each of window_station, desktop and display
    // takes the value of its element in msg and keeps its old value when the
    // element is absent (values cut to 255 characters). mode becomes the
    // highest index whose mode text occurs anywhere in msg, or
    // MODE_UNSUPPORTED when none does. Returns 0.
    // REQUIRES: msg is a NUL-terminated text.
    int decode_graphics_msg(char* msg, GRAPHICS_MSG& m);
};

#endif  // KALTO_API_APP_IPC_H
