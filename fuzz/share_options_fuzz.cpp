// What a job says about a share before anything reaches the mount program: the mount-option text
// and the share's scan-form path. Whatever they hold, an accepted option never begins with '-' and
// holds no ',' or control character (one argument, no smuggled option), is none that would bind,
// move or remount or give set-id, device or program rights, and nosuid,nodev,noexec always end the
// list; an accepted share name holds neither, nor a "." or ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shares/FileShareAutoMount.h"

namespace {

void checkArgument(const std::string& s, bool allowEmpty) {
    if (s.empty()) {
        if (!allowEmpty) abort();
        return;
    }
    if (s[0] == '-') abort();
    for (unsigned char c : s)
        if (c == ',' || c < 0x20 || c == 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    FileShareMountOptions options;
    if (!FileShareMountOptions::parse(text, options).IsError()) {
        for (const std::string& o : options.plain) {
            checkArgument(o, false);
            // Nothing that mounts something else, elsewhere or with more rights gets through.
            const std::string key = o.substr(0, o.find('='));
            for (const char* bad : {"bind", "rbind", "move", "remount", "suid", "dev", "exec", "uid", "gid"})
                if (key == bad) abort();
        }
        // The safety flags always come last, where nothing can undo them.
        const size_t n = options.plain.size();
        if (n < 3 || options.plain[n - 3] != "nosuid" || options.plain[n - 2] != "nodev" ||
            options.plain[n - 1] != "noexec")
            abort();
        for (const auto& kv : options.creds)
            if (kv.first == "username" && kv.second.find('%') != std::string::npos) abort();
    }
    options.wipe();
    (void)FileShareAutoMountManager::RedactedOptions(text);

    FileShareName share;
    if (!FileShareName::parse(text, share).IsError()) {
        checkArgument(share.server, false);
        checkArgument(share.share, false);
        if (share.share == "." || share.share == ".." || share.server == "." || share.server == "..") abort();
    }
    return 0;
}
