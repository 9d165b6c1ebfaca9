// A throwaway account of this host for one test (root only): made with useradd, removed with
// userdel when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class FsrTestUser {
public:
    // Makes the account prefix<process id>, with these useradd options before its name; made()
    // tells whether it exists, error() why not.
    FsrTestUser(const std::string& prefix, const std::vector<std::string>& options);
    ~FsrTestUser();
    FsrTestUser(const FsrTestUser&) = delete;
    FsrTestUser& operator=(const FsrTestUser&) = delete;

    bool made() const { return m_made; }
    const std::string& error() const { return m_error; }
    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

private:
    std::string m_name;
    std::string m_error;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_added = false;  // useradd made it: userdel removes it
    bool m_made = false;   // and it was found
};
