// Method table rows of users, terminal modes, attendance log and crash information (see
// control/method_list.h for the row format).
#pragma once

// LockTerminal, SetOfflineMode.
#define TRAX_MODE_METHODS(M)
// GetTALogCount, GetTALog, DelAllTALog.
#define TRAX_TALOG_METHODS(M)
// AccessValidation.
#define TRAX_VALIDATION_METHODS(M)
// GetCrashInfo, ClearCrashInfo.
#define TRAX_CRASH_METHODS(M)
// UserNum, UserGet, UserChk, UserAdd, UserDel, UserDelAll.
#define TRAX_USER_METHODS(M)
