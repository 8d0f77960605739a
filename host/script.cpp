// Running a page: its program in a fresh script engine (one Duktape heap per run) with the
// Request, Response and Server objects, and an error page for an error no script caught.
// The engine's limits and errors, the values that cross to automation objects and the
// page objects live in the other host/script_*.cpp files.
#include "host/script.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "host/page_cache.h"
#include "host/script_internal.h"

namespace quillet::host {

using namespace script;

namespace {

constexpr char kRuntimeSource[] = "JScript runtime";
constexpr char kCompileSource[] = "JScript compilation";

constexpr size_t kMaxPageFile = size_t(16) << 20;

// ---- setting up and running ----

void DefineObjects(duk_context* ctx)
{
    DefinePageObjects(ctx);
    DefineThrowHook(ctx);
    DefineWrapperHandler(ctx);
}

duk_ret_t SetUpAndRun(duk_context* ctx, void* udata)
{
    TEngine& engine = *static_cast<TEngine*>(udata);
    DefineObjects(ctx);
    if (engine.Code != nullptr) {
        void* code = duk_push_fixed_buffer(ctx, engine.Code->size());
        std::memcpy(code, engine.Code->data(), engine.Code->size());
        duk_load_function(ctx);
    } else {
        const std::string& source = engine.Program->Source;
        duk_push_lstring(ctx, source.data(), source.size());
        duk_push_lstring(ctx, engine.Request.ScriptName.data(), engine.Request.ScriptName.size());
        duk_compile(ctx, 0);
        if (engine.DumpTo != nullptr) {
            duk_dup(ctx, -1);
            duk_dump_function(ctx);
            duk_size_t size = 0;
            const void* code = duk_get_buffer(ctx, -1, &size);
            engine.DumpTo->assign(static_cast<const char*>(code), size);
            duk_pop(ctx);
        }
    }
    engine.Compiled = true;
    duk_call(ctx, 0);
    return 0;
}

// Reads what the error value at the top of the stack says.
struct TErrorFacts {
    bool HasNumber = false;
    int32_t Number = 0;
    std::string Description, Source;
    int Line = 0;
};

duk_ret_t ReadError(duk_context* ctx, void* udata)
{
    TErrorFacts& facts = *static_cast<TErrorFacts*>(udata);
    const duk_idx_t error = duk_normalize_index(ctx, -1);
    if (!duk_is_object(ctx, error)) {
        facts.Description = ToText(ctx, error);
        return 0;
    }
    if (duk_get_prop_string(ctx, error, "number") && duk_is_number(ctx, -1)) {
        facts.HasNumber = true;
        facts.Number = int32_t(duk_to_int32(ctx, -1));
    }
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, error, "description") && duk_is_string(ctx, -1))
        facts.Description = ToText(ctx, -1);
    duk_pop(ctx);
    if (facts.Description.empty()) {
        if (duk_get_prop_string(ctx, error, "message") && !duk_is_undefined(ctx, -1))
            facts.Description = ToText(ctx, -1);
        duk_pop(ctx);
    }
    if (facts.Description.empty()) {
        duk_dup(ctx, error);
        facts.Description = ToText(ctx, -1);
        duk_pop(ctx);
    }
    if (duk_get_prop_string(ctx, error, "source") && duk_is_string(ctx, -1)) facts.Source = ToText(ctx, -1);
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, error, "lineNumber")) facts.Line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    return 0;
}

std::string ReadPageFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EAutoError(HResultFromWin32(ERROR_FILE_NOT_FOUND), kPageSource, "Cannot open the page " + path);
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, size_t(in.gcount()));
        if (text.size() > kMaxPageFile) throw EAutoError(E_FAIL, kPageSource, "The page file is too large");
    }
    return text;
}

std::string Hex(int32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", uint32_t(value));
    return text;
}

void ReplaceWithErrorPage(TPageResponse& response, const TScriptFailure& failure)
{
    response = TPageResponse();
    response.Status = 500;
    response.StatusLine = "500 Internal Server Error";
    response.ContentType = "text/plain; charset=utf-8";
    response.Body = failure.PageText();
}

std::string TimeLimitText(const TEngine& engine)
{
    return "The page ran longer than its time limit of " + std::to_string(engine.Options.TimeoutSeconds) + " seconds";
}

// Runs the program; returns the failure that ended it, if any.
std::optional<TScriptFailure> Execute(TEngine& engine)
{
    TScriptFailure failure;
    failure.Page = engine.Request.ScriptName;
    duk_context* ctx = CreateHeap(engine);
    if (ctx == nullptr) {
        failure.Source = kPageSource;
        failure.HResult = E_OUTOFMEMORY;
        failure.Description = "Out of memory";
        return failure;
    }
    std::optional<TScriptFailure> result;
    const bool ran = duk_safe_call(ctx, SetUpAndRun, &engine, 0, 1) == DUK_EXEC_SUCCESS || engine.Ended;
    // The engine looks at the clock only every so many instructions: a page whose objects'
    // calls outlasted the limit (or that caught their time-out) may end before it looks.
    // It ran out of time all the same.
    if (ran && Clock::now() >= engine.Deadline) {
        engine.TimedOut = true;
        failure.Source = kPageSource;
        failure.HResult = E_FAIL;
        failure.Description = TimeLimitText(engine);
        result = failure;
    } else if (!ran) {
        TErrorFacts facts;
        if (duk_safe_call(ctx, ReadError, &facts, 1, 1) != DUK_EXEC_SUCCESS) facts.Description = "Unreadable error";
        failure.Source = !facts.Source.empty() ? facts.Source : engine.Compiled ? kRuntimeSource : kCompileSource;
        failure.HResult = facts.HasNumber ? facts.Number : E_FAIL;
        failure.Description = facts.Description;
        const int programLine = engine.Compiled ? engine.LastThrowLine : facts.Line;
        failure.Line = engine.Program->PageLine(programLine);
        if (engine.MemoryRefused && failure.Description.find("alloc failed") != std::string::npos) {
            failure.Source = kPageSource;
            failure.HResult = E_OUTOFMEMORY;
            failure.Description = "The page needed more than its memory limit of " +
                                  std::to_string(engine.Options.MemoryLimit >> 20) + " MiB";
        }
        if (engine.TimedOut) {
            failure.Source = kPageSource;
            failure.HResult = E_FAIL;
            failure.Description = TimeLimitText(engine);
        }
        // The engine's compile messages carry the program's line; the page line is given apart.
        const size_t at = failure.Description.rfind(" (line ");
        if (at != std::string::npos && failure.Description.back() == ')') failure.Description.resize(at);
        result = failure;
    }
    duk_destroy_heap(ctx);
    return result;
}

}  // namespace

std::string TScriptFailure::Text() const
{
    std::string text = Source + " error '" + Hex(HResult) + "': " + Description;
    if (!Page.empty()) text += " (" + Page + (Line > 0 ? ", line " + std::to_string(Line) : "") + ")";
    return text;
}

std::string TScriptFailure::PageText() const
{
    std::string text = Source + " error '" + Hex(HResult) + "'\n\n" + Description + "\n\n" + Page;
    if (Line > 0) text += ", line " + std::to_string(Line);
    return text + "\n";
}

namespace {

// Runs a page's program, compiled from its source or loaded from its compiled code when
// code is given; a compile puts its code into dumpTo when that is given.
std::optional<TScriptFailure> RunProgram(const TPageProgram& program, const std::string* code, std::string* dumpTo,
                                         TPageRequest& request, TPageResponse& response, IObjectProvider& provider,
                                         const TPageOptions& options)
{
    std::optional<TScriptFailure> failure;
    try {
        TEngine engine(request, response, provider, options);
        engine.Program = &program;
        engine.Code = code;
        engine.DumpTo = dumpTo;
        failure = Execute(engine);
        // Every object the page created ends now, also after an error; the heap has gone,
        // and with it the script's references.
        engine.Objects.EndPage();
        engine.Wrapped.clear();
    } catch (const std::bad_alloc&) {
        failure = TScriptFailure{kPageSource, E_OUTOFMEMORY, "Out of memory", request.ScriptName, 0};
    }
    if (failure) ReplaceWithErrorPage(response, *failure);
    return failure;
}

// The program of page text into program; a fault in the page's blocks is the failure.
std::optional<TScriptFailure> Translate(const std::string& text, TPageProgram& program, TPageRequest& request,
                                        TPageResponse& response)
{
    std::optional<TScriptFailure> failure;
    try {
        program = TranslatePage(ParsePage(text), kTextFunction, kWriteFunction);
    } catch (const TPageError& e) {
        failure = TScriptFailure{kPageSource, E_FAIL, e.Message(), request.ScriptName, e.Line()};
    } catch (const std::bad_alloc&) {
        failure = TScriptFailure{kPageSource, E_OUTOFMEMORY, "Out of memory", request.ScriptName, 0};
    }
    if (failure) ReplaceWithErrorPage(response, *failure);
    return failure;
}

}  // namespace

std::optional<TScriptFailure> RunPageText(const std::string& text, TPageRequest& request, TPageResponse& response,
                                          IObjectProvider& provider, const TPageOptions& options)
{
    TPageProgram program;
    if (auto failure = Translate(text, program, request, response)) return failure;
    return RunProgram(program, nullptr, nullptr, request, response, provider, options);
}

std::optional<TScriptFailure> RunPage(TPageRequest& request, TPageResponse& response, IObjectProvider& provider,
                                      const TPageOptions& options)
{
    // A page compiled before runs from its code while its file is unchanged.
    TFileStamp stamp;
    const bool cached = options.Cache != nullptr && StampOf(request.PagePath, stamp);
    if (cached)
        if (const auto page = options.Cache->Find(request.PagePath, stamp))
            return RunProgram(page->Program, &page->Bytecode, nullptr, request, response, provider, options);
    std::string text;
    try {
        text = ReadPageFile(request.PagePath);
    } catch (const EAutoError& e) {
        TScriptFailure failure{e.Source(), e.HResult(), e.Message(), request.ScriptName, 0};
        ReplaceWithErrorPage(response, failure);
        return failure;
    }
    if (!cached) return RunPageText(text, request, response, provider, options);
    auto page = std::make_shared<TCompiledPage>();
    if (auto failure = Translate(text, page->Program, request, response)) return failure;
    std::optional<TScriptFailure> failure =
        RunProgram(page->Program, nullptr, &page->Bytecode, request, response, provider, options);
    // Only a page that compiled is kept: one with a syntax error is compiled (and refused) again.
    if (!page->Bytecode.empty()) options.Cache->Put(request.PagePath, stamp, std::move(page));
    return failure;
}

}  // namespace quillet::host
