// The page engine's limits and errors: a heap whose memory is counted against the page's
// limit, the time limit and the random source the engine asks for, and script errors
// made from failed calls, with the line of the latest throw noted for the error page.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "host/script_internal.h"

namespace quillet::host::script {

namespace {

// ---- memory, time and randomness for the engine ----

constexpr size_t kHeader = 16;  // keeps the engine's blocks 16-byte aligned

void* Allocate(void* udata, duk_size_t size)
{
    TEngine* engine = static_cast<TEngine*>(udata);
    if (size > engine->Options.MemoryLimit - std::min(engine->MemoryUsed, engine->Options.MemoryLimit)) {
        engine->MemoryRefused = true;
        return nullptr;
    }
    char* block = static_cast<char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    engine->MemoryUsed += size;
    return block + kHeader;
}

void Release(void* udata, void* ptr)
{
    if (ptr == nullptr) return;
    char* block = static_cast<char*>(ptr) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    static_cast<TEngine*>(udata)->MemoryUsed -= size;
    std::free(block);
}

void* Reallocate(void* udata, void* ptr, duk_size_t size)
{
    if (ptr == nullptr) return Allocate(udata, size);
    if (size == 0) {
        Release(udata, ptr);
        return nullptr;
    }
    TEngine* engine = static_cast<TEngine*>(udata);
    char* block = static_cast<char*>(ptr) - kHeader;
    size_t old;
    std::memcpy(&old, block, sizeof old);
    if (size > old && size - old > engine->Options.MemoryLimit - std::min(engine->MemoryUsed, engine->Options.MemoryLimit)) {
        engine->MemoryRefused = true;
        return nullptr;
    }
    char* grown = static_cast<char*>(std::realloc(block, size + kHeader));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    engine->MemoryUsed = engine->MemoryUsed - old + size;
    return grown + kHeader;
}

void Fatal(void*, const char* message)
{
    // Only reached for an error outside every protected call, which the host never makes.
    std::fprintf(stderr, "quillet: script engine failure: %s\n", message ? message : "");
    std::abort();
}

// ---- errors ----

// The program line of the nearest script code on the call stack (natives have none).
int CallerLine(duk_context* ctx, int from)
{
    for (int level = from; level >= from - 16; --level) {
        duk_inspect_callstack_entry(ctx, level);
        if (duk_is_undefined(ctx, -1)) {
            duk_pop(ctx);
            return 0;
        }
        duk_get_prop_string(ctx, -1, "lineNumber");
        const int line = duk_get_int(ctx, -1);
        duk_pop_2(ctx);
        if (line > 0) return line;
    }
    return 0;
}

// Records where the latest throw happened: for a thrown value that is not an Error object
// that is the only place the line can come from.
duk_ret_t NoteThrow(duk_context* ctx, TEngine& engine)
{
    engine.LastThrowLine = CallerLine(ctx, -2);
    return 1;  // the value, unchanged
}

}  // namespace

duk_context* CreateHeap(TEngine& engine) { return duk_create_heap(Allocate, Reallocate, Release, &engine, Fatal); }

TEngine& EngineOf(duk_context* ctx)
{
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return *static_cast<TEngine*>(functions.udata);
}

void PushScriptError(duk_context* ctx, int32_t hresult, const std::string& source, const std::string& description)
{
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", description.c_str());
    duk_push_int(ctx, hresult);
    duk_put_prop_string(ctx, -2, "number");
    duk_push_lstring(ctx, description.data(), description.size());
    duk_put_prop_string(ctx, -2, "description");
    duk_push_lstring(ctx, source.data(), source.size());
    duk_put_prop_string(ctx, -2, "source");
}

void StopIfEnded(TEngine& engine)
{
    if (engine.Ended) throw EAutoError(E_FAIL, kPageSource, "The response has ended");
}

void DefineThrowHook(duk_context* ctx)
{
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, "Duktape");
    PutFunction(ctx, "errThrow", Native<NoteThrow>, 1);
    duk_pop_2(ctx);
}

void PutFunction(duk_context* ctx, const char* name, duk_c_function function, duk_idx_t nargs)
{
    duk_push_c_function(ctx, function, nargs);
    duk_put_prop_string(ctx, -2, name);
}

void PutAccessor(duk_context* ctx, const char* name, duk_c_function getter, duk_c_function setter)
{
    duk_push_string(ctx, name);
    duk_push_c_function(ctx, getter, 0);
    duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE;
    if (setter != nullptr) {
        duk_push_c_function(ctx, setter, 1);
        flags |= DUK_DEFPROP_HAVE_SETTER;
    }
    duk_def_prop(ctx, setter != nullptr ? -4 : -3, flags);
}

}  // namespace quillet::host::script

// The engine's hooks (named in its configuration header): the time limit, checked every
// so many instructions, and Math.random from the system's random source.
int quillet_script_timed_out(void* udata)
{
    auto* engine = static_cast<quillet::host::script::TEngine*>(udata);
    if (engine == nullptr) return 0;
    if (engine->Ended || engine->TimedOut) return 1;
    if (quillet::host::script::Clock::now() < engine->Deadline) return 0;
    engine->TimedOut = true;
    return 1;
}

double quillet_script_random(void*)
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits)) {
        static thread_local std::mt19937_64 fallback{std::random_device{}()};
        bits = fallback();
    }
    return double(bits >> 11) * 0x1.0p-53;
}
