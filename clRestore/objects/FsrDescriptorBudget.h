// How the descriptors the process may have open are shared out, and what the job does when one
// cannot be had.
//
// Held small files keep descriptors for a while (each its unnamed file and its folder), and so
// does the cache of kept folders; the rest of the job (the store and its connection, the log, the
// results file, the folder walk, the folder record, a batch sync's descriptor on each file system,
// a writer's own short-lived ones) needs room beside them. The bounds below follow the process's
// limit all the way down. Should a descriptor still be missing (another part of the process, or
// the whole system, took them), the thread that holds items gives them back (their batch made
// durable and placed) and the open is tried again: the job never fails an item for descriptors
// it holds itself.
#pragma once

#include <cstddef>
#include <functional>

// The descriptors the process may have open (its soft limit).
size_t FsrDescriptorLimit();
// Descriptors the process has open now.
size_t FsrOpenDescriptors();
// How many folders the folder cache may keep open: at most an eighth of the limit.
size_t FsrKeptFoldersBound();
// How many descriptors held items may keep open at once, with writers (threads of them): what is
// left beside what is open now, the folder cache's bound and the room the rest of the job needs;
// at least 2 (one item alone, its file and its folder).
size_t FsrHeldDescriptorsBound(unsigned threads);

// Whether err says that no descriptor could be had (the process's limit or the system's).
bool FsrOutOfDescriptors(int err);

// The calling thread's way to give descriptors back: relieve returns true when it gave some back
// (an open that failed for want of one is worth trying again). One at a time a thread; null ends it.
void FsrSetDescriptorRelief(std::function<bool()>* relieve);
// Whether the calling thread has a relief (the thread that holds the items); a thread without
// one leaves an open that found no descriptor for that thread to do again.
bool FsrCanRelieveDescriptors();
// Runs open (which returns a descriptor, or -1 with errno); when no descriptor could be had, the
// thread's relief gives its held descriptors back and open is tried once more (even where none
// were held). Every open of the job that held items can crowd out goes through here.
int FsrOpenOrRelieve(const std::function<int()>& open);
