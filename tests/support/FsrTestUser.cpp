#include "FsrTestUser.h"

#include <pwd.h>
#include <unistd.h>

#include "E2eTools.h"

FsrTestUser::FsrTestUser(const std::string& prefix, const std::vector<std::string>& options)
    : m_name(prefix + std::to_string(::getpid())) {
    std::vector<std::string> args(options);
    args.push_back(m_name);
    ToolRun r = E2eRunProgram("/usr/sbin/useradd", args);
    if (r.status != 0) {
        m_error = "useradd failed: " + r.out + r.err;
        return;
    }
    // From here on the account exists and is removed again, even when it cannot be looked up.
    m_added = true;
    struct passwd* pw = ::getpwnam(m_name.c_str());
    if (!pw) {
        m_error = "the new account cannot be looked up";
        return;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_made = true;
}

FsrTestUser::~FsrTestUser() {
    if (m_added) E2eRunProgram("/usr/sbin/userdel", {m_name});
}
