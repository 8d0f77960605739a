// Error objects and the per-thread current error information of this module.
#include "platform/com/errorinfo.h"

#include <cstdio>
#include <new>

#include "platform/com/object.h"
#include "platform/errors.h"

namespace quillet {

namespace {

// Error objects are not counted as the module's live objects: a thread's slot keeps the
// last one until that thread's next failure, which must not keep the module loaded.
class TErrorInfo final : public TComObject<IErrorInfo, ICreateErrorInfo> {
public:
    // TUncounted is what keeps this object out of the module's live count.
    TErrorInfo() : TComObject(TUncounted{}) {}

    HRESULT GetGUID(GUID* guid) override
    {
        if (guid == nullptr) return E_INVALIDARG;
        *guid = FGuid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Hand(FSource, source); }
    HRESULT GetDescription(BSTR* description) override { return Hand(FDescription, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Hand(FHelpFile, helpFile); }
    HRESULT GetHelpContext(uint32_t* helpContext) override
    {
        if (helpContext == nullptr) return E_INVALIDARG;
        *helpContext = FHelpContext;
        return S_OK;
    }

    HRESULT SetGUID(const GUID& guid) override
    {
        FGuid = guid;
        return S_OK;
    }
    HRESULT SetSource(const OLECHAR* source) override { return Keep(FSource, source); }
    HRESULT SetDescription(const OLECHAR* description) override { return Keep(FDescription, description); }
    HRESULT SetHelpFile(const OLECHAR* helpFile) override { return Keep(FHelpFile, helpFile); }
    HRESULT SetHelpContext(uint32_t helpContext) override
    {
        FHelpContext = helpContext;
        return S_OK;
    }

protected:
    void* GetInterface(const IID& iid) override
    {
        if (iid == IID_IErrorInfo) return static_cast<IErrorInfo*>(this);
        if (iid == IID_ICreateErrorInfo) return static_cast<ICreateErrorInfo*>(this);
        return nullptr;
    }

private:
    // Copies by explicit length into a new BSTR that the caller then owns and frees; a null result
    // from the allocator becomes E_OUTOFMEMORY.
    static HRESULT Hand(const std::u16string& text, BSTR* out)
    {
        if (out == nullptr) return E_INVALIDARG;
        *out = SysAllocStringLen(text.data(), uint32_t(text.size()));
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Null text stores an empty string, and a failed allocation becomes E_OUTOFMEMORY, so no
    // exception leaves a COM method.
    static HRESULT Keep(std::u16string& field, const OLECHAR* text)
    {
        try {
            field = text != nullptr ? text : u"";
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // An object read before any Set gives GUID_NULL, empty strings and help context 0.
    GUID FGuid = GUID_NULL;
    std::u16string FSource;
    std::u16string FDescription;
    std::u16string FHelpFile;
    uint32_t FHelpContext = 0;
};

// The slot releases what it holds when its thread ends.
struct TThreadErrorSlot {
    // Holds one reference of its own, taken by SetErrorInfo.
    IErrorInfo* Info = nullptr;
    ~TThreadErrorSlot()
    {
        if (Info != nullptr) Info->Release();
    }
};

// One slot per thread, so information set on one thread is never seen by another.
thread_local TThreadErrorSlot tCurrentError;

// Frees the BSTR after converting it and nulls the caller's pointer, so the string cannot be freed
// twice.
std::string TakeBstr(BSTR& text)
{
    std::string result = BstrToUtf8(text);
    SysFreeString(text);
    text = nullptr;
    return result;
}

}  // namespace

// The object comes back as ICreateErrorInfo; once it is filled, IErrorInfo is queried from it.
HRESULT CreateErrorInfo(ICreateErrorInfo** info)
{
    if (info == nullptr) return E_INVALIDARG;
    return CreateComObject<TErrorInfo>(IID_ICreateErrorInfo, reinterpret_cast<void**>(info));
}

// The new object gets its reference before the old one is released, so setting the object already
// held never drops its count to zero in between; null just clears the slot.
HRESULT SetErrorInfo(uint32_t, IErrorInfo* info)
{
    if (info != nullptr) info->AddRef();
    IErrorInfo* old = std::exchange(tCurrentError.Info, info);
    if (old != nullptr) old->Release();
    return S_OK;
}

// Moves the reference out of the slot: the caller owns it, and a second call gives S_FALSE until
// something is set again.
HRESULT GetErrorInfo(uint32_t, IErrorInfo** info)
{
    if (info == nullptr) return E_INVALIDARG;
    *info = std::exchange(tCurrentError.Info, nullptr);
    return *info != nullptr ? S_OK : S_FALSE;
}

// Any answer but S_OK from InterfaceSupportsErrorInfo means no information. The object's own
// module is asked first through IErrorInfoSource, because that module's slot holds what its failed
// member left.
HRESULT GetObjectErrorInfo(IUnknown* object, const IID& iid, IErrorInfo** info)
{
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    TComPtr<ISupportErrorInfo> support = QueryAs<ISupportErrorInfo>(object, IID_ISupportErrorInfo);
    if (!support || support->InterfaceSupportsErrorInfo(iid) != S_OK) return S_FALSE;
    if (TComPtr<IErrorInfoSource> source = QueryAs<IErrorInfoSource>(object, IID_IErrorInfoSource))
        return source->GetErrorInfo(info) == S_OK ? S_OK : S_FALSE;
    // Only an object without IErrorInfoSource falls back to this module's slot.
    return GetErrorInfo(0, info);
}

// The getters' results are not checked, and Code stays S_OK because an IErrorInfo carries no
// HRESULT.
TErrorDetails ReadErrorInfo(IErrorInfo* info)
{
    TErrorDetails details;
    if (info == nullptr) return details;
    TBstr source, description, helpFile;
    info->GetGUID(&details.Guid);
    info->GetSource(source.Receive());
    info->GetDescription(description.Receive());
    info->GetHelpFile(helpFile.Receive());
    info->GetHelpContext(&details.HelpContext);
    details.Source = source.Utf8();
    details.Description = description.Utf8();
    details.HelpFile = helpFile.Utf8();
    return details;
}

// A deferred fill-in runs first, so the strings and scode are in place before they are read;
// clearing its pointer keeps it from running a second time.
TErrorDetails TakeExcepInfo(EXCEPINFO* excepInfo)
{
    TErrorDetails details;
    if (excepInfo == nullptr) return details;
    if (excepInfo->pfnDeferredFillIn != nullptr) {
        excepInfo->pfnDeferredFillIn(excepInfo);
        excepInfo->pfnDeferredFillIn = nullptr;
    }
    details.Code = excepInfo->scode;
    // Each string is freed as it is taken, which leaves the EXCEPINFO's string pointers null.
    details.Source = TakeBstr(excepInfo->bstrSource);
    details.Description = TakeBstr(excepInfo->bstrDescription);
    details.HelpFile = TakeBstr(excepInfo->bstrHelpFile);
    details.HelpContext = excepInfo->dwHelpContext;
    return details;
}

// When no error object can be made, the slot is cleared rather than left holding an older,
// unrelated error.
void SetErrorDetails(const TErrorDetails& details)
{
    TComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.Receive()))) {
        SetErrorInfo(0, nullptr);
        return;
    }
    create->SetGUID(details.Guid);
    create->SetSource(Utf8ToUtf16(details.Source).c_str());
    create->SetDescription(Utf8ToUtf16(details.Description).c_str());
    if (!details.HelpFile.empty()) create->SetHelpFile(Utf8ToUtf16(details.HelpFile).c_str());
    create->SetHelpContext(details.HelpContext);
    // SetErrorInfo takes its own reference, so both local pointers may release theirs on return.
    TComPtr<IErrorInfo> info = QueryAs<IErrorInfo>(create.Get(), IID_IErrorInfo);
    SetErrorInfo(0, info.Get());
}

// The inner try rethrows the exception being handled to sort it by type. The first matching clause
// wins, so an EOleSysError is read as such before the Exception clause is tried.
HRESULT HandleSafeCallException(const GUID& errorGuid, std::string_view source, std::string_view helpFile)
{
    TErrorDetails details;
    details.Guid = errorGuid;
    details.Source = source;
    details.HelpFile = helpFile;
    HRESULT result = E_UNEXPECTED;
    try {
        try {
            throw;
        } catch (const EOleSysError& e) {
            details.Description = e.Message();
            details.HelpContext = uint32_t(e.HelpContext());
            // Only a negative code replaces E_UNEXPECTED: an ErrorCode of 0x80070005 is returned
            // as is, while 0 or S_FALSE still gives E_UNEXPECTED.
            if (e.ErrorCode() < 0) result = e.ErrorCode();
        } catch (const Exception& e) {
            details.Description = e.Message();
            details.HelpContext = uint32_t(e.HelpContext());
        } catch (const std::bad_alloc&) {
            details.Description = kOutOfMemory;
        } catch (const std::exception& e) {
            details.Description = e.what();
        } catch (...) {
            details.Description = HResultDescription(E_UNEXPECTED);
        }
        SetErrorDetails(details);
    } catch (...) {
        // No memory even for the error object: the result alone must do.
        SetErrorInfo(0, nullptr);
    }
    return result;
}

// Looks the code up in a fixed table of common dispatch and COM failures. Any other code, for
// example 0x80070005, gives "Automation error 80070005".
std::string HResultDescription(HRESULT hr)
{
    static const struct {
        HRESULT Code;
        const char* Text;
    } kTexts[] = {
        {DISP_E_MEMBERNOTFOUND, "Member not found"},
        {DISP_E_TYPEMISMATCH, "Type mismatch"},
        {DISP_E_UNKNOWNNAME, "Unknown name"},
        {DISP_E_BADPARAMCOUNT, "Invalid number of parameters"},
        {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional"},
        {DISP_E_PARAMNOTFOUND, "Parameter not found"},
        {DISP_E_OVERFLOW, "Out of present range"},
        {DISP_E_BADVARTYPE, "Bad variable type"},
        {E_OUTOFMEMORY, "Out of memory"},
        {E_NOINTERFACE, "No such interface supported"},
        {E_INVALIDARG, "The parameter is incorrect"},
        {E_UNEXPECTED, "Unexpected failure"},
        {E_FAIL, "Unspecified error"},
        {CLASS_E_CLASSNOTAVAILABLE, "The class factory cannot supply the requested class"},
    };
    for (const auto& t : kTexts)
        if (t.Code == hr) return t.Text;
    // The longest text is 17 characters of prefix plus 8 hex digits, which is 25 characters and a
    // terminator, so it fits in 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "Automation error %08X", uint32_t(hr));
    return text;
}

}  // namespace quillet
