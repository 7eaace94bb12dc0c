// Method table rows of users, terminal modes, attendance log and crash information (see
// control/method_list.h for the row format).
#pragma once

// The lock and offline mode and the access validation: Models 2, 3 and 10, and Model 6 with
// ModelVariant 1.
#define TRAX_RECORDS_MODE_GUARD (::trax::Guard::For(::trax::ModelSet::Of({2, 3, 10}).With(6, 1)))
// The attendance log: Models 3 and 10, and Model 6 with ModelVariant 1.
#define TRAX_RECORDS_TALOG_GUARD (::trax::Guard::For(::trax::ModelSet::Of({3, 10}).With(6, 1)))
// The crash record: Models 5 to 10.
#define TRAX_RECORDS_CRASH_GUARD (::trax::Guard::For(::trax::ModelSet::Range(5, 10)))
// The user list: Model 10, and Model 6 with ModelVariant 1.
#define TRAX_RECORDS_USER_GUARD (::trax::Guard::For(::trax::ModelSet::Of({10}).With(6, 1)))

// LockTerminal, SetOfflineMode.
#define TRAX_MODE_METHODS(M)                                          \
  M(LockTerminal, Byte, TRAX_RECORDS_MODE_GUARD, (In, Boolean, Mode)) \
  M(SetOfflineMode, Byte, TRAX_RECORDS_MODE_GUARD, (In, Boolean, Mode))
// GetTALogCount, GetTALog, DelAllTALog.
#define TRAX_TALOG_METHODS(M)                                                         \
  M(GetTALogCount, Byte, TRAX_RECORDS_TALOG_GUARD, )                                  \
  M(GetTALog, Byte, TRAX_RECORDS_TALOG_GUARD, (Read, Byte, MSByte)(Read, Byte, LSByte)) \
  M(DelAllTALog, Byte, TRAX_RECORDS_TALOG_GUARD, )
// AccessValidation.
#define TRAX_VALIDATION_METHODS(M) \
  M(AccessValidation, Byte, TRAX_RECORDS_MODE_GUARD, (In, Byte, Validation))
// GetCrashInfo, ClearCrashInfo.
#define TRAX_CRASH_METHODS(M)                       \
  M(GetCrashInfo, Byte, TRAX_RECORDS_CRASH_GUARD, ) \
  M(ClearCrashInfo, Byte, TRAX_RECORDS_CRASH_GUARD, )
// UserNum, UserGet, UserChk, UserAdd, UserDel, UserDelAll. UserChk, UserAdd and UserDel test
// the user id before the model (records/users.cpp).
#define TRAX_USER_METHODS(M)                                     \
  M(UserNum, Byte, TRAX_RECORDS_USER_GUARD, )                    \
  M(UserGet, Byte, TRAX_RECORDS_USER_GUARD, (In, Byte, Param))   \
  M(UserChk, Byte, TRAX_RECORDS_USER_GUARD, (In, Text, sUserId)) \
  M(UserAdd, Byte, TRAX_RECORDS_USER_GUARD, (In, Text, sUserId)) \
  M(UserDel, Byte, TRAX_RECORDS_USER_GUARD, (In, Text, sUserId)) \
  M(UserDelAll, Byte, TRAX_RECORDS_USER_GUARD, )
