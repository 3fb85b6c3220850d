// The frame trace: every frame sent and received on every port, as a line
// with the port's COM name, its direction, the bytes as text and as hex.
// OPTISWAP_TRACE=1 or =stderr, =debugger (Windows) or =PATH turns it on; a host may
// take the lines itself. When it is off, a port pays one pointer load a frame.
#ifndef OPTISWAP_TRACE_H
#define OPTISWAP_TRACE_H

#include <atomic>
#include <cstddef>
#include <string>

namespace serial_trace {

class Sink;

// Reads OPTISWAP_TRACE, once; ports call it when they open.
void Start();

// The sink in force, or null when nothing traces.
extern std::atomic<Sink*> g_sink;

inline Sink* Current() { return g_sink.load(std::memory_order_acquire); }

// Receives each line of the trace, with the context given with it.
using LineFunction = void (*)(void* context, const char* line);
// Sends every line to `function` from now on; null goes back to what
// OPTISWAP_TRACE asks for. Returns once no call of the function it replaces
// is running, and none starts after; called from inside that function, it
// returns at once.
void SetLineFunction(LineFunction function, void* context);

// Traces one frame; received bytes are split after each line feed.
void Frame(Sink& sink, const char* portName, bool sent, const void* bytes, std::size_t length);

}

#endif
