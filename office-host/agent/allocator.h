#pragma once
// How the C heap hands back large blocks, set once at agent start-up.

namespace qva {

// Large blocks (a display's frame buffers, about 8 MB each at full HD) are mapped on their own and
// returned to the system when freed. glibc otherwise raises its mapping threshold after the first
// such block is freed and serves later ones from the allocating thread's arena, which keeps them
// once freed: every display feed started on a new thread then left its buffers behind (measured with
// dev/measure/memory.mjs: +50 MiB after five viewers came and went, against +0.8 MiB with a fixed
// threshold). The Windows heap already gives blocks this large their own mapping: nothing to do there.
void returnLargeBlocksToTheSystem();

}  // namespace qva
