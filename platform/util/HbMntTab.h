#pragma once

#include <string>

// The mount table's record shape.
class HbMntTab {
public:
    // One mounted file system.
    struct Entry {
        Entry() = default;
        Entry(std::string device_, std::string mountDir_, bool readOnly_, std::string options_, std::string fsType_)
            : device(std::move(device_)), mountDir(std::move(mountDir_)), readOnly(readOnly_),
              options(std::move(options_)), fsType(std::move(fsType_)) {}

        std::string device;     // what is mounted ("/dev/sda1", "server:/export", "tmpfs")
        std::string mountDir;   // where it is mounted
        bool readOnly = false;  // mounted read-only ("ro" among the options)
        std::string options;    // the mount options as listed ("rw,relatime")
        std::string fsType;     // file-system type ("ext4", "nfs4", "lustre", "fuse.glusterfs")
    };
};
