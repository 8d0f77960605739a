// Automation values to and from VARIANTs, IDispatch objects for the script, and the host's
// own objects (the scripting context, its Request) as IDispatch objects for components.
#include "host/com_bridge.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "host/request.h"
#include "host/utf.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"

namespace quillet::host {

namespace {

class TDispatchObject final : public IAutoObject {
public:
    // Wraps a script's IDispatch as an IAutoObject: member names are resolved through GetDispId,
    // calls go through InvokeMember, and every failure becomes an EAutoError that carries the
    // HRESULT.
    explicit TDispatchObject(IDispatch* object) : FObject(object) {}

    std::optional<int32_t> FindMember(const std::string& name) override
    {
        DISPID id = DISPID_UNKNOWN;
        const HRESULT hr = GetDispId(FObject.Get(), name, &id);
        // An unknown name is not an error here, so the caller can tell a missing member from a
        // failing lookup; any other failure throws with the HRESULT's own description.
        if (hr == DISP_E_UNKNOWNNAME) return std::nullopt;
        if (FAILED(hr)) throw EAutoError(hr, std::string(), HResultDescription(hr));
        return id;
    }

    TAutoValue Invoke(int32_t id, TInvokeKind kind, std::vector<TAutoValue>& args) override
    {
        // owned keeps the converted arguments alive while raw holds their VARIANT values, so raw
        // must not be used after owned is gone.
        std::vector<TVariant> owned;
        owned.reserve(args.size());
        for (const TAutoValue& a : args) owned.push_back(ToVariant(a));
        std::vector<VARIANT> raw;
        raw.reserve(owned.size());
        for (const TVariant& v : owned) raw.push_back(v.Value());
        // ikGet maps to PROPERTYGET and ikMethod to METHOD; any other kind is sent as PROPERTYPUT.
        const uint16_t flags = kind == TInvokeKind::ikGet      ? DISPATCH_PROPERTYGET
                               : kind == TInvokeKind::ikMethod ? DISPATCH_METHOD
                                                               : DISPATCH_PROPERTYPUT;
        TVariant result;
        TErrorDetails failure;
        // With no arguments a null array is passed rather than the data pointer of an empty
        // vector.
        const HRESULT hr = InvokeMember(FObject.Get(), id, flags, raw.empty() ? nullptr : raw.data(),
                                        uint32_t(raw.size()), result.Ptr(), &failure);
        if (FAILED(hr))
            throw EAutoError(hr, failure.Source, failure.Description.empty() ? HResultDescription(hr) : failure.Description);
        return FromVariant(result.Value());
    }

    // ToVariant uses this to hand a wrapped object back to COM as the same IDispatch, so it is
    // never wrapped twice.
    IDispatch* Dispatch() const { return FObject.Get(); }

private:
    TComPtr<IDispatch> FObject;
};

// A host object as IDispatch: names through FindMember, calls through Invoke. It reports
// failures through EXCEPINFO when the caller gives one, else as this module's error
// information, which the caller reaches through ISupportErrorInfo and IErrorInfoSource.
class THostDispatch final : public TComObject<IScriptingContext, ISupportErrorInfo, IErrorInfoSource> {
public:
    // isContext decides whether IID_IScriptingContext is answered, both in GetInterface and in
    // InterfaceSupportsErrorInfo.
    THostDispatch(TAutoObjectRef object, bool isContext) : FObject(std::move(object)), FIsContext(isContext) {}

    HRESULT GetTypeInfoCount(uint32_t* count) override
    {
        // There is no type information, so the count is 0 and GetTypeInfo refuses every index.
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override
    {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(const IID&, LPOLESTR* names, uint32_t count, LCID, DISPID* ids) override
    {
        // Only names[0], the member, is resolved, and the other ids stay DISPID_UNKNOWN. With
        // count > 1, ids[0] is still filled but DISP_E_UNKNOWNNAME is returned, because
        // named-argument names are not supported.
        if (count == 0) return S_OK;
        if (names == nullptr || ids == nullptr || names[0] == nullptr) return E_INVALIDARG;
        for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        try {
            const std::optional<int32_t> id = FObject->FindMember(Utf16ToScriptText(names[0]));
            if (!id) return DISP_E_UNKNOWNNAME;
            ids[0] = *id;
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const Exception&) {
            // A lookup that throws anything but bad_alloc is reported as an unknown name, not as a
            // failure.
            return DISP_E_UNKNOWNNAME;
        }
    }
    HRESULT Invoke(DISPID member, const IID&, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, uint32_t* argErr) override
    {
        // The result is initialised first, so every early return leaves it VT_EMPTY.
        if (result != nullptr) VariantInit(result);
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        if (params == nullptr) params = &none;
        // The counts are checked before rgvarg is indexed.
        if (params->cNamedArgs > params->cArgs || (params->cArgs > 0 && params->rgvarg == nullptr)) return E_INVALIDARG;
        // This thread's error information is cleared, so an earlier call's error cannot be read as
        // this call's.
        SetErrorInfo(0, nullptr);
        try {
            // Arguments in declaration order; a put's value (named DISPID_PROPERTYPUT) last.
            std::vector<TAutoValue> args;
            std::vector<VARIANT*> places;
            const uint32_t positional = params->cArgs - params->cNamedArgs;
            // rgvarg holds arguments last first. For example, with cArgs 3 and cNamedArgs 1 there
            // are 2 positional arguments: places gets rgvarg[2], then rgvarg[1], and the named put
            // value rgvarg[0] comes last.
            for (uint32_t k = 0; k < positional; ++k) places.push_back(&params->rgvarg[params->cArgs - 1 - k]);
            for (uint32_t j = 0; j < params->cNamedArgs; ++j) {
                // DISPID_PROPERTYPUT is the only named argument accepted. Any other name reports
                // its index j through argErr.
                if (params->rgdispidNamedArgs == nullptr || params->rgdispidNamedArgs[j] != DISPID_PROPERTYPUT) {
                    if (argErr != nullptr) *argErr = j;
                    return DISP_E_PARAMNOTFOUND;
                }
                places.push_back(&params->rgvarg[j]);
            }
            for (VARIANT* place : places) args.push_back(FromVariant(*place));

            TAutoValue value;
            // Put and putref both become ikPut.
            if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
                value = FObject->Invoke(member, TInvokeKind::ikPut, args);
            } else if (flags & DISPATCH_METHOD) {
                try {
                    value = FObject->Invoke(member, TInvokeKind::ikMethod, args);
                } catch (const EAutoError& e) {
                    // A caller that sets both METHOD and PROPERTYGET gets a retry as a get with
                    // the same arguments when the member is not a method. Any other failure is
                    // rethrown.
                    if (e.HResult() != DISP_E_MEMBERNOTFOUND || !(flags & DISPATCH_PROPERTYGET)) throw;
                    value = FObject->Invoke(member, TInvokeKind::ikGet, args);
                }
            } else {
                value = FObject->Invoke(member, TInvokeKind::ikGet, args);
            }
            // Arguments by reference get what the member left in them.
            for (size_t k = 0; k < places.size(); ++k) {
                VARIANT* place = places[k];
                if (place->vt == (VT_BYREF | VT_VARIANT) && place->pvarVal != nullptr) {
                    TVariant updated = ToVariant(args[k]);
                    // The old value is cleared before the new one is detached into it, so whatever
                    // the old value held is released.
                    VariantClear(place->pvarVal);
                    updated.Detach(place->pvarVal);
                } else if (place->vt == (VT_BYREF | VT_I4) && place->plVal != nullptr) {
                    // An I4 place is written only if the argument is still an int32_t afterwards.
                    if (const int32_t* i = std::get_if<int32_t>(&args[k])) *place->plVal = *i;
                }
            }
            // The result is filled only after the write-back has succeeded, so a throw there
            // leaves it empty.
            if (result != nullptr) ToVariant(value).Detach(result);
            return S_OK;
        } catch (const EAutoError& e) {
            return Report(e.HResult(), e.Source(), e.Message(), excepInfo);
        } catch (const std::bad_alloc&) {
            return Report(E_OUTOFMEMORY, "Page", "Out of memory", excepInfo);
        } catch (const Exception& e) {
            return Report(E_FAIL, "Page", e.Message(), excepInfo);
        }
    }

    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override
    {
        // S_OK tells a caller that error information is worth reading after a failure on this
        // interface.
        return iid == IID_IDispatch || (FIsContext && iid == IID_IScriptingContext) ? S_OK : S_FALSE;
    }
    HRESULT GetErrorInfo(IErrorInfo** info) override { return quillet::GetErrorInfo(0, info); }

protected:
    void* GetInterface(const IID& iid) override
    {
        if (iid == IID_IDispatch || (FIsContext && iid == IID_IScriptingContext))
            return static_cast<IScriptingContext*>(this);
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        if (iid == IID_IErrorInfoSource) return static_cast<IErrorInfoSource*>(this);
        return nullptr;
    }

private:
    static HRESULT Report(HRESULT hr, const std::string& source, const std::string& description, EXCEPINFO* excepInfo)
    {
        // With an EXCEPINFO, the real HRESULT goes in scode and the call returns DISP_E_EXCEPTION.
        // Without one, the details become this thread's error information and hr itself is
        // returned.
        if (excepInfo != nullptr) {
            *excepInfo = {};
            excepInfo->scode = hr;
            excepInfo->bstrSource = Utf8ToBstr(source);
            excepInfo->bstrDescription = Utf8ToBstr(description);
            return DISP_E_EXCEPTION;
        }
        TErrorDetails details;
        details.Code = hr;
        details.Guid = IID_IDispatch;
        details.Source = source;
        details.Description = description;
        SetErrorDetails(details);
        return hr;
    }

    TAutoObjectRef FObject;
    bool FIsContext;
};

}  // namespace

TAutoObjectRef WrapDispatch(IDispatch* object) { return std::make_shared<TDispatchObject>(object); }

TVariant ToVariant(const TAutoValue& value)
{
    // There is one overload per TAutoValue alternative, so std::visit covers every kind of value.
    struct Visitor {
        TVariant operator()(std::monostate) const { return TVariant(); }
        TVariant operator()(TAutoNull) const { return TVariant::Null(); }
        TVariant operator()(bool b) const { return TVariant::Bool(b); }
        TVariant operator()(int32_t i) const { return TVariant::Int(i); }
        TVariant operator()(double d) const { return TVariant::Double(d); }
        TVariant operator()(const std::string& s) const
        {
            // Script text is converted to UTF-16 before the BSTR is built.
            const std::u16string wide = ScriptTextToUtf16(s);
            return TVariant::Text(std::u16string_view(wide));
        }
        TVariant operator()(const TAutoBytes& bytes) const { return TVariant::Bytes(bytes); }
        TVariant operator()(const TAutoObjectRef& object) const
        {
            // An empty object reference becomes VT_NULL.
            if (!object) return TVariant::Null();
            if (auto* dispatch = dynamic_cast<TDispatchObject*>(object.get()))
                return TVariant::Dispatch(dispatch->Dispatch());
            // Every other host object gets a fresh THostDispatch on each conversion. Its dynamic
            // type decides whether it answers as a scripting context.
            const bool isContext = dynamic_cast<TScriptingContext*>(object.get()) != nullptr;
            TComPtr<IDispatch> host;
            const HRESULT hr = CreateComObject<THostDispatch>(IID_IDispatch, host.ReceiveVoid(), object, isContext);
            if (FAILED(hr)) throw EAutoError(hr, "Page", HResultDescription(hr));
            return TVariant::Dispatch(host.Get());
        }
    };
    return std::visit(Visitor{}, value);
}

TAutoValue FromVariant(const VARIANT& value)
{
    // A by-reference value is dereferenced into a copy. If that copy is still by reference, it is
    // rejected, so the recursion goes at most one level deep.
    if (value.vt & VT_BYREF) {
        TVariant direct;
        const HRESULT hr = VariantCopyInd(direct.Ptr(), &value);
        if (FAILED(hr)) throw EAutoError(hr, "Page", HResultDescription(hr));
        if (direct.Type() & VT_BYREF) throw EAutoError(DISP_E_BADVARTYPE, "Page", HResultDescription(DISP_E_BADVARTYPE));
        return FromVariant(direct.Value());
    }
    switch (value.vt) {
    case VT_EMPTY: return std::monostate();
    case VT_NULL: return TAutoNull();
    case VT_BOOL: return value.boolVal != VARIANT_FALSE;
    case VT_I4:
    // VT_INT is read through lVal, the same as VT_I4.
    case VT_INT: return int32_t(value.lVal);
    case VT_I2: return int32_t(value.iVal);
    case VT_I1: return int32_t(value.cVal);
    case VT_UI1: return int32_t(value.bVal);
    case VT_UI2: return int32_t(value.uiVal);
    case VT_UI4:
    // Unsigned values that fit int32 stay integers, and larger ones become double: 2147483647
    // stays an int32_t, while 3000000000 becomes 3e9.
    case VT_UINT: return value.ulVal <= uint32_t(INT32_MAX) ? TAutoValue(int32_t(value.ulVal)) : TAutoValue(double(value.ulVal));
    case VT_R4: return double(value.fltVal);
    case VT_R8: return value.dblVal;
    case VT_BSTR: return Utf16ToScriptText(std::u16string(BstrView(value.bstrVal)));
    // VT_ERROR is how a caller marks an omitted optional argument, and it reads as empty.
    case VT_ERROR: return std::monostate();  // a missing optional argument
    // The bytes are copied, so the result does not depend on the caller's SAFEARRAY.
    case VT_ARRAY | VT_UI1: {
        const std::span<const uint8_t> bytes = VariantBytes(value);
        return TAutoBytes(bytes.begin(), bytes.end());
    }
    case VT_DISPATCH:
        if (value.pdispVal == nullptr) return TAutoNull();
        return WrapDispatch(value.pdispVal);
    case VT_UNKNOWN: {
        if (value.punkVal == nullptr) return TAutoNull();
        // An IUnknown is usable only through IDispatch, and one without it is refused with
        // E_NOINTERFACE.
        TComPtr<IDispatch> dispatch = QueryAs<IDispatch>(value.punkVal, IID_IDispatch);
        if (!dispatch) throw EAutoError(E_NOINTERFACE, "Page", "The object offers no automation interface");
        return WrapDispatch(dispatch.Get());
    }
    default: break;
    }
    // Every type not listed above, for example arrays other than bytes, fails with its type name
    // in the message.
    throw EAutoError(DISP_E_BADVARTYPE, "Page", "A value of type " + VarTypeName(value.vt) + " cannot be used in a script");
}

}  // namespace quillet::host
