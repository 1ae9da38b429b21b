// Compiled into every client and tool: they build against zulwire (and the
// client library) alone, never against the data server's private headers.
#if __has_include("zul_state.h") || __has_include("datafile.h") || __has_include("orglist.h") || \
    __has_include("comm.h") || __has_include("arch.h") || __has_include("fifo.h")
#error "a data server header is on this target's include path: link zulwire or zulclient, not zulcore"
#endif
