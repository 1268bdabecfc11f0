#pragma once

// Change notification of local directories: posix_dir::EnableNotification puts a directory under
// watch, and one process-wide watcher thread polls the modification time of the watched
// directories in turn (one stat per tick; a tick lasts 1000 / watches ms, at least 100 ms) and
// calls the listener when it changed. A reported watch rests until ResumeNotification (or a new
// EnableNotification) puts it back. Ticks are measured on the monotonic clock.

#include <cstdint>

// Wall-clock milliseconds since 1970: gettimeofday seconds * 1000 + microseconds / 1000.
int64_t GetTimeMilliseconds();

// Stops the watcher thread (run at exit; a watch still polled then is reported to the assertion
// handler). Returns nothing.
void StopNotificationThread();
