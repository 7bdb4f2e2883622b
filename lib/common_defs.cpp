/*
 * Maps four families of integer codes to short English texts, one switch per family. The functions
 * are independent of one another and share no state; each compares its whole argument with the
 * known codes and ends at a last return for anything else. The results are string literals, so a
 * caller may keep the pointer for the life of the program and must not free or modify it.
 */
#include "lib/common_defs.h"

const char* network_status_string(int status) {
    switch (status) {
        // ONLINE is 0, so a zero-initialised status reads as "online" and not as unknown.
        case NETWORK_STATUS_ONLINE:
            return "online";
        case NETWORK_STATUS_WANT_CONNECTION:
            return "need connection";
        case NETWORK_STATUS_WANT_DISCONNECT:
            return "don't need connection";
        case NETWORK_STATUS_LOOKUP_PENDING:
            return "reference site lookup pending";
    }
    return "unknown";
}

const char* rpc_reason_string(int reason) {
    switch (reason) {
        // These codes start at 1; a reason of 0 matches no case and comes out as "Unknown reason".
        case RPC_REASON_USER_REQ:
            return "Requested by user";
        case RPC_REASON_RESULTS_DUE:
            return "To report completed tasks";
        case RPC_REASON_NEED_WORK:
            return "To fetch work";
        case RPC_REASON_TRICKLE_UP:
            return "To send trickle-up message";
        case RPC_REASON_ACCT_MGR_REQ:
            return "Requested by account manager";
        case RPC_REASON_INIT:
            return "Project initialization";
        case RPC_REASON_PROJECT_REQ:
            return "Requested by project";
    }
    return "Unknown reason";
}

const char* run_mode_string(int mode) {
    switch (mode) {
        case RUN_MODE_ALWAYS:
            return "always";
        case RUN_MODE_AUTO:
            return "according to prefs";
        case RUN_MODE_NEVER:
            return "never";
    }
    return "unknown";
}

// The codes are powers of two, but the switch tests equality, not bits: 1 gives "on batteries",
// while 1 + 2 = 3 matches no case. Split a combined mask into single bits before calling.
const char* suspend_reason_string(int reason) {
    switch (reason) {
        case SUSPEND_REASON_BATTERIES:
            return "on batteries";
        case SUSPEND_REASON_USER_ACTIVE:
            return "computer is in use";
        case SUSPEND_REASON_USER_REQ:
            return "user request";
        case SUSPEND_REASON_TIME_OF_DAY:
            return "time of day";
        case SUSPEND_REASON_BENCHMARKS:
            return "CPU benchmarks in progress";
        case SUSPEND_REASON_DISK_SIZE:
            return "need disk space - check preferences";
        case SUSPEND_REASON_NO_RECENT_INPUT:
            return "no recent user activity";
        case SUSPEND_REASON_INITIAL_DELAY:
            return "initial delay";
        case SUSPEND_REASON_EXCLUSIVE_APP_RUNNING:
            return "an exclusive app is running";
        case SUSPEND_REASON_CPU_USAGE:
            return "CPU is busy";
        case SUSPEND_REASON_NETWORK_QUOTA_EXCEEDED:
            return "network transfer limit exceeded";
        case SUSPEND_REASON_OS:
            return "requested by operating system";
        case SUSPEND_REASON_WIFI_STATE:
            return "device is not on wifi";
    }
    return "unknown reason";
}
