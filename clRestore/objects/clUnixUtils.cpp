/*
 * Keeps an in-memory table that finds the path of an already restored item by its four-part key.
 * add_inode builds the record and grows the table when needed, and hash_insert puts it in the
 * first free slot from its home slot on. findSlot walks the same way, so lookup and removal rely
 * on no gap standing inside a probe run. The table pointer, its size and its record count are
 * shared by all functions here and must change together.
 */
#include "objects/clUnixUtils.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "events/CLogWriterInterface.h"

// No lock: the table is used by the pipeline thread that restores the item.
static inode_val** hash_table = nullptr;
// Only a starting value: no table of this size is allocated, because the first add_inode already
// grows it to 22 * 2 + 3 = 47 slots.
static int hash_size = 22;
static int hash_num = 0;

static bool sameKey(const inode_val* r, uint64_t inode, uint32_t dev, uint64_t mtime, uint64_t size) {
    return r->inode == inode && r->dev == dev && r->mtime == mtime && r->size == size;
}

static int homeSlot(uint64_t inode) { return static_cast<int>(inode % static_cast<uint64_t>(hash_size)); }

// Slot of the record with this key, or -1.
static int findSlot(uint64_t inode, uint32_t dev, uint64_t mtime, uint64_t size) {
    // A full lap ends the search too, since a full table has no empty slot to stop at.
    if (!hash_table) return -1;
    int home = homeSlot(inode);
    int i = home;
    do {
        inode_val* r = hash_table[i];
        if (!r) return -1;
        if (sameKey(r, inode, dev, mtime, size)) return i;
        i = (i + 1) % hash_size;
    } while (i != home);
    return -1;
}

char* find_inode_file(uint64_t inode, uint32_t dev, uint64_t mtime, uint64_t size) {
    FSR_LOG(7, "Finding linked file with parameters => Inode : %llu  , Dev_num : %d , M-Time : %lld , FileSize : %llu",
            static_cast<unsigned long long>(inode), static_cast<int>(dev), static_cast<long long>(mtime),
            static_cast<unsigned long long>(size));
    int slot = findSlot(inode, dev, mtime, size);
    return slot < 0 ? nullptr : hash_table[slot]->path;
}

// The table must exist and have a free slot, otherwise the probe never ends. The count is left to
// the caller.
void hash_insert(inode_val* record) {
    int i = homeSlot(record->inode);
    while (hash_table[i]) i = (i + 1) % hash_size;
    hash_table[i] = record;
}

// A failed call leaves the table as it was. An equal key is not looked for: a second record would
// simply take another slot.
int add_inode(uint64_t inode, const char* path, uint32_t dev, uint64_t mtime, uint64_t size) {
    FSR_LOG(7, "Adding inode value [ %llu ] to table for file : %s", static_cast<unsigned long long>(inode),
            path ? path : "");
    if (!path) return -1;
    inode_val* rec = new (std::nothrow) inode_val;
    if (!rec) return -1;
    rec->path = strdup(path);
    if (!rec->path) {
        delete rec;
        return -1;
    }
    rec->inode = inode;
    rec->dev = dev;
    rec->mtime = mtime;
    rec->size = size;
    if (!hash_table || hash_num == hash_size) {
        int newSize = hash_size * 2 + 3;
        inode_val** table = new (std::nothrow) inode_val*[newSize]();
        if (!table) {
            free(rec->path);
            delete rec;
            return -1;
        }
        inode_val** old = hash_table;
        int oldSize = hash_size;
        // Size and table are switched before the records move, because home slots depend on the
        // size: inode 100 goes from 100 % 47 = 6 to 100 % 97 = 3.
        hash_table = table;
        hash_size = newSize;
        if (old) {
            for (int i = 0; i < oldSize; ++i)
                if (old[i]) hash_insert(old[i]);
            delete[] old;
        }
    }
    hash_insert(rec);
    ++hash_num;
    return 0;
}

int remove_inode(uint64_t inode, uint32_t dev, uint64_t mtime, uint64_t size) {
    int slot = findSlot(inode, dev, mtime, size);
    if (slot < 0) return 0;
    free(hash_table[slot]->path);
    delete hash_table[slot];
    hash_table[slot] = nullptr;
    --hash_num;
    // Re-place the rest of the probe run so that every record stays reachable from its home slot.
    int i = (slot + 1) % hash_size;
    // Each slot is emptied before its record is placed again, so the record can return there or
    // move up into the gap: one with home slot 5 that sat in 6 moves to 5 once that is free.
    while (hash_table[i]) {
        inode_val* r = hash_table[i];
        hash_table[i] = nullptr;
        hash_insert(r);
        i = (i + 1) % hash_size;
    }
    return 1;
}

void reset_inode_table() {
    if (hash_table) {
        for (int i = 0; i < hash_size; ++i) {
            if (hash_table[i]) {
                free(hash_table[i]->path);
                delete hash_table[i];
            }
        }
        delete[] hash_table;
    }
    hash_table = nullptr;
    hash_size = 22;
    hash_num = 0;
}

// The starting size is not reported while no table is allocated.
int inode_table_size() { return hash_table ? hash_size : 0; }
int inode_table_count() { return hash_num; }
