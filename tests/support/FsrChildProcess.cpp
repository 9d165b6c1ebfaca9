/*
 * Forks so that changes to process-wide state end with the child, whose exit status carries the
 * body's result back.
 */
#include "FsrChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include "sys/FsrIdentity.h"

int FsrRunInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit skips the exit handlers and buffered output the child inherited from the test program.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int FsrBecomeNobody() {
    FsrIdChange change;
    change.initGroupsUser = "nobody";
    change.groupForInit = 65534;
    change.realGid = change.effectiveGid = 65534;
    change.realUid = change.effectiveUid = 65534;
    return FsrChangeIds(change);
}
