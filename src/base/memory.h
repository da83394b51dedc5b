// The worker's heap over a long life of hand-overs between idle work and
// paid jobs.
//
// With glibc's allocator left at its defaults the worker grows by megabytes
// over its first hand-overs and then by a kilobyte or two with each one,
// while the memory it actually holds stays flat: every thread that
// allocates while another does gets an arena of its own, whose free end no
// trim gives back, and a freed block of a megabyte raises the size below
// which blocks come from those arenas at all. The worker allocates little
// and rarely at once, so one arena costs it nothing.
#pragma once

namespace zent {

// Sets the allocator up for the worker's whole life: one arena for every
// thread, and large blocks always mapped on their own, so that freeing them
// returns them. Called first thing, before any thread starts.
void KeepHeapCompact();

// Returns the free pages of the heap to the system. Takes a few
// milliseconds at most; called once work is over, never in a loop.
void ReturnFreedMemory();

}  // namespace zent
