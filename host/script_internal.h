// What the parts of the page engine share: the state of one page run (the heap's user
// data), the names the page program calls, and the calls between the engine's limits and
// errors, the values that cross between script and automation objects, the page objects
// and the runner. Only the host/script*.cpp files include this.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <duktape.h>

#include "host/automation.h"
#include "host/page.h"
#include "host/request.h"
#include "host/script.h"

namespace quillet::host::script {

inline constexpr char kPageSource[] = "Page";
// The functions a translated page calls for its text blocks and its <%= %> expressions.
inline constexpr char kTextFunction[] = "__quillet_text";
inline constexpr char kWriteFunction[] = "__quillet_write";

using Clock = std::chrono::steady_clock;

// The state of one page run; the heap's user data.
struct TEngine {
    TEngine(TPageRequest& request, TPageResponse& response, IObjectProvider& provider, const TPageOptions& options)
        : Request(request), Response(response), Options(options),
          Deadline(Clock::now() + std::chrono::seconds(std::max(1, options.TimeoutSeconds))),
          Objects(provider, std::make_shared<TScriptingContext>(request, Deadline))
    {
    }

    TPageRequest& Request;
    TPageResponse& Response;
    const TPageOptions& Options;
    // The page's time limit: the engine's, and the objects' through the scripting context.
    Clock::time_point Deadline;
    TPageObjects Objects;
    std::vector<TAutoObjectRef> Wrapped;  // the objects script values refer to, by index
    const TPageProgram* Program = nullptr;
    const std::string* Code = nullptr;  // the program's compiled code to load instead of compiling it
    std::string* DumpTo = nullptr;      // where a compile puts the compiled code, when wanted
    size_t MemoryUsed = 0;
    int LastThrowLine = 0;  // program line of the latest throw
    bool Compiled = false;
    bool Ended = false;     // Response.End or Redirect: the page stops, successfully
    bool TimedOut = false;
    bool MemoryRefused = false;  // an allocation was refused for the page's memory limit
};

// ---- the engine: memory, time, errors (script_engine.cpp) ----

/// A heap whose memory is counted against engine's limit and whose time runs out at its
/// deadline; null when not even that could be had.
duk_context* CreateHeap(TEngine& engine);
TEngine& EngineOf(duk_context* ctx);
/// Pushes an Error object carrying number, description and source, as a failed
/// automation call reports them.
void PushScriptError(duk_context* ctx, int32_t hresult, const std::string& source, const std::string& description);
/// After Response.End a page does nothing more that anyone could see: raises EAutoError.
void StopIfEnded(TEngine& engine);
/// Has every throw note its program line (Duktape.errThrow).
void DefineThrowHook(duk_context* ctx);
/// A function or a getter (and setter) as a property of the object at the top of the stack.
void PutFunction(duk_context* ctx, const char* name, duk_c_function function, duk_idx_t nargs);
void PutAccessor(duk_context* ctx, const char* name, duk_c_function getter, duk_c_function setter);

// Every native runs its body here, so that a C++ failure becomes a script error and the
// engine's own errors pass through untouched.
template <duk_ret_t (*Body)(duk_context*, TEngine&)>
duk_ret_t Native(duk_context* ctx)
{
    TEngine& engine = EngineOf(ctx);
    try {
        return Body(ctx, engine);
    } catch (const EAutoError& e) {
        PushScriptError(ctx, e.HResult(), e.Source(), e.Message());
    } catch (const std::bad_alloc&) {
        PushScriptError(ctx, E_OUTOFMEMORY, kPageSource, "Out of memory");
    } catch (const Exception& e) {
        PushScriptError(ctx, E_FAIL, kPageSource, e.Message());
    }
    return duk_throw(ctx);
}

// ---- values both ways, automation objects as script values (script_values.cpp) ----

/// The script value at index as text (the engine's own conversion).
std::string ToText(duk_context* ctx, duk_idx_t index);
/// The script value at index as an automation value; raises EAutoError for a value that
/// has none (a function, a plain object).
TAutoValue ToValue(duk_context* ctx, TEngine& engine, duk_idx_t index);
void PushValue(duk_context* ctx, TEngine& engine, const TAutoValue& value);
/// Pushes object as a script value whose member reads, calls and assignments reach it.
void PushWrapper(duk_context* ctx, TEngine& engine, const TAutoObjectRef& object);
/// Puts the handler that wrapped objects share into the heap's stash.
void DefineWrapperHandler(duk_context* ctx);

// ---- the page objects (script_page_objects.cpp) ----

/// Request, Response, Server and the two functions the translated page calls, as globals.
void DefinePageObjects(duk_context* ctx);

}  // namespace quillet::host::script
