// Codes exchanged with the client and their texts.

#ifndef KALTO_LIB_COMMON_DEFS_H
#define KALTO_LIB_COMMON_DEFS_H

// Network status.
#define NETWORK_STATUS_ONLINE 0
#define NETWORK_STATUS_WANT_CONNECTION 1
#define NETWORK_STATUS_WANT_DISCONNECT 2
#define NETWORK_STATUS_LOOKUP_PENDING 3

// Why the client contacted a scheduler.
#define RPC_REASON_USER_REQ 1
#define RPC_REASON_RESULTS_DUE 2
#define RPC_REASON_NEED_WORK 3
#define RPC_REASON_TRICKLE_UP 4
#define RPC_REASON_ACCT_MGR_REQ 5
#define RPC_REASON_INIT 6
#define RPC_REASON_PROJECT_REQ 7

// Run modes.
#define RUN_MODE_ALWAYS 1
#define RUN_MODE_AUTO 2
#define RUN_MODE_NEVER 3

// Suspend reasons (bit values).
#define SUSPEND_REASON_BATTERIES 1
#define SUSPEND_REASON_USER_ACTIVE 2
#define SUSPEND_REASON_USER_REQ 4
#define SUSPEND_REASON_TIME_OF_DAY 8
#define SUSPEND_REASON_BENCHMARKS 16
#define SUSPEND_REASON_DISK_SIZE 32
#define SUSPEND_REASON_NO_RECENT_INPUT 128
#define SUSPEND_REASON_INITIAL_DELAY 256
#define SUSPEND_REASON_EXCLUSIVE_APP_RUNNING 512
#define SUSPEND_REASON_CPU_USAGE 1024
#define SUSPEND_REASON_NETWORK_QUOTA_EXCEEDED 2048
#define SUSPEND_REASON_OS 4096
#define SUSPEND_REASON_WIFI_STATE 8192

// Texts of the codes above. Each returns a static text, never null; unknown
// codes give "unknown", "Unknown reason" or "unknown reason" respectively.
const char* network_status_string(int status);
const char* rpc_reason_string(int reason);
const char* run_mode_string(int mode);
// Only single bits have texts; 64 and combinations give "unknown reason".
const char* suspend_reason_string(int reason);

#endif  // KALTO_LIB_COMMON_DEFS_H
