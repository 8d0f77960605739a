// Values between the page engine and automation objects: script values become automation
// values and back, and an automation object becomes a Proxy value whose member reads,
// calls and assignments are property gets, method calls and property puts by name.
#include <cmath>
#include <cstring>
#include <optional>

#include "host/script_internal.h"

namespace quillet::host::script {

namespace {

// Hidden keys (a leading 0xFF byte, which no script string can hold).
constexpr char kObjectKey[] = "\xFF" "quilletObject";
constexpr char kIdKey[] = "\xFF" "quilletId";
constexpr char kNameKey[] = "\xFF" "quilletName";
// A method function is cached on its target under this prefix plus the member's lower-cased name.
constexpr char kMethodPrefix[] = "\xFF" "quilletMethod:";
// The key under which the one Proxy handler is kept in the global stash. DefineWrapperHandler puts
// it there and PushWrapper reads it.
constexpr char kHandlerKey[] = "\xFF" "quilletHandler";

}  // namespace

// ---- values both ways ----

std::string ToText(duk_context* ctx, duk_idx_t index)
{
    size_t length = 0;
    // duk_to_lstring converts the value in place and gives its length, so text with zero bytes in
    // it is copied whole.
    const char* text = duk_to_lstring(ctx, index, &length);
    return std::string(text, length);
}

TAutoValue ToValue(duk_context* ctx, TEngine& engine, duk_idx_t index)
{
    switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NONE:
    case DUK_TYPE_UNDEFINED:
        return std::monostate();
    case DUK_TYPE_NULL:
        return TAutoNull();
    case DUK_TYPE_BOOLEAN:
        return bool(duk_get_boolean(ctx, index));
    case DUK_TYPE_NUMBER: {
        const double d = duk_get_number(ctx, index);
        // Whole numbers in the int32 range become int32_t; all others stay double. 3 becomes int32
        // 3, while 3.5 and 2147483648 stay double. -0 stays double so its sign is kept, and NaN
        // fails every comparison and stays double.
        if (d >= -2147483648.0 && d <= 2147483647.0 && d == std::floor(d) && !(d == 0 && std::signbit(d)))
            return int32_t(d);
        return d;
    }
    case DUK_TYPE_STRING:
        return ToText(ctx, index);
    default:
        break;
    }
    // Buffers and typed arrays become TAutoBytes. A buffer with no data pointer gives empty bytes.
    if (duk_is_buffer_data(ctx, index)) {
        duk_size_t size = 0;
        const uint8_t* data = static_cast<const uint8_t*>(duk_get_buffer_data(ctx, index, &size));
        return data == nullptr ? TAutoBytes() : TAutoBytes(data, data + size);
    }
    // A non-function object is taken only when it carries a number slot inside engine.Wrapped, as
    // a PushWrapper wrapper does. Anything else falls through to the type mismatch below.
    if (duk_is_object(ctx, index) && !duk_is_function(ctx, index)) {
        duk_get_prop_string(ctx, index, kObjectKey);
        const bool isWrapped = duk_is_number(ctx, -1);
        const double slot = duk_get_number(ctx, -1);
        duk_pop(ctx);
        if (isWrapped && slot >= 0 && slot < double(engine.Wrapped.size())) return engine.Wrapped[size_t(slot)];
    }
    throw EAutoError(DISP_E_TYPEMISMATCH, kPageSource, "Only text, numbers, booleans, byte arrays and automation "
                                                     "objects can be handed to an automation object");
}

void PushWrapper(duk_context* ctx, TEngine& engine, const TAutoObjectRef& object)
{
    // Each call takes a new slot, even for an object already wrapped. The target records that
    // slot's index.
    engine.Wrapped.push_back(object);
    duk_push_object(ctx);  // target
    duk_push_number(ctx, double(engine.Wrapped.size() - 1));
    duk_put_prop_string(ctx, -2, kObjectKey);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kHandlerKey);
    duk_remove(ctx, -2);
    // duk_push_proxy takes the target and the handler off the stack and leaves the Proxy on top.
    duk_push_proxy(ctx, 0);
}

void PushValue(duk_context* ctx, TEngine& engine, const TAutoValue& value)
{
    struct Visitor {
        duk_context* ctx;
        TEngine& engine;
        void operator()(std::monostate) const { duk_push_undefined(ctx); }
        void operator()(TAutoNull) const { duk_push_null(ctx); }
        void operator()(bool b) const { duk_push_boolean(ctx, b); }
        void operator()(int32_t i) const { duk_push_int(ctx, i); }
        void operator()(double d) const { duk_push_number(ctx, d); }
        void operator()(const std::string& s) const { duk_push_lstring(ctx, s.data(), s.size()); }
        void operator()(const TAutoBytes& bytes) const
        {
            // The bytes are copied into a new fixed buffer. A Uint8Array view over it then
            // replaces the plain buffer on the stack, so the script sees a Uint8Array.
            void* data = duk_push_fixed_buffer(ctx, bytes.size());
            if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
            duk_push_buffer_object(ctx, -1, 0, bytes.size(), DUK_BUFOBJ_UINT8ARRAY);
            duk_remove(ctx, -2);
        }
        void operator()(const TAutoObjectRef& object) const
        {
            // A null object reference reaches the script as null, not as a wrapper.
            if (object)
                PushWrapper(ctx, engine, object);
            else
                duk_push_null(ctx);
        }
    };
    std::visit(Visitor{ctx, engine}, value);
}

// ---- automation objects as script values ----

namespace {

IAutoObject& WrappedAt(TEngine& engine, duk_context* ctx, duk_idx_t holder, double* slotOut = nullptr)
{
    duk_get_prop_string(ctx, holder, kObjectKey);
    // A missing or non-number slot reads as -1. That value, NaN or a slot past the end of Wrapped
    // throws.
    const double slot = duk_get_number_default(ctx, -1, -1);
    duk_pop(ctx);
    if (!(slot >= 0 && slot < double(engine.Wrapped.size())))
        throw EAutoError(E_UNEXPECTED, kPageSource, "Not an automation object");
    if (slotOut != nullptr) *slotOut = slot;
    return *engine.Wrapped[size_t(slot)];
}

std::string Lower(std::string s)
{
    // Only ASCII letters are changed, so 'Item' and 'ITEM' share one cache key.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

[[noreturn]] void NoSuchMember(const std::string& name)
{
    throw EAutoError(DISP_E_UNKNOWNNAME, kPageSource, "Object doesn't support this property or method: '" + name + "'");
}

bool MeansCallable(int32_t hresult)
{
    // A get without arguments that fails with one of these codes is taken to mean the member is a
    // method; any other failure is passed on.
    return hresult == DISP_E_MEMBERNOTFOUND || hresult == DISP_E_BADPARAMCOUNT || hresult == DISP_E_PARAMNOTOPTIONAL;
}

duk_ret_t MethodCall(duk_context* ctx, TEngine& engine)
{
    StopIfEnded(engine);
    const duk_idx_t count = duk_get_top(ctx);
    std::vector<TAutoValue> args;
    args.reserve(size_t(count));
    // The arguments are converted before the function is pushed, so indices 0 to count-1 are
    // exactly the call's arguments.
    for (duk_idx_t i = 0; i < count; ++i) args.push_back(ToValue(ctx, engine, i));
    duk_push_current_function(ctx);
    const duk_idx_t self = duk_get_top_index(ctx);
    IAutoObject& object = WrappedAt(engine, ctx, self);
    // The function carries the slot and member id that WrapperGet stored on it.
    duk_get_prop_string(ctx, self, kIdKey);
    const int32_t id = duk_get_int(ctx, -1);
    duk_pop_2(ctx);
    PushValue(ctx, engine, object.Invoke(id, TInvokeKind::ikMethod, args));
    return 1;
}

// get(target, key, receiver): a property get, or a function for a member that is a method.
duk_ret_t WrapperGet(duk_context* ctx, TEngine& engine)
{
    // Symbols and non-string keys, including the hidden 0xFF keys that Duktape treats as symbols,
    // are read straight off the target. This keeps the slot reachable through the Proxy.
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_dup(ctx, 1);
        duk_get_prop(ctx, 0);
        return 1;
    }
    StopIfEnded(engine);
    const std::string name = ToText(ctx, 1);
    const std::string cacheKey = kMethodPrefix + Lower(name);
    // A method already met on this wrapper comes back as the same function, with no FindMember or
    // Invoke. On a miss, duk_get_prop_lstring pushes undefined, which is popped.
    if (duk_get_prop_lstring(ctx, 0, cacheKey.data(), cacheKey.size())) return 1;
    duk_pop(ctx);

    double slot = 0;
    IAutoObject& object = WrappedAt(engine, ctx, 0, &slot);
    const std::optional<int32_t> id = object.FindMember(name);
    if (!id) {
        // What every object has (toString, valueOf...) still works.
        duk_dup(ctx, 1);
        if (duk_get_prop(ctx, 0)) return 1;
        NoSuchMember(name);
    }
    // A member that refuses a property get without arguments is taken as a method.
    try {
        std::vector<TAutoValue> none;
        // The property get is tried on every read, so property values are never cached. Only a
        // member that fails it with a MeansCallable code becomes a function.
        TAutoValue value = object.Invoke(*id, TInvokeKind::ikGet, none);
        PushValue(ctx, engine, value);
        return 1;
    } catch (const EAutoError& e) {
        if (!MeansCallable(e.HResult())) throw;
    }
    // The function records the slot, id and name on itself for MethodCall. A copy is stored on the
    // target under the cache key, and the original is returned.
    duk_push_c_function(ctx, Native<MethodCall>, DUK_VARARGS);
    duk_push_number(ctx, slot);
    duk_put_prop_string(ctx, -2, kObjectKey);
    duk_push_int(ctx, *id);
    duk_put_prop_string(ctx, -2, kIdKey);
    duk_push_lstring(ctx, name.data(), name.size());
    duk_put_prop_string(ctx, -2, kNameKey);
    duk_dup_top(ctx);
    duk_put_prop_lstring(ctx, 0, cacheKey.data(), cacheKey.size());
    return 1;
}

// set(target, key, value, receiver): a property put.
duk_ret_t WrapperSet(duk_context* ctx, TEngine& engine)
{
    // Symbol keys are stored on the target itself. Returning true tells the Proxy that the set
    // succeeded.
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_dup(ctx, 1);
        duk_dup(ctx, 2);
        duk_put_prop(ctx, 0);
        duk_push_true(ctx);
        return 1;
    }
    StopIfEnded(engine);
    const std::string name = ToText(ctx, 1);
    IAutoObject& object = WrappedAt(engine, ctx, 0);
    const std::optional<int32_t> id = object.FindMember(name);
    // Unlike get, set has no fallback to the target, so an unknown name always throws.
    if (!id) NoSuchMember(name);
    std::vector<TAutoValue> args{ToValue(ctx, engine, 2)};
    // The assigned value is the only argument of the put, and the put's own result is dropped.
    object.Invoke(*id, TInvokeKind::ikPut, args);
    duk_push_true(ctx);
    return 1;
}

}  // namespace

void DefineWrapperHandler(duk_context* ctx)
{
    // The handler lives in the global stash, so this must run before the first PushWrapper, which
    // reads it from there.
    duk_push_global_stash(ctx);
    duk_push_object(ctx);
    PutFunction(ctx, "get", Native<WrapperGet>, 3);
    PutFunction(ctx, "set", Native<WrapperSet>, 4);
    duk_put_prop_string(ctx, -2, kHandlerKey);
    duk_pop(ctx);
}

}  // namespace quillet::host::script
