// The hard-link inode table: the first restored member of each hard-link group, keyed by source
// inode, device word, modification time and size. Later members with the same key are made hard
// links to the recorded path.
//
// A plain open-addressing table (home slot inode % size, linear probing, grows to 2*size+3 when
// full: 47, 97, 197 ... slots). It lives for one session: reset_inode_table() empties it at the
// start of each job. A member is recorded only once its content exists on disk, and a record whose
// item then failed is dropped again with remove_inode.
#pragma once

#include <cstdint>

struct inode_val {
    uint64_t inode;
    uint32_t dev;
    uint64_t mtime;
    uint64_t size;
    char* path;  // private copy
};

// The recorded member's path, or null. The result stays valid until the record is removed or the
// table is reset.
char* find_inode_file(uint64_t inode, uint32_t dev, uint64_t mtime, uint64_t size);
// Records a member: 0, or -1 when memory is exhausted.
int add_inode(uint64_t inode, const char* path, uint32_t dev, uint64_t mtime, uint64_t size);
// Places a record in the current table (used by add_inode).
void hash_insert(inode_val* record);
// Drops the record with this key (when present): 1 when one was dropped.
int remove_inode(uint64_t inode, uint32_t dev, uint64_t mtime, uint64_t size);
// Empties the table (start of a job).
void reset_inode_table();
// Current slot count and record count (0 and 0 before the first record).
int inode_table_size();
int inode_table_count();
