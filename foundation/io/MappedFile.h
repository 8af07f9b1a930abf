// Large files are mapped rather than read: the system then hands over the pages it caches
// already, with nothing to zero and nothing to copy. For W1 (86 MiB, in the page cache) that
// is about 13 ms instead of about 95 ms for reading it into fresh memory, every page touched
// in both (`bench/run --micro --benchmark_filter=FileInMemory --benchmark_repetitions=5`).
//
// A mapped file has one hazard that a read file has not: when another process truncates it
// while it is mapped, reading the vanished pages raises SIGBUS. A process-wide handler
// catches exactly those faults, puts zero pages in place of the lost ones so that reading
// goes on, and marks the mapping that lost them; the program then reports that file as
// changed instead of trusting what it read. Faults anywhere else go on to whatever handled
// them before. The handler is installed when the first file is mapped and stays for the
// process, so only the programs map: a library call reads its files (see
// dataWithContentsOfFile), and never depends on being the last to handle SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace foundation {

// Maps `length` (> 0) bytes of the open regular file `fd` read-only, with every page
// loaded, and guards the mapping. Null when the system will not map it (the caller then
// reads the file instead); errno is left as the failing call set it.
const std::uint8_t* mapFile(int fd, std::size_t length);

// Drops the process's copies of the whole pages among the first `length` bytes of a mapping
// (MADV_DONTNEED): they are clean, and the next read faults them in again from the system's
// cache, or zeros where the file lost them.
void releaseMappedPages(const std::uint8_t* bytes, std::size_t length);

// Removes a mapping that mapFile made, and its guard.
void unmapFile(const std::uint8_t* bytes, std::size_t length);

// Whether the mapping that mapFile answered as `bytes`, `length` lost pages under a reader.
// Only that mapping's own faults count: another file truncated meanwhile does not.
bool mappingLostPages(const std::uint8_t* bytes, std::size_t length);

// How many times, in this process, a mapped file lost pages under a reader (for tests).
std::uint64_t mappedFileChanges();

}  // namespace foundation
