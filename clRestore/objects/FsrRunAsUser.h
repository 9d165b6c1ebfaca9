// Process-wide state of a restore run as another user: set by the session's restore-as-user check
// at start-up, read by the pipeline threads and the restore objects.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>

extern bool g_impersonated;
extern uid_t uid_orig;
extern gid_t gid_orig;
extern struct passwd uPwd;
extern std::string uName;
extern mode_t orig_mask;
